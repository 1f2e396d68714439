#pragma once
// Screen capture behind the `take_screenshot` command: capture, optional blur,
// JPEG, and the "data:image/jpeg;base64," data URL.

#include <cstdint>
#include <string>

#include "pendula/shell/result.hpp"

namespace pendula::screen_capture {

struct CapturedScreenResult {
  std::string base64_image;  // a data URL
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool is_blurred = false;
};

// Blocks while capturing and encoding; an error text on failure.
Result<CapturedScreenResult> take_screenshot(bool should_blur);

}  // namespace pendula::screen_capture
