// The AVX2 + FMA build of the blur's passes. This file alone is compiled with those
// instruction sets; it runs only where the processor reports both.
#include <immintrin.h>

#include "core/screen_capture/blur_passes.hpp"

namespace pendula::screen_capture::detail {
namespace {

// The 16-byte load at pixel j / 3 holds four 4-byte pixels; these pick the eight cells
// that start at channel j % 3, each widened to 32 bits (the same mask in both halves).
alignas(32) const std::int8_t kRgbxMasks[3][32] = {
    {0, -1, -1, -1, 1, -1, -1, -1, 2, -1, -1, -1, 4, -1, -1, -1,
     5, -1, -1, -1, 6, -1, -1, -1, 8, -1, -1, -1, 9, -1, -1, -1},
    {1, -1, -1, -1, 2, -1, -1, -1, 4, -1, -1, -1, 5, -1, -1, -1,
     6, -1, -1, -1, 8, -1, -1, -1, 9, -1, -1, -1, 10, -1, -1, -1},
    {2, -1, -1, -1, 4, -1, -1, -1, 5, -1, -1, -1, 6, -1, -1, -1,
     8, -1, -1, -1, 9, -1, -1, -1, 10, -1, -1, -1, 12, -1, -1, -1},
};

// In-lane 4 x 4 transposes of [row i | row i + 4] halves give whole columns.
inline void transpose8(const Lanes* in, __m256 out[8]) {
  for (int half = 0; half < 2; ++half) {
    __m256 a[4];
    for (int i = 0; i < 4; ++i)
      a[i] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_load_ps(in[i].v + 4 * half)),
                                  _mm_load_ps(in[i + 4].v + 4 * half), 1);
    const __m256 t0 = _mm256_unpacklo_ps(a[0], a[1]);
    const __m256 t1 = _mm256_unpackhi_ps(a[0], a[1]);
    const __m256 t2 = _mm256_unpacklo_ps(a[2], a[3]);
    const __m256 t3 = _mm256_unpackhi_ps(a[2], a[3]);
    out[4 * half + 0] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    out[4 * half + 1] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    out[4 * half + 2] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    out[4 * half + 3] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
  }
}

struct Avx2Ops {
  using V = __m256;
  static V load(const float* p) { return _mm256_load_ps(p); }
  static void store(float* p, V v) { _mm256_store_ps(p, v); }
  static V add(V a, V b) { return _mm256_add_ps(a, b); }
  static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
  static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
  static V fmadd(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
  static V fmsub(V a, V b, V c) { return _mm256_fmsub_ps(a, b, c); }
  static V fnmadd(V a, V b, V c) { return _mm256_fnmadd_ps(a, b, c); }

  // Whether the vector load for cell j stays inside a row of `width` pixels.
  static bool fast_cells(int channels, std::size_t j, std::size_t width) {
    return channels == 3 ? j + 8 <= 3 * width : j / 3 + 4 <= width;
  }
  template <int kChannels>
  static V cells(const std::uint8_t* row, std::size_t j) {
    __m256i wide;
    if constexpr (kChannels == 3) {
      wide = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + j)));
    } else {
      const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + j / 3 * 4));
      wide = _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(px),
                                 _mm256_load_si256(reinterpret_cast<const __m256i*>(kRgbxMasks[j % 3])));
    }
    return _mm256_cvtepi32_ps(wide);
  }
  static void transpose(const Lanes* in, Lanes* out) {
    __m256 v[8];
    transpose8(in, v);
    for (int i = 0; i < 8; ++i) _mm256_store_ps(out[i].v, v[i]);
  }
  static void store_rows(const Lanes* t, std::size_t cells, std::uint8_t* dst, std::size_t stride,
                         std::size_t rows) {
    std::size_t i = 0;
    for (; i + 8 <= cells; i += 8) {
      __m256 v[8];
      transpose8(t + i, v);
      for (std::size_t l = 0; l < rows; ++l) {
        // Round to nearest even, then saturate to 16 and to 8 bits.
        const __m256i n = _mm256_cvtps_epi32(v[l]);
        const __m128i w = _mm_packs_epi32(_mm256_castsi256_si128(n), _mm256_extracti128_si256(n, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + l * stride + i), _mm_packus_epi16(w, w));
      }
    }
    store_rows_generic(t, i, cells, dst, stride, rows);
  }
};

}  // namespace

void blur_band_avx2(const BlurJob& job, BlurScratch& scratch, std::size_t y0, std::size_t y1) {
  run_band<Avx2Ops>(job, scratch, y0, y1);
}

}  // namespace pendula::screen_capture::detail
