#pragma once
// Standard Base64 (alphabet A-Z a-z 0-9 + /, "=" padding) and the JPEG data URL.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pendula::screen_capture {

inline constexpr std::string_view kJpegDataUrlPrefix = "data:image/jpeg;base64,";

// Appends the Base64 text of bytes[0, size) to out.
void append_base64(const std::uint8_t* bytes, std::size_t size, std::string& out);

std::string base64_encode(std::string_view bytes);

// "data:image/jpeg;base64," followed by the Base64 text of the JPEG.
std::string jpeg_data_url(const std::uint8_t* jpeg, std::size_t size);

}  // namespace pendula::screen_capture
