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

// Fixed-point plan. Input cells are widened to 16 bits with 4 fraction bits. The vertical
// pass runs first: the kernel is symmetric, so the two rows k away are added first and
// each of the 39 weights (scale 2^19) multiplies that pair sum once, with pmulhrsw
// ((a * b + 2^14) >> 15, rounded to nearest), into a 16-bit sum with 8 fraction bits,
// narrowed to 7 for the horizontal pass. The horizontal pass does the same along the row
// with an unsigned high-half multiply at weight scale 2^17 (8 fraction bits in the sum);
// that multiply floors, so each of its 39 terms loses [0, 1) units and kFloorBias
// re-centres the loss. Every product fits its 16 bits, and only the integer multiply
// pipe's 16-bit form is used: 16 cells per instruction, 39 multiplies per cell per pass.
//
// Worst case against the exact convolution with the same weights, in levels:
//   vertical: weights rounded to 2^-19 (sum of |error| 4.5e-5 -> 0.012), 39 terms
//     rounded to 1/256 (0.076), narrowing to 1/128 (0.004);
//   horizontal: weights rounded to 2^-17 (2.1e-4 -> 0.053), 39 floored terms around
//     kFloorBias (0.078), the vertical error passed through (weights sum to 1);
//   final rounding 0.5. Total under 0.73, so every output is within one level.
//
// Work is cut into bands of rows, one per thread; a band walks chunks of kChunkRows
// output rows, and each chunk in strips of kStripCells columns whose 77 + chunk input
// rows are widened into one small block at a fixed stride: the vertical pass reads it
// from the first-level cache with constant displacements, no row pointers.

namespace pendula::screen_capture {
namespace {

constexpr int kVerticalShift = 19;    // weight scale of the vertical pass
constexpr int kInputShift = 4;        // fraction bits of the widened input cells
constexpr int kHorizontalShift = 17;  // weight scale of the horizontal pass
constexpr int kIntermediateBits = 7;  // fraction bits between the passes
// The vertical sum carries kInputShift + kVerticalShift - 15 = 8 fraction bits (each term
// rounded to nearest, so the errors centre on zero); narrowing it by one bit rounds.
constexpr int kVerticalSumBits = kInputShift + kVerticalShift - 15;
constexpr int kVerticalBias = 1 << (kVerticalSumBits - kIntermediateBits - 1);
constexpr int kFloorBias = 19;  // about half of the 39 floored terms
constexpr int kChunkRows = 64;
constexpr int kBandRows = 32;
constexpr std::size_t kStripCells = 96;  // whole pixels, a multiple of 16 * kVerticalGroups
constexpr int kTerms = kBlurRadius + 1;  // centre + 38 symmetric pairs
constexpr int kVerticalGroups = 3;       // 16-cell vectors per step of the vertical pass
constexpr int kHorizontalGroups = 3;     // and of the horizontal pass

struct Coefficients {
  std::int16_t vertical[kTerms];
  alignas(32) std::int16_t vertical_broadcast[kTerms][16];  // each weight 16 times
  std::uint16_t horizontal[kTerms];
  alignas(32) std::uint16_t horizontal_broadcast[kTerms][16];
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
    for (int k = 0; k < kTerms; ++k)
      for (auto& v : r.vertical_broadcast[k]) v = r.vertical[k];
    quantise(w, kHorizontalShift, r.horizontal);
    for (int k = 0; k < kTerms; ++k)
      for (auto& v : r.horizontal_broadcast[k]) v = r.horizontal[k];
    return r;
  }();
  return c;
}

// Widens n cells of 3-byte pixels to 16 bits.
void widen_rgb_portable(const std::uint8_t* src, std::size_t n, std::uint16_t* dst) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<std::uint16_t>(src[i] << kInputShift);
}

// Widens n cells (n / 3 pixels) of 4-byte pixels, dropping the fourth byte.
void widen_rgbx_portable(const std::uint8_t* src, std::size_t n, std::uint16_t* dst) {
  for (std::size_t x = 0; x < n / 3; ++x)
    for (int c = 0; c < 3; ++c)
      dst[3 * x + c] = static_cast<std::uint16_t>(src[4 * x + c] << kInputShift);
}

