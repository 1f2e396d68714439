#include "core/screen_capture/preview.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "core/screen_capture/base64.hpp"
#include "core/screen_capture/jpeg.hpp"

namespace pendula::screen_capture {
namespace {

// What the page's own cutting used: the copy is shown, never sent.
constexpr int kPreviewQuality = 90;

struct Decoder {
  tjhandle h = tjInitDecompress();
  ~Decoder() {
    if (h) tjDestroy(h);
  }
  Decoder() = default;
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
};

std::string tj_error(tjhandle h) {
  const char* text = tjGetErrorStr2(h);
  return text && *text ? text : "JPEG decoding failed";
}

// Standard Base64, no line breaks; "=" only at the end. Nothing for any other text.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  static const std::array<std::int8_t, 256> values = [] {
    std::array<std::int8_t, 256> v{};
    v.fill(-1);
    const std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i)
      v[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return v;
  }();
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int held = 0;
  for (const char c : text) {
    const int v = values[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> held));
    }
  }
  return out;
}

// The mean of the source pixels under each box pixel: the source region is `crop_w` ×
// `crop_h` pixels from (`x0`, `y0`) of `src`, and may be smaller than the box (then pixels
// repeat).
std::vector<std::uint8_t> resample(const std::uint8_t* src, std::size_t stride, double x0,
                                   double y0, double crop_w, double crop_h, std::uint32_t src_w,
                                   std::uint32_t src_h, std::uint32_t width, std::uint32_t height) {
  auto span = [](double start, double step, std::uint32_t i, std::uint32_t limit) {
    const double a = start + step * i;
    const double b = start + step * (i + 1);
    auto first = static_cast<std::uint32_t>(std::clamp(std::floor(a), 0.0, limit - 1.0));
    auto last =
        static_cast<std::uint32_t>(std::clamp(std::ceil(b), 0.0, static_cast<double>(limit)));
    if (last <= first) last = first + 1;
    return std::pair{first, last};
  };
  const double sx = crop_w / width;
  const double sy = crop_h / height;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> cols(width);
  for (std::uint32_t x = 0; x < width; ++x) cols[x] = span(x0, sx, x, src_w);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * 3);
  std::uint8_t* o = out.data();
  for (std::uint32_t y = 0; y < height; ++y) {
    const auto [ya, yb] = span(y0, sy, y, src_h);
    for (std::uint32_t x = 0; x < width; ++x) {
      const auto [xa, xb] = cols[x];
      std::uint32_t sum[3] = {0, 0, 0};
      for (std::uint32_t r = ya; r < yb; ++r) {
        const std::uint8_t* p = src + r * stride + static_cast<std::size_t>(xa) * 3;
        for (std::uint32_t c = xa; c < xb; ++c, p += 3) {
          sum[0] += p[0];
          sum[1] += p[1];
          sum[2] += p[2];
        }
      }
      const std::uint32_t n = (yb - ya) * (xb - xa);
      for (int k = 0; k < 3; ++k) *o++ = static_cast<std::uint8_t>((sum[k] + n / 2) / n);
    }
  }
  return out;
}

struct Kept {
  std::mutex lock;
  std::deque<std::shared_ptr<const std::string>> captures;
};

Kept& kept() {
  static Kept k;
  return k;
}

bool named(const std::string& url, std::size_t length, std::string_view tail) {
  return url.size() == length && tail.size() <= url.size() &&
         std::string_view(url).substr(url.size() - tail.size()) == tail;
}

}  // namespace

void remember_capture(const std::string& data_url) {
  auto copy = std::make_shared<const std::string>(data_url);
  Kept& k = kept();
  std::lock_guard guard(k.lock);
  k.captures.push_back(std::move(copy));
  while (k.captures.size() > kRecentCaptures) k.captures.pop_front();
}

void forget_captures() {
  Kept& k = kept();
  std::lock_guard guard(k.lock);
  k.captures.clear();
}

