#include "core/screen_capture/jpeg.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <new>
#include <span>
#include <string>
#include <thread>

#include "core/screen_capture/band_pool.hpp"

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

int pixel_format(const PixelsView& image) {
  return image.channels == 4 ? (image.bgr ? TJPF_BGRX : TJPF_RGBX)
                             : (image.bgr ? TJPF_BGR : TJPF_RGB);
}

Result<std::vector<std::uint8_t>> encode_one(const PixelsView& image, int quality) {
  Handle h(tjInitCompress());
  if (!h.h) return make_error(error_text(nullptr));
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  const int format = pixel_format(image);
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

// The parts of one band's JPEG that joining needs.
struct Segments {
  std::size_t sof_height_at = 0;     // offset of the frame header's 16-bit height
  std::size_t sos_at = 0;            // offset of the scan header's marker
  std::size_t data_at = 0;           // first byte of entropy-coded data
  std::size_t data_end = 0;          // offset of the closing EOI marker
  std::vector<std::uint8_t> tables;  // every DQT and DHT segment, to check they agree
};

bool find_segments(std::span<const std::uint8_t> j, Segments& s) {
  if (j.size() < 4 || j[0] != 0xFF || j[1] != 0xD8) return false;
  std::size_t i = 2;
  while (i + 4 <= j.size()) {
    if (j[i] != 0xFF) return false;
    const int marker = j[i + 1];
    const std::size_t len = (std::size_t{j[i + 2]} << 8) | j[i + 3];
    if (len < 2 || i + 2 + len > j.size()) return false;
    if (marker == 0xC0) s.sof_height_at = i + 5;
    if (marker == 0xDB || marker == 0xC4)
      s.tables.insert(s.tables.end(), j.begin() + static_cast<long>(i),
                      j.begin() + static_cast<long>(i + 2 + len));
    if (marker == 0xDD) return false;  // restart intervals of its own: not ours to join
    if (marker == 0xDA) {
      s.sos_at = i;
      s.data_at = i + 2 + len;
      break;
    }
    i += 2 + len;
  }
  if (s.data_at == 0 || s.sof_height_at == 0 || j.size() < s.data_at + 2) return false;
  if (j[j.size() - 2] != 0xFF || j[j.size() - 1] != 0xD9) return false;
  s.data_end = j.size() - 2;
  return true;
}

// Below this many 16-row blocks per band the threads cost more than they save.
constexpr std::size_t kMinBlockRowsPerBand = 8;

constexpr const char* kOutOfMemory = "Not enough memory to encode the picture";

// One band of a parallel encoding; encode() allocates nothing and cannot throw.
struct Band {
  PixelsView pixels;
  Handle handle{nullptr};
  std::unique_ptr<unsigned char[]> out;
  unsigned long room = 0;
  unsigned long size = 0;
  bool has_error = false;
  char error[200] = {};  // TurboJPEG's messages are shorter

  void encode(int quality) noexcept {
    unsigned char* buffer = out.get();
    size = room;
    const int rc =
        tjCompress2(handle.h, pixels.data, static_cast<int>(pixels.width),
                    static_cast<int>(pixels.stride), static_cast<int>(pixels.height),
                    pixel_format(pixels), &buffer, &size, TJSAMP_420, quality, TJFLAG_NOREALLOC);
    has_error = failed(rc, handle.h) || buffer != out.get();
    if (has_error) {
      const char* text = tjGetErrorStr2(handle.h);
      std::snprintf(error, sizeof error, "%s", text ? text : "unknown JPEG error");
    }
  }
  std::span<const std::uint8_t> bytes() const { return {out.get(), has_error ? 0 : size}; }
};

Result<std::vector<std::uint8_t>> encode_any(const PixelsView& image, int quality,
                                             unsigned threads) {
  if (!image.data || image.width == 0 || image.height == 0)
    return make_error("Cannot encode an empty image");
  if (image.width > 65535 || image.height > 65535 ||
      image.stride > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return make_error("Image too large to encode");
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t block_rows = (image.height + 15) / 16;
  const std::size_t block_cols = (image.width + 15) / 16;
  std::size_t bands = std::min<std::size_t>(threads, block_rows / kMinBlockRowsPerBand);
  // The restart interval (blocks per band) is a 16-bit count.
  std::size_t rows_per_band = bands > 1 ? (block_rows + bands - 1) / bands : block_rows;
  if (bands > 1 && rows_per_band * block_cols > 65535) bands = 1;
  if (bands <= 1) return encode_one(image, quality);
  bands = (block_rows + rows_per_band - 1) / rows_per_band;

  // Everything a band needs is made here, before any worker starts: a worker that ran
  // out of memory could only end the program. The workers themselves only run the
  // encoder, which writes into room sized for the worst case and reports in place.
  std::vector<Band> parts(bands);
  for (std::size_t b = 0; b < bands; ++b) {
    Band& band = parts[b];
    const std::size_t y0 = b * rows_per_band * 16;
    const std::size_t y1 = std::min<std::size_t>(image.height, y0 + rows_per_band * 16);
    band.pixels = image;
    band.pixels.data = image.data + y0 * image.stride;
    band.pixels.height = static_cast<std::uint32_t>(y1 - y0);
    band.handle.h = tjInitCompress();
    if (!band.handle.h) return make_error(error_text(nullptr));
    const unsigned long room =
        tjBufSize(static_cast<int>(image.width), static_cast<int>(band.pixels.height), TJSAMP_420);
    if (room == static_cast<unsigned long>(-1)) return make_error(error_text(nullptr));
    band.out.reset(new (std::nothrow) unsigned char[room]);
    if (!band.out) return make_error(kOutOfMemory);
    band.room = room;
  }
  auto encode_band = [&parts, quality](std::size_t b) noexcept { parts[b].encode(quality); };
  run_bands(bands, encode_band);
  for (const Band& band : parts)
    if (band.has_error) return make_error(std::string(band.error));

  std::vector<Segments> seg(bands);
  for (std::size_t b = 0; b < bands; ++b)
    if (!find_segments(parts[b].bytes(), seg[b]) || seg[b].tables != seg[0].tables)
      return encode_one(image, quality);  // not joinable: encode in one piece

  // Band 0's headers with the full height and a restart interval of one band, then
  // every band's scan data, restart markers RST0..RST7 in turn between them.
  const auto first = parts[0].bytes();
  std::size_t total = first.size() + 6;
  for (std::size_t b = 1; b < bands; ++b) total += seg[b].data_end - seg[b].data_at + 2;
  std::vector<std::uint8_t> out;
  out.reserve(total);
  out.insert(out.end(), first.begin(), first.begin() + static_cast<long>(seg[0].sos_at));
  out[seg[0].sof_height_at] = static_cast<std::uint8_t>(image.height >> 8);
  out[seg[0].sof_height_at + 1] = static_cast<std::uint8_t>(image.height & 0xFF);
  const std::size_t interval = rows_per_band * block_cols;
  const std::uint8_t dri[6] = {0xFF,
                               0xDD,
                               0x00,
                               0x04,
                               static_cast<std::uint8_t>(interval >> 8),
                               static_cast<std::uint8_t>(interval & 0xFF)};
  out.insert(out.end(), dri, dri + 6);
  out.insert(out.end(), first.begin() + static_cast<long>(seg[0].sos_at),
             first.begin() + static_cast<long>(seg[0].data_end));
  for (std::size_t b = 1; b < bands; ++b) {
    out.push_back(0xFF);
    out.push_back(static_cast<std::uint8_t>(0xD0 + (b - 1) % 8));
    const auto p = parts[b].bytes();
    out.insert(out.end(), p.begin() + static_cast<long>(seg[b].data_at),
               p.begin() + static_cast<long>(seg[b].data_end));
  }
  out.push_back(0xFF);
  out.push_back(0xD9);
  return out;
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_jpeg(const PixelsView& image, int quality,
                                              unsigned threads) {
  try {
    return encode_any(image, quality, threads);
  } catch (const std::bad_alloc&) {
    return make_error(kOutOfMemory);
  }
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