// top points at the first of the 77 widened input rows y-38 .. y+38 (already clamped),
// kStripCells cells apart; writes n <= kStripCells cells.
void vertical_portable(const std::uint16_t* top, std::size_t rows, std::size_t n,
                       std::uint16_t* out_rows, std::size_t out_stride) {
  const auto& c = coefficients();
  for (std::size_t r = 0; r < rows; ++r) {
    const std::uint16_t* centre = top + (r + kBlurRadius) * kStripCells;
    std::uint16_t* out = out_rows + r * out_stride;
    for (std::size_t i = 0; i < n; ++i) {
      // The same arithmetic as pmulhrsw: (a * b + 2^14) >> 15 per term.
      std::int32_t acc = (centre[i] * std::int32_t{c.vertical[0]} + (1 << 14)) >> 15;
      for (int k = 1; k < kTerms; ++k) {
        const auto d = static_cast<std::ptrdiff_t>(k * kStripCells);
        const std::int32_t pair =
            centre[static_cast<std::ptrdiff_t>(i) - d] + centre[static_cast<std::ptrdiff_t>(i) + d];
        acc += (pair * std::int32_t{c.vertical[k]} + (1 << 14)) >> 15;
      }
      out[i] = static_cast<std::uint16_t>((acc + kVerticalBias) >>
                                          (kVerticalSumBits - kIntermediateBits));
    }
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

PENDULA_AVX2 void widen_rgb_avx2(const std::uint8_t* src, std::size_t n, std::uint16_t* dst) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16)
    _mm256_storeu_si256(
        reinterpret_cast<__m256i*>(dst + i),
        _mm256_slli_epi16(
            _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i))),
            kInputShift));
  widen_rgb_portable(src + i, n - i, dst + i);
}

PENDULA_AVX2 void widen_rgbx_avx2(const std::uint8_t* src, std::size_t n, std::uint16_t* dst) {
  // Four pixels per step: 16 bytes in, 12 cells out (the store's last 4 cells are
  // rewritten by the next step, so stop while they still fall inside the row).
  const __m128i pack = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  std::size_t x = 0;
  for (; 3 * x + 16 <= n; x += 4) {
    const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * x));
    _mm256_storeu_si256(
        reinterpret_cast<__m256i*>(dst + 3 * x),
        _mm256_slli_epi16(_mm256_cvtepu8_epi16(_mm_shuffle_epi8(px, pack)), kInputShift));
  }
  widen_rgbx_portable(src + 4 * x, n - 3 * x, dst + 3 * x);
}

// kGroups groups of 16 cells at once: each weight is fetched once for all of them. The
// loop stays rolled (two walking row pointers): unrolled, the compiler hoists the loads
// and spills the products.
template <int kGroups>
PENDULA_AVX2 inline void vertical_groups(const std::uint16_t* centre, const __m256i* w,
                                         std::uint16_t* out) {
  __m256i acc[kGroups];
  for (int g = 0; g < kGroups; ++g)
    acc[g] = _mm256_mulhrs_epi16(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(centre + 16 * g)), w[0]);
  const std::uint16_t* up = centre;
  const std::uint16_t* down = centre;
#pragma GCC unroll 1
  for (int k = 1; k < kTerms; ++k) {
    up -= kStripCells;
    down += kStripCells;
    const __m256i wk = _mm256_load_si256(w + k);
    for (int g = 0; g < kGroups; ++g) {
      const __m256i pair =
          _mm256_add_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(up + 16 * g)),
                           _mm256_loadu_si256(reinterpret_cast<const __m256i*>(down + 16 * g)));
      acc[g] = _mm256_add_epi16(acc[g], _mm256_mulhrs_epi16(pair, wk));
    }
  }
  const __m256i bias = _mm256_set1_epi16(kVerticalBias);
  for (int g = 0; g < kGroups; ++g)
    _mm256_storeu_si256(
        reinterpret_cast<__m256i*>(out + 16 * g),
        _mm256_srli_epi16(_mm256_add_epi16(acc[g], bias), kVerticalSumBits - kIntermediateBits));
}

PENDULA_AVX2 void vertical_avx2(const std::uint16_t* top, std::size_t rows, std::size_t n,
                                std::uint16_t* out, std::size_t out_stride) {
  const auto* w = reinterpret_cast<const __m256i*>(coefficients().vertical_broadcast);
  static_assert(kStripCells % (16 * kVerticalGroups) == 0);
  for (std::size_t r = 0; r < rows; ++r) {
    const std::uint16_t* centre = top + (r + kBlurRadius) * kStripCells;
    std::uint16_t* o = out + r * out_stride;
    if (n == kStripCells) {
      for (std::size_t i = 0; i < kStripCells; i += 16 * kVerticalGroups)
        vertical_groups<kVerticalGroups>(centre + i, w, o + i);
    } else {
      // A narrower last strip: the whole width is computed (cells past n hold stale
      // but finite values) and only n cells kept.
      alignas(32) std::uint16_t strip[kStripCells];
      for (std::size_t i = 0; i < kStripCells; i += 16 * kVerticalGroups)
        vertical_groups<kVerticalGroups>(centre + i, w, strip + i);
      std::copy(strip, strip + n, o);
    }
  }
}

