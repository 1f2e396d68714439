#pragma once
// Internal to the blur: the constants both builds of the passes share, and the entry
// points of those builds. See blur.cpp for how the method works.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/screen_capture/blur.hpp"

namespace pendula::screen_capture::detail {

inline constexpr int kCosines = 4;  // cosine terms besides the constant one
inline constexpr int kLanes = 8;    // cells (first pass) or rows (second pass) per vector
// Pixels of padding each side of a transposed row: the radius plus the one pixel that
// leaves the window a step later, plus one so the second pass can write each result
// where it no longer needs the input.
inline constexpr int kPad = kBlurRadius + 2;
// Both recurrences start afresh from direct sums this often, which bounds how far their
// rounding errors can build up, whatever the picture's size.
inline constexpr std::size_t kRestartSteps = 512;

struct alignas(32) Lanes {
  float v[kLanes];
};

// The picture is worked in tiles of this many columns (see blur_passes.hpp).
inline constexpr std::size_t kTilePixels = 2 * kRestartSteps;
// Vectors of state one strip of the first pass keeps from one group of rows to the next.
inline constexpr int kSavedVectors = 2 * kCosines + 3;

// Every constant repeated across the lanes, so both builds load them the same way.
struct BlurPlan {
  Lanes lambda[kCosines];  // 2 - 2 cos(k w): the step of each cosine's recurrence
  Lanes enter[kCosines];   // a_k cos(k w R): for the cell entering the window
  Lanes leave[kCosines];   // a_k cos(k w (R + 1)): for the cell leaving it
  Lanes box;               // a_0, the constant term
  Lanes weight[kBlurRadius + 1][kCosines];  // a_k cos(k w m), m = 0 .. R, for the direct sums
  double a[kCosines + 1];  // the fitted coefficients, a[0] the constant term
  double omega;            // w
};

const BlurPlan& blur_plan();

struct BlurJob {
  const std::uint8_t* src;
  std::size_t src_stride;
  int channels;
  std::size_t width;
  std::size_t height;
  std::uint8_t* dst;
  std::size_t dst_stride;
};

// The working memory of one band. The caller's thread allocates it before any worker
// starts, so running out of memory is an exception there, not the end of the program.
struct BlurScratch {
  explicit BlurScratch(std::size_t width);
  std::vector<Lanes> saved;  // the first pass's state, one strip after another
  std::vector<Lanes> t;      // one group of rows of one tile, transposed
};

// Blurs output rows [y0, y1) of the job; y0 is a multiple of kLanes.
void blur_band_portable(const BlurJob& job, BlurScratch& scratch, std::size_t y0, std::size_t y1);
#if defined(__x86_64__) || defined(__i386__)
void blur_band_avx2(const BlurJob& job, BlurScratch& scratch, std::size_t y0, std::size_t y1);
#endif

}  // namespace pendula::screen_capture::detail
