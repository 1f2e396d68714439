#include "core/screen_capture/blur.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define PENDULA_BLUR_X86 1
#endif

// Fixed-point plan. The vertical pass runs first, straight from the 8-bit rows, with
// exact 32-bit sums of 16-bit weights (scale 2^19); its result keeps 7 fraction bits
// in 16-bit cells. The horizontal pass sums pairs of those cells (the kernel is
// symmetric, so each weight multiplies two taps at once) with a 16 x 16 -> high-16
// multiply at weight scale 2^17, i.e. 8 fraction bits in the sum. The high-half
// multiply floors, so each of the 39 terms loses [0, 1) units; kFloorBias re-centres
// that loss. The total error stays well under half a level, so every output is within
// one level of the exact convolution.
//
// Work is cut into bands of rows, one per thread; a band walks chunks of kChunkRows
// output rows, and the vertical pass walks each chunk in column strips so that the
// 77 + chunk input rows of a strip stay in the core's own cache.

namespace pendula::screen_capture {
namespace {

constexpr int kVerticalShift = 19;    // weight scale of the vertical pass
constexpr int kHorizontalShift = 17;  // weight scale of the horizontal pass
constexpr int kIntermediateBits = 7;  // fraction bits between the passes
constexpr int kVerticalRound = 1 << (kVerticalShift - kIntermediateBits - 1);
constexpr int kFloorBias = 19;  // about half of the 39 floored terms
constexpr int kChunkRows = 32;
constexpr std::size_t kStripCells = 768;  // whole pixels, a multiple of 16
constexpr int kTerms = kBlurRadius + 1;   // centre + 38 symmetric pairs

struct Coefficients {
  std::int16_t vertical[kTerms];
  std::uint16_t horizontal[kTerms];
};

// Rounds the weights to the given scale and puts the rounding remainder on the centre
// tap, so that a flat image comes out unchanged.
template <class T>
void quantise(const std::array<double, kBlurTaps>& w, int shift, T* out) {
  const double scale = static_cast<double>(1 << shift);
  long sum = 0;
  for (int k = 1; k < kTerms; ++k) {
    out[k] = static_cast<T>(std::lround(w[kBlurRadius + k] * scale));
    sum += 2L * out[k];
  }
  out[0] = static_cast<T>((1L << shift) - sum);
}

const Coefficients& coefficients() {
  static const Coefficients c = [] {
    Coefficients r{};
    const auto w = gaussian_weights();
    quantise(w, kVerticalShift, r.vertical);
    quantise(w, kHorizontalShift, r.horizontal);
    return r;
  }();
  return c;
}

// Widens n cells of 3-byte pixels to 16 bits.
void widen_rgb_portable(const std::uint8_t* src, std::size_t n, std::uint16_t* dst) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = src[i];
}

// Widens n cells (n / 3 pixels) of 4-byte pixels, dropping the fourth byte.
void widen_rgbx_portable(const std::uint8_t* src, std::size_t n, std::uint16_t* dst) {
  for (std::size_t x = 0; x < n / 3; ++x)
    for (int c = 0; c < 3; ++c) dst[3 * x + c] = src[4 * x + c];
}

// rows[0..76] are the widened input rows y-38 .. y+38 (already clamped); writes n cells.
void vertical_portable(const std::uint16_t* const* rows, std::size_t offset, std::size_t n,
                       std::uint16_t* out) {
  const auto& c = coefficients();
  constexpr std::size_t kBlock = 256;
  std::int32_t acc[kBlock];
  for (std::size_t b = 0; b < n; b += kBlock) {
    const std::size_t m = std::min(kBlock, n - b);
    const std::uint16_t* centre = rows[kBlurRadius] + offset + b;
    for (std::size_t i = 0; i < m; ++i) acc[i] = c.vertical[0] * centre[i];
    for (int k = 1; k < kTerms; ++k) {
      const std::uint16_t* up = rows[kBlurRadius - k] + offset + b;
      const std::uint16_t* down = rows[kBlurRadius + k] + offset + b;
      const std::int32_t ck = c.vertical[k];
      for (std::size_t i = 0; i < m; ++i) acc[i] += ck * (up[i] + down[i]);
    }
    for (std::size_t i = 0; i < m; ++i)
      out[b + i] = static_cast<std::uint16_t>((acc[i] + kVerticalRound) >>
                                              (kVerticalShift - kIntermediateBits));
  }
}

// in points at the first real cell of a row padded with kBlurRadius pixels each side.
void horizontal_portable(const std::uint16_t* in, std::size_t n, std::uint8_t* out) {
  const auto& c = coefficients();
  constexpr std::size_t kBlock = 512;
  std::uint16_t acc[kBlock];
  for (std::size_t b = 0; b < n; b += kBlock) {
    const std::size_t m = std::min(kBlock, n - b);
    const std::uint16_t* p = in + b;
    const std::uint32_t c0 = c.horizontal[0];
    for (std::size_t i = 0; i < m; ++i) acc[i] = static_cast<std::uint16_t>((p[i] * c0) >> 16);
    for (int k = 1; k < kTerms; ++k) {
      const std::uint32_t ck = c.horizontal[k];
      const std::uint16_t* left = p - 3 * k;
      const std::uint16_t* right = p + 3 * k;
      for (std::size_t i = 0; i < m; ++i) {
        const std::uint32_t s = static_cast<std::uint16_t>(left[i] + right[i]);
        acc[i] = static_cast<std::uint16_t>(acc[i] + ((s * ck) >> 16));
      }
    }
    for (std::size_t i = 0; i < m; ++i)
      out[b + i] = static_cast<std::uint8_t>((acc[i] + 128 + kFloorBias) >> 8);
  }
}

#ifdef PENDULA_BLUR_X86
#define PENDULA_AVX2 __attribute__((target("avx2")))

// The k-th term of the vertical sum at cell `at`: the centre row, or the two rows k
// away added.
PENDULA_AVX2 inline __m256i vertical_term(const std::uint16_t* const* rows, std::size_t at, int k) {
  const __m256i a =
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[kBlurRadius - k] + at));
  if (k == 0) return a;
  const __m256i b =
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[kBlurRadius + k] + at));
  return _mm256_add_epi16(a, b);
}