PENDULA_AVX2 inline __m256i load(const std::uint16_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// kGroups groups of 16 cells at once: each weight is fetched once for all of them.
template <int kGroups>
PENDULA_AVX2 inline void horizontal_groups(const std::uint16_t* p, const __m256i* w,
                                           std::uint8_t* out) {
  __m256i acc[kGroups];
  for (int g = 0; g < kGroups; ++g) acc[g] = _mm256_mulhi_epu16(load(p + 16 * g), w[0]);
  const std::uint16_t* left = p;
  const std::uint16_t* right = p;
  // Rolled, for the same reason as the vertical pass.
#pragma GCC unroll 1
  for (int k = 1; k < kTerms; ++k) {
    left -= 3;
    right += 3;
    const __m256i wk = _mm256_load_si256(w + k);
    for (int g = 0; g < kGroups; ++g) {
      const __m256i pair = _mm256_add_epi16(load(left + 16 * g), load(right + 16 * g));
      acc[g] = _mm256_add_epi16(acc[g], _mm256_mulhi_epu16(pair, wk));
    }
  }
  const __m256i bias = _mm256_set1_epi16(128 + kFloorBias);
  for (int g = 0; g < kGroups; g += 2) {
    const __m256i a = _mm256_srli_epi16(_mm256_add_epi16(acc[g], bias), 8);
    if (g + 1 < kGroups) {
      const __m256i b = _mm256_srli_epi16(_mm256_add_epi16(acc[g + 1], bias), 8);
      const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16 * g), packed);
    } else {
      const __m128i packed =
          _mm_packus_epi16(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * g), packed);
    }
  }
}

PENDULA_AVX2 void horizontal_avx2(const std::uint16_t* in, std::size_t n, std::uint8_t* out) {
  const auto* w = reinterpret_cast<const __m256i*>(coefficients().horizontal_broadcast);
  constexpr std::size_t kStep = 16 * kHorizontalGroups;
  std::size_t i = 0;
  for (; i + kStep <= n; i += kStep) horizontal_groups<kHorizontalGroups>(in + i, w, out + i);
  for (; i + 16 <= n; i += 16) horizontal_groups<1>(in + i, w, out + i);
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
using VerticalFn = void (*)(const std::uint16_t*, std::size_t, std::size_t, std::uint16_t*,
                            std::size_t);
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

  // Each strip of columns gets its 77 + chunk input rows widened to 16-bit cells (four-byte
  // pixels packed to three, the border rows replicated) into one small block at a fixed
  // stride, which stays in the core's first-level cache while the vertical pass reads it.
  const std::size_t strips = (cells + kStripCells - 1) / kStripCells;
  std::vector<std::uint16_t> block((kChunkRows + kBlurTaps - 1) * kStripCells, 0);
  const auto last = static_cast<std::ptrdiff_t>(job.height) - 1;
  for (std::size_t cy0 = y0; cy0 < y1; cy0 += kChunkRows) {
    const std::size_t cy1 = std::min(y1, cy0 + kChunkRows);
    const std::size_t count = cy1 - cy0;
    for (std::size_t strip = 0; strip < strips; ++strip) {
      const std::size_t c0 = strip * kStripCells;
      const std::size_t n = std::min(kStripCells, cells - c0);
      for (std::size_t j = 0; j < count + kBlurTaps - 1; ++j) {
        const auto sy =
            std::clamp<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(cy0 + j) - kBlurRadius, 0, last);
        const std::uint8_t* s = job.src + static_cast<std::size_t>(sy) * job.src_stride;
        job.widen(s + c0 / 3 * static_cast<std::size_t>(job.channels), n,
                  block.data() + j * kStripCells);
      }
      job.vertical(block.data(), count, n, inter.data() + pad + c0, padded);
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
  const std::size_t max_bands = std::max<std::size_t>(1, height / (2 * kBandRows));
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
