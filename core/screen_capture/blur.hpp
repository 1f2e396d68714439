#pragma once
// The privacy blur: a Gaussian of standard deviation 12 pixels, 77 taps, applied
// separably to the three colour channels. The image border replicates the edge pixel
// (clamp-to-edge), which is defined for every size down to 1 x 1. Every output is within
// one level of the exact double-precision convolution with these weights.

#include <array>
#include <cstddef>
#include <cstdint>

namespace pendula::screen_capture {

inline constexpr double kBlurSigma = 12.0;
inline constexpr int kBlurTaps = 77;
inline constexpr int kBlurRadius = kBlurTaps / 2;

// The normalised double-precision weights, index 0 = offset -38.
std::array<double, kBlurTaps> gaussian_weights();

// The weights the blur applies in exact arithmetic: a constant plus four cosines fitted
// to gaussian_weights() (within 1e-4 in total), which is what makes it fast.
std::array<double, kBlurTaps> blur_applied_weights();

enum class BlurKernel {
  automatic,  // the fastest code path this processor runs
  portable,   // plain C++ loops; same results
};

// Blurs the first three channels of `src` (3 or 4 bytes per pixel; a fourth byte is
// ignored) into `dst`, packed 3 bytes per pixel. `threads` = 0 uses every core.
// Both kernels give identical bytes at the same thread count.
void gaussian_blur_rgb(const std::uint8_t* src, std::size_t src_stride, int src_channels,
                       std::uint32_t width, std::uint32_t height, std::uint8_t* dst,
                       std::size_t dst_stride, unsigned threads = 0,
                       BlurKernel kernel = BlurKernel::automatic);

// True when the automatic kernel uses AVX2 and FMA on this machine.
bool blur_uses_avx2();

}  // namespace pendula::screen_capture