PENDULA_AVX2 void widen_rgb_avx2(const std::uint8_t* src, std::size_t n, std::uint16_t* dst) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16)
    _mm256_storeu_si256(
        reinterpret_cast<__m256i*>(dst + i),
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i))));
  widen_rgb_portable(src + i, n - i, dst + i);
}

PENDULA_AVX2 void widen_rgbx_avx2(const std::uint8_t* src, std::size_t n, std::uint16_t* dst) {
  // Four pixels per step: 16 bytes in, 12 cells out (the store's last 4 cells are
  // rewritten by the next step, so stop while they still fall inside the row).
  const __m128i pack = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  std::size_t x = 0;
  for (; 3 * x + 16 <= n; x += 4) {
    const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * x));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 3 * x),
                        _mm256_cvtepu8_epi16(_mm_shuffle_epi8(px, pack)));
  }
  widen_rgbx_portable(src + 4 * x, n - 3 * x, dst + 3 * x);
}

// Adds terms a and b (weighted by the pair in w) to the 32-bit sums of 16 cells.
PENDULA_AVX2 inline void vertical_madd(__m256i a, __m256i b, __m256i w, __m256i& lo, __m256i& hi) {
  lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), w));
  hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), w));
}

PENDULA_AVX2 inline __m256i vertical_narrow(__m256i lo, __m256i hi) {
  const __m256i round = _mm256_set1_epi32(kVerticalRound);
  lo = _mm256_srli_epi32(_mm256_add_epi32(lo, round), kVerticalShift - kIntermediateBits);
  hi = _mm256_srli_epi32(_mm256_add_epi32(hi, round), kVerticalShift - kIntermediateBits);
  // unpack and pack both work within 128-bit lanes, so this restores the order.
  return _mm256_packus_epi32(lo, hi);
}

PENDULA_AVX2 void vertical_avx2(const std::uint16_t* const* rows, std::size_t offset, std::size_t n,
                                std::uint16_t* out) {
  const auto& c = coefficients();
  constexpr int kPairs = (kTerms + 1) / 2;
  __m256i pair_weights[kPairs];
  for (int t = 0; t < kTerms; t += 2) {
    const std::uint16_t lo = static_cast<std::uint16_t>(c.vertical[t]);
    const std::uint16_t hi =
        t + 1 < kTerms ? static_cast<std::uint16_t>(c.vertical[t + 1]) : std::uint16_t{0};
    pair_weights[t / 2] = _mm256_set1_epi32(static_cast<int>(lo | (std::uint32_t{hi} << 16)));
  }
  std::size_t i = 0;
  // Two groups of 16 cells per step: each row pointer is fetched once for both.
  for (; i + 32 <= n; i += 32) {
    const std::size_t at = offset + i;
    __m256i lo0 = _mm256_setzero_si256(), hi0 = lo0, lo1 = lo0, hi1 = lo0;
    for (int t = 0; t < kTerms; t += 2) {
      const bool single = t + 1 == kTerms;
      const __m256i a0 = vertical_term(rows, at, t);
      const __m256i a1 = vertical_term(rows, at + 16, t);
      const __m256i b0 = single ? _mm256_setzero_si256() : vertical_term(rows, at, t + 1);
      const __m256i b1 = single ? _mm256_setzero_si256() : vertical_term(rows, at + 16, t + 1);
      vertical_madd(a0, b0, pair_weights[t / 2], lo0, hi0);
      vertical_madd(a1, b1, pair_weights[t / 2], lo1, hi1);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), vertical_narrow(lo0, hi0));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 16), vertical_narrow(lo1, hi1));
  }
  for (; i + 16 <= n; i += 16) {
    const std::size_t at = offset + i;
    __m256i lo = _mm256_setzero_si256(), hi = lo;
    for (int t = 0; t < kTerms; t += 2) {
      const __m256i a = vertical_term(rows, at, t);
      const __m256i b = t + 1 == kTerms ? _mm256_setzero_si256() : vertical_term(rows, at, t + 1);
      vertical_madd(a, b, pair_weights[t / 2], lo, hi);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), vertical_narrow(lo, hi));
  }
  if (i < n) vertical_portable(rows, offset + i, n - i, out + i);
}

