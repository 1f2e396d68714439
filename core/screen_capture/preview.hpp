#pragma once
// Small copies of recent captures for the window's preview box.
//
// The web view would otherwise decode each 1920 × 1080 capture in full (8 MB of pixels and
// most of a capture's cost in the page) only to show a few hundred pixels of it. TurboJPEG
// decodes at an eighth, a quarter or a half of the size directly, so the copy is made here.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pendula/shell/result.hpp"

namespace pendula::screen_capture {

// Largest box side a preview is made for, in device pixels.
inline constexpr std::uint32_t kMaxPreviewSide = 4096;
// How many of the latest captures are kept to be previewed.
inline constexpr std::size_t kRecentCaptures = 4;
// The most characters of a capture's end that name it.
inline constexpr std::size_t kMaxPreviewTail = 128;

// Keeps `data_url` (a capture just handed to the page) among the recent ones.
void remember_capture(const std::string& data_url);

// Forgets every kept capture (tests).
void forget_captures();

// A JPEG data URL of the picture in `data_url` cut to fill a `width` × `height` box (cropped
// to the box's shape around the middle, as the preview box shows it). Nothing when the
// picture is no larger than the box: it is its own preview. An error when it is not a JPEG
// data URL or cannot be decoded.
Result<std::optional<std::string>> preview_data_url(std::string_view data_url, std::uint32_t width,
                                                    std::uint32_t height);

// The same for a recent capture, named by its data URL's length and last characters (the
// page does not send the whole picture back). An error when no kept capture has that name.
Result<std::optional<std::string>> preview_of_capture(std::size_t length, std::string_view tail,
                                                      std::uint32_t width, std::uint32_t height);

}  // namespace pendula::screen_capture