Result<std::optional<std::string>> preview_data_url(std::string_view data_url, std::uint32_t width,
                                                    std::uint32_t height) {
  if (width == 0 || height == 0 || width > kMaxPreviewSide || height > kMaxPreviewSide)
    return make_error("the preview box must be 1 to " + std::to_string(kMaxPreviewSide) +
                      " pixels on each side");
  if (data_url.substr(0, kJpegDataUrlPrefix.size()) != kJpegDataUrlPrefix)
    return make_error("not a JPEG data URL");
  auto jpeg = base64_decode(data_url.substr(kJpegDataUrlPrefix.size()));
  if (!jpeg || jpeg->empty()) return make_error("not a JPEG data URL");
  if (jpeg->size() > std::numeric_limits<unsigned long>::max()) return make_error("JPEG too large");

  Decoder d;
  if (!d.h) return make_error(tj_error(nullptr));
  int src_w = 0, src_h = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(d.h, jpeg->data(), static_cast<unsigned long>(jpeg->size()), &src_w,
                          &src_h, &subsamp, &colorspace) != 0)
    return make_error(tj_error(d.h));
  if (src_w <= 0 || src_h <= 0) return make_error("JPEG has no pixels");
  if (static_cast<std::uint32_t>(src_w) <= width && static_cast<std::uint32_t>(src_h) <= height)
    return std::optional<std::string>();

  // Source pixels per box pixel along the side that fills the box; the other side is cut.
  const double k =
      std::min(static_cast<double>(src_w) / width, static_cast<double>(src_h) / height);
  // The smallest of TurboJPEG's scalings that keeps at least one decoded pixel per box pixel.
  int num_factors = 0;
  const tjscalingfactor* factors = tjGetScalingFactors(&num_factors);
  tjscalingfactor chosen{1, 1};
  for (int i = 0; factors && i < num_factors; ++i) {
    const tjscalingfactor f = factors[i];
    if (f.num > f.denom) continue;
    const double scale = static_cast<double>(f.num) / f.denom;
    if (scale * k >= 1.0 && scale < static_cast<double>(chosen.num) / chosen.denom) chosen = f;
  }
  const int dec_w = TJSCALED(src_w, chosen);
  const int dec_h = TJSCALED(src_h, chosen);
  const std::size_t stride = static_cast<std::size_t>(dec_w) * 3;
  std::vector<std::uint8_t> decoded(stride * static_cast<std::size_t>(dec_h));
  const int rc = tjDecompress2(d.h, jpeg->data(), static_cast<unsigned long>(jpeg->size()),
                               decoded.data(), dec_w, static_cast<int>(stride), dec_h, TJPF_RGB, 0);
  if (rc != 0 && tjGetErrorCode(d.h) != TJERR_WARNING) return make_error(tj_error(d.h));

  // The part of the picture that fills the box, around the middle, in decoded pixels.
  const double crop_w = std::min<double>(dec_w, width * k * dec_w / src_w);
  const double crop_h = std::min<double>(dec_h, height * k * dec_h / src_h);
  auto pixels =
      resample(decoded.data(), stride, (dec_w - crop_w) / 2, (dec_h - crop_h) / 2, crop_w, crop_h,
               static_cast<std::uint32_t>(dec_w), static_cast<std::uint32_t>(dec_h), width, height);
  auto encoded =
      encode_jpeg({pixels.data(), width, height, static_cast<std::size_t>(width) * 3, 3, false},
                  kPreviewQuality, 1);
  if (!encoded) return make_error(encoded.error());
  return std::optional<std::string>(jpeg_data_url(encoded->data(), encoded->size()));
}

Result<std::optional<std::string>> preview_of_capture(std::size_t length, std::string_view tail,
                                                      std::uint32_t width, std::uint32_t height) {
  if (tail.empty() || tail.size() > kMaxPreviewTail)
    return make_error("a capture is named by 1 to " + std::to_string(kMaxPreviewTail) +
                      " of its last characters");
  std::shared_ptr<const std::string> found;
  {
    Kept& k = kept();
    std::lock_guard guard(k.lock);
    for (auto it = k.captures.rbegin(); it != k.captures.rend() && !found; ++it)
      if (named(**it, length, tail)) found = *it;
  }
  if (!found) return make_error("no recent capture has that name");
  return preview_data_url(*found, width, height);
}

}  // namespace pendula::screen_capture