PENDULA_AVX2 inline __m256i load(const std::uint16_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

PENDULA_AVX2 void horizontal_avx2(const std::uint16_t* in, std::size_t n, std::uint8_t* out) {
  const auto& c = coefficients();
  __m256i w[kTerms];
  for (int k = 0; k < kTerms; ++k) w[k] = _mm256_set1_epi16(static_cast<short>(c.horizontal[k]));
  const __m256i bias = _mm256_set1_epi16(128 + kFloorBias);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const std::uint16_t* p = in + i;
    __m256i a = _mm256_mulhi_epu16(load(p), w[0]);
    __m256i b = _mm256_mulhi_epu16(load(p + 16), w[0]);
    for (int k = 1; k < kTerms; ++k) {
      const __m256i sa = _mm256_add_epi16(load(p - 3 * k), load(p + 3 * k));
      const __m256i sb = _mm256_add_epi16(load(p + 16 - 3 * k), load(p + 16 + 3 * k));
      a = _mm256_add_epi16(a, _mm256_mulhi_epu16(sa, w[k]));
      b = _mm256_add_epi16(b, _mm256_mulhi_epu16(sb, w[k]));
    }
    a = _mm256_srli_epi16(_mm256_add_epi16(a, bias), 8);
    b = _mm256_srli_epi16(_mm256_add_epi16(b, bias), 8);
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), packed);
  }
  if (i < n) horizontal_portable(in + i, n - i, out + i);
}

bool cpu_has_avx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}
#endif

using WidenFn = void (*)(const std::uint8_t*, std::size_t, std::uint16_t*);
using VerticalFn = void (*)(const std::uint16_t* const*, std::size_t, std::size_t, std::uint16_t*);
using HorizontalFn = void (*)(const std::uint16_t*, std::size_t, std::uint8_t*);

struct Job {
  const std::uint8_t* src;
  std::size_t src_stride;
  int channels;
  std::size_t width;
  std::size_t height;
  std::uint8_t* dst;
  std::size_t dst_stride;
  WidenFn widen;
  VerticalFn vertical;
  HorizontalFn horizontal;
};

