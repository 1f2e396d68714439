#pragma once
// The two halves of `take_screenshot`, open for tests and benchmarks: the capture-tool
// path and the direct path, plus the command line that names the tool.

#include <string>
#include <vector>

#include "core/screen_capture/jpeg.hpp"
#include "core/screen_capture/screen_capture.hpp"

namespace pendula::screen_capture {

// The environment variable that names another capture tool: a program and its
// arguments separated by spaces, to which the output path is appended (no shell is
// involved). Unset or empty: scrot writing a quality-75 JPEG.
inline constexpr const char* kCaptureToolVariable = "PENDULA_CAPTURE_TOOL";

std::vector<std::string> capture_tool_command();

// The tool path: runs the tool into a private directory, reads and deletes its file.
// Errors carry the texts the fallback notice shows.
Result<CapturedScreenResult> capture_with_tool(bool should_blur);

// The direct path: grabs the primary monitor, blurs on request, encodes.
Result<CapturedScreenResult> capture_direct(bool should_blur);

// The notice written to standard error before the direct path runs.
std::string fallback_notice(const std::string& tool_error);

// Blurs (when asked) and encodes pixels into a result; `threads` as for the blur.
Result<CapturedScreenResult> encode_result(const PixelsView& pixels, bool should_blur,
                                           unsigned threads = 0);

}  // namespace pendula::screen_capture
