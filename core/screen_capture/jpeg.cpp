#include "core/screen_capture/jpeg.hpp"

#include <turbojpeg.h>

#include <limits>
#include <string>

namespace pendula::screen_capture {
namespace {

struct Handle {
  tjhandle h;
  explicit Handle(tjhandle handle) : h(handle) {}
  ~Handle() {
    if (h) tjDestroy(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

// TurboJPEG reports recoverable problems (say, a few missing bytes at the end) as
// warnings; the picture is still usable then.
bool failed(int rc, tjhandle h) {
  return rc != 0 && tjGetErrorCode(h) != TJERR_WARNING;
}

std::string error_text(tjhandle h) {
  const char* text = tjGetErrorStr2(h);
  return text ? std::string(text) : std::string("unknown JPEG error");
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_jpeg(const PixelsView& image, int quality) {
  if (!image.data || image.width == 0 || image.height == 0)
    return make_error("Cannot encode an empty image");
  if (image.width > static_cast<std::uint32_t>(std::numeric_limits<int>::max()) ||
      image.height > static_cast<std::uint32_t>(std::numeric_limits<int>::max()) ||
      image.stride > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return make_error("Image too large to encode");
  Handle h(tjInitCompress());
  if (!h.h) return make_error(error_text(nullptr));
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  const int format = image.channels == 4 ? TJPF_RGBX : TJPF_RGB;
  const int rc =
      tjCompress2(h.h, image.data, static_cast<int>(image.width), static_cast<int>(image.stride),
                  static_cast<int>(image.height), format, &out, &out_size, TJSAMP_420, quality, 0);
  if (failed(rc, h.h) || !out) {
    std::string text = error_text(h.h);
    tjFree(out);
    return make_error(std::move(text));
  }
  std::vector<std::uint8_t> bytes(out, out + out_size);
  tjFree(out);
  return bytes;
}

Result<OwnedImage> decode_jpeg_rgb(const std::uint8_t* jpeg, std::size_t size) {
  Handle h(tjInitDecompress());
  if (!h.h) return make_error(error_text(nullptr));
  if (size > std::numeric_limits<unsigned long>::max()) return make_error("JPEG too large");
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(h.h, jpeg, static_cast<unsigned long>(size), &width, &height, &subsamp,
                          &colorspace) != 0)
    return make_error(error_text(h.h));
  if (width <= 0 || height <= 0) return make_error("JPEG has no pixels");
  OwnedImage img;
  img.width = static_cast<std::uint32_t>(width);
  img.height = static_cast<std::uint32_t>(height);
  img.channels = 3;
  img.stride = static_cast<std::size_t>(width) * 3;
  img.data.reset(new std::uint8_t[img.stride * img.height]);
  const int rc = tjDecompress2(h.h, jpeg, static_cast<unsigned long>(size), img.data.get(), width,
                               static_cast<int>(img.stride), height, TJPF_RGB, 0);
  if (failed(rc, h.h)) return make_error(error_text(h.h));
  return img;
}

std::optional<JpegSize> read_jpeg_size(const std::uint8_t* jpeg, std::size_t size) {
  if (!jpeg || size == 0 || size > std::numeric_limits<unsigned long>::max()) return std::nullopt;
  Handle h(tjInitDecompress());
  if (!h.h) return std::nullopt;
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(h.h, jpeg, static_cast<unsigned long>(size), &width, &height, &subsamp,
                          &colorspace) != 0 ||
      width <= 0 || height <= 0)
    return std::nullopt;
  return JpegSize{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

}  // namespace pendula::screen_capture