// Blurs output rows [y0, y1).
void run_band(const Job& job, std::size_t y0, std::size_t y1) {
  const std::size_t cells = job.width * 3;
  const std::size_t pad = kBlurRadius * 3;
  const std::size_t padded = cells + 2 * pad;
  std::vector<std::uint16_t> inter(static_cast<std::size_t>(kChunkRows) * padded);

  // Every input row the band reaches is widened once to 16-bit cells (four-byte pixels
  // packed to three) into a ring kept strip by strip: the 77 rows one output cell needs
  // then lie in a few pages instead of 77 widely spaced ones.
  const std::size_t strips = (cells + kStripCells - 1) / kStripCells;
  const std::size_t ring_rows = kChunkRows + kBlurTaps;
  std::vector<std::uint16_t> ring(strips * ring_rows * kStripCells);
  auto ring_cell = [&](std::size_t strip, std::size_t r) {
    return ring.data() + (strip * ring_rows + r % ring_rows) * kStripCells;
  };
  std::size_t widened_upto = 0;

  std::size_t source_rows[kChunkRows][kBlurTaps];
  const std::uint16_t* rows[kBlurTaps];
  const auto last = static_cast<std::ptrdiff_t>(job.height) - 1;
  for (std::size_t cy0 = y0; cy0 < y1; cy0 += kChunkRows) {
    const std::size_t cy1 = std::min(y1, cy0 + kChunkRows);
    const std::size_t lo = cy0 > static_cast<std::size_t>(kBlurRadius) ? cy0 - kBlurRadius : 0;
    const std::size_t hi = std::min(job.height, cy1 + kBlurRadius);
    for (std::size_t r = std::max(lo, widened_upto); r < hi; ++r) {
      const std::uint8_t* s = job.src + r * job.src_stride;
      for (std::size_t strip = 0; strip < strips; ++strip) {
        const std::size_t c0 = strip * kStripCells;
        const std::size_t n = std::min(kStripCells, cells - c0);
        job.widen(s + c0 / 3 * static_cast<std::size_t>(job.channels), n, ring_cell(strip, r));
      }
    }
    widened_upto = std::max(widened_upto, hi);

    const std::size_t count = cy1 - cy0;
    for (std::size_t r = 0; r < count; ++r) {
      const auto y = static_cast<std::ptrdiff_t>(cy0 + r);
      for (int k = 0; k < kBlurTaps; ++k)
        source_rows[r][k] =
            static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(y + k - kBlurRadius, 0, last));
    }
    for (std::size_t strip = 0; strip < strips; ++strip) {
      const std::size_t c0 = strip * kStripCells;
      const std::size_t n = std::min(kStripCells, cells - c0);
      for (std::size_t r = 0; r < count; ++r) {
        for (int k = 0; k < kBlurTaps; ++k) rows[k] = ring_cell(strip, source_rows[r][k]);
        job.vertical(rows, 0, n, inter.data() + r * padded + pad + c0);
      }
    }
    for (std::size_t r = 0; r < count; ++r) {
      std::uint16_t* row = inter.data() + r * padded;
      for (std::size_t p = 0; p < pad; p += 3) {
        for (int ch = 0; ch < 3; ++ch) {
          row[p + ch] = row[pad + ch];
          row[pad + cells + p + ch] = row[pad + cells - 3 + ch];
        }
      }
      job.horizontal(row + pad, cells, job.dst + (cy0 + r) * job.dst_stride);
    }
  }
}

}  // namespace

std::array<double, kBlurTaps> gaussian_weights() {
  std::array<double, kBlurTaps> w{};
  double sum = 0;
  for (int i = 0; i < kBlurTaps; ++i) {
    const double x = i - kBlurRadius;
    w[i] = std::exp(-(x * x) / (2 * kBlurSigma * kBlurSigma));
    sum += w[i];
  }
  for (double& v : w) v /= sum;
  return w;
}

bool blur_uses_avx2() {
#ifdef PENDULA_BLUR_X86
  return cpu_has_avx2();
#else
  return false;
#endif
}

void gaussian_blur_rgb(const std::uint8_t* src, std::size_t src_stride, int src_channels,
                       std::uint32_t width, std::uint32_t height, std::uint8_t* dst,
                       std::size_t dst_stride, unsigned threads, BlurKernel kernel) {
  if (width == 0 || height == 0) return;
  Job job{src,
          src_stride,
          src_channels,
          width,
          height,
          dst,
          dst_stride,
          src_channels == 3 ? &widen_rgb_portable : &widen_rgbx_portable,
          &vertical_portable,
          &horizontal_portable};
#ifdef PENDULA_BLUR_X86
  if (kernel == BlurKernel::automatic && cpu_has_avx2()) {
    job.widen = src_channels == 3 ? &widen_rgb_avx2 : &widen_rgbx_avx2;
    job.vertical = &vertical_avx2;
    job.horizontal = &horizontal_avx2;
  }
#else
  (void)kernel;
#endif
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  // A band shorter than a few chunks spends more time on its borders than it saves.
  const std::size_t max_bands = std::max<std::size_t>(1, height / (2 * kChunkRows));
  const std::size_t bands = std::min<std::size_t>(threads, max_bands);
  if (bands == 1) {
    run_band(job, 0, height);
    return;
  }
  std::vector<std::thread> pool;
  pool.reserve(bands - 1);
  auto band_start = [&](std::size_t b) { return height * b / bands; };
  std::size_t started = 1;
  try {
    for (; started < bands; ++started)
      pool.emplace_back([&job, y0 = band_start(started), y1 = band_start(started + 1)] {
        run_band(job, y0, y1);
      });
  } catch (const std::system_error&) {
    // No thread to spare: this thread does the remaining bands itself.
  }
  for (std::size_t b = started; b < bands; ++b) run_band(job, band_start(b), band_start(b + 1));
  run_band(job, 0, band_start(1));
  for (auto& t : pool) t.join();
}

}  // namespace pendula::screen_capture
