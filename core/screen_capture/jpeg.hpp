#pragma once
// JPEG through TurboJPEG: encoding at a quality with 4:2:0 chroma, decoding to packed
// RGB, and reading the pixel size from the header alone.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "pendula/shell/result.hpp"

namespace pendula::screen_capture {

inline constexpr int kJpegQuality = 75;

// Pixels in memory: 3 (R,G,B) or 4 (R,G,B,X) bytes per pixel, rows `stride` bytes
// apart; `bgr` when the first and third bytes are swapped (B,G,R / B,G,R,X).
struct PixelsView {
  const std::uint8_t* data = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;
  int channels = 3;
  bool bgr = false;
};

// An owned image (uninitialised storage: every byte is written by its producer).
struct OwnedImage {
  std::unique_ptr<std::uint8_t[]> data;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;
  int channels = 3;
  bool bgr = false;

  PixelsView view() const { return {data.get(), width, height, stride, channels, bgr}; }
};

struct JpegSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Encodes with 4:2:0 chroma; the error text is TurboJPEG's own. Large pictures are cut
// into bands of whole 16-row blocks that are encoded at once on `threads` cores (0 =
// every core) and joined with restart markers: one baseline JPEG whose pixels are the
// same as a one-piece encoding's.
Result<std::vector<std::uint8_t>> encode_jpeg(const PixelsView& image, int quality = kJpegQuality,
                                              unsigned threads = 0);

// Decodes to packed RGB; the error text is TurboJPEG's own.
Result<OwnedImage> decode_jpeg_rgb(const std::uint8_t* jpeg, std::size_t size);

// Reads only the header; nothing when it is not a JPEG header.
std::optional<JpegSize> read_jpeg_size(const std::uint8_t* jpeg, std::size_t size);

}  // namespace pendula::screen_capture
