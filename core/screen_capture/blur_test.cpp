#include "core/screen_capture/blur.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace pendula::screen_capture {
namespace {

// The yardstick: the same 77 weights in double precision, the same clamp-to-edge border,
// vertical then horizontal, no rounding until the end.
std::vector<double> reference_blur(const std::vector<std::uint8_t>& src, int channels, int w,
                                   int h) {
  const auto wt = gaussian_weights();
  std::vector<double> vertical(static_cast<std::size_t>(w) * h * 3);
  std::vector<double> out(vertical.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        double acc = 0;
        for (int k = 0; k < kBlurTaps; ++k) {
          const int sy = std::clamp(y + k - kBlurRadius, 0, h - 1);
          acc += wt[k] * src[(static_cast<std::size_t>(sy) * w + x) * channels + c];
        }
        vertical[(static_cast<std::size_t>(y) * w + x) * 3 + c] = acc;
      }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        double acc = 0;
        for (int k = 0; k < kBlurTaps; ++k) {
          const int sx = std::clamp(x + k - kBlurRadius, 0, w - 1);
          acc += wt[k] * vertical[(static_cast<std::size_t>(y) * w + sx) * 3 + c];
        }
        out[(static_cast<std::size_t>(y) * w + x) * 3 + c] = acc;
      }
  return out;
}

// `stripes` are square waves of 86 and 43 pixels across and down, the periods the blur's
// recurrences resonate at, where their rounding errors would pile up first.
enum class Pattern { noise, checker, edges, sparse_bright, stripes };

std::vector<std::uint8_t> make_image(Pattern p, int channels, int w, int h, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> img(static_cast<std::size_t>(w) * h * channels);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < channels; ++c) {
        std::uint8_t v = 0;
        switch (p) {
          case Pattern::noise:
            v = static_cast<std::uint8_t>(rng());
            break;
          case Pattern::checker:
            v = ((x / 3 + y / 2 + c) % 2) ? 255 : 0;
            break;
          case Pattern::edges:
            v = static_cast<std::uint8_t>(x < w / 2 ? 20 + 70 * c : 240 - y % 7);
            break;
          case Pattern::sparse_bright:
            v = rng() % 97 == 0 ? 255 : static_cast<std::uint8_t>(rng() % 9);
            break;
          case Pattern::stripes:
            v = static_cast<std::uint8_t>(((x % 86 < 43) != (y % 43 < 21)) ? 255 - 40 * c : 10 * c);
            break;
        }
        // The fourth byte must not leak into the result: fill it with noise.
        if (c == 3) v = static_cast<std::uint8_t>(rng());
        img[(static_cast<std::size_t>(y) * w + x) * channels + c] = v;
      }
  return img;
}

struct BlurCase {
  int width;
  int height;
  Pattern pattern;
};

std::string case_name(const testing::TestParamInfo<BlurCase>& info) {
  static const char* names[] = {"noise", "checker", "edges", "sparse", "stripes"};
  return std::to_string(info.param.width) + "x" + std::to_string(info.param.height) + "_" +
         names[static_cast<int>(info.param.pattern)];
}

class BlurAccuracy : public testing::TestWithParam<BlurCase> {};

struct Measured {
  double worst = 0;  // largest |output - exact value|, in levels
  double bias = 0;   // mean of output - exact value
  std::vector<std::uint8_t> packed;
};

Measured blur_and_compare(const std::vector<std::uint8_t>& src, const std::vector<double>& ref,
                          int channels, int w, int h, unsigned threads, BlurKernel kernel) {
  // Guard bytes after each row catch writes past the packed width.
  const std::size_t dst_stride = static_cast<std::size_t>(w) * 3 + 5;
  std::vector<std::uint8_t> dst(dst_stride * h, 0xA5);
  gaussian_blur_rgb(src.data(), static_cast<std::size_t>(w) * channels, channels,
                    static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), dst.data(),
                    dst_stride, threads, kernel);
  Measured m;
  m.packed.reserve(static_cast<std::size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int i = 0; i < w * 3; ++i) {
      const double want = ref[static_cast<std::size_t>(y) * w * 3 + i];
      const std::uint8_t got = dst[y * dst_stride + i];
      m.worst = std::max(m.worst, std::abs(got - want));
      m.bias += got - want;
      m.packed.push_back(got);
    }
    for (int g = 0; g < 5; ++g) EXPECT_EQ(dst[y * dst_stride + w * 3 + g], 0xA5) << "row " << y;
  }
  m.bias /= static_cast<double>(w) * h * 3;
  return m;
}

TEST_P(BlurAccuracy, WithinOneLevelOfTheExactConvolutionAndTheKernelsAgreeExactly) {
  const auto [w, h, pattern] = GetParam();
  for (int channels : {3, 4}) {
    const auto src = make_image(pattern, channels, w, h, static_cast<unsigned>(w * 131 + h));
    const auto ref = reference_blur(src, channels, w, h);
    for (unsigned threads : {1u, 3u}) {
      SCOPED_TRACE("channels " + std::to_string(channels) + ", threads " + std::to_string(threads));
      const Measured fast = blur_and_compare(src, ref, channels, w, h, threads, BlurKernel::automatic);
      const Measured portable =
          blur_and_compare(src, ref, channels, w, h, threads, BlurKernel::portable);
      // Within one level of the exact value, and rounding that is centred on average.
      EXPECT_LE(fast.worst, 1.0);
      EXPECT_LT(std::abs(fast.bias), 0.1);
      EXPECT_LE(portable.worst, 1.0);
      EXPECT_EQ(fast.packed, portable.packed) << "the two kernels disagree";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, BlurAccuracy,
    testing::Values(BlurCase{1, 1, Pattern::noise}, BlurCase{2, 2, Pattern::checker},
                    BlurCase{77, 3, Pattern::noise}, BlurCase{3, 77, Pattern::checker},
                    BlurCase{5, 1, Pattern::edges}, BlurCase{11, 13, Pattern::sparse_bright},
                    BlurCase{33, 40, Pattern::checker}, BlurCase{101, 67, Pattern::edges},
                    BlurCase{130, 200, Pattern::noise}, BlurCase{261, 150, Pattern::sparse_bright},
                    BlurCase{640, 70, Pattern::checker}, BlurCase{200, 90, Pattern::stripes},
                    // Across the 1024-pixel tiles and the restarts every 512 steps.
                    BlurCase{2100, 9, Pattern::noise}, BlurCase{1100, 17, Pattern::stripes},
                    BlurCase{7, 1100, Pattern::stripes}, BlurCase{5, 1030, Pattern::noise}),
    case_name);

TEST(Blur, FlatImageComesOutUnchangedAtEverySize) {
  for (const auto& [w, h] :
       std::vector<std::pair<int, int>>{{1, 1}, {77, 3}, {50, 131}, {300, 9}}) {
    for (std::uint8_t level : {0, 1, 128, 254, 255}) {
      std::vector<std::uint8_t> src(static_cast<std::size_t>(w) * h * 4, level);
      std::vector<std::uint8_t> dst(static_cast<std::size_t>(w) * h * 3, 0x5A);
      gaussian_blur_rgb(src.data(), static_cast<std::size_t>(w) * 4, 4,
                        static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), dst.data(),
                        static_cast<std::size_t>(w) * 3, 2);
      EXPECT_TRUE(std::all_of(dst.begin(), dst.end(), [&](std::uint8_t v) { return v == level; }))
          << w << "x" << h << " level " << int(level);
    }
  }
}

// Rounding to whole levels alone costs up to half a level; what the method adds (the
// fitted weights and single-precision recurrences) must stay a small part of the rest,
// however long a row or column is. A drifting recurrence shows here long before it
// crosses one level.
TEST(Blur, LongRowsAndColumnsAddLittleToTheRoundingError) {
  struct Shape {
    int w, h;
    Pattern p;
  };
  for (const Shape s : {Shape{5000, 8, Pattern::noise}, Shape{5000, 8, Pattern::stripes},
                        Shape{8, 3000, Pattern::noise}, Shape{8, 3000, Pattern::stripes}}) {
    SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
    const auto src = make_image(s.p, 4, s.w, s.h, 7);
    const auto ref = reference_blur(src, 4, s.w, s.h);
    const Measured m = blur_and_compare(src, ref, 4, s.w, s.h, 1, BlurKernel::automatic);
    EXPECT_LE(m.worst, 0.53);
  }
}

TEST(Blur, AppliedWeightsStayWithinAHundredthOfAPercentOfTheGaussian) {
  const auto exact = gaussian_weights();
  const auto applied = blur_applied_weights();
  double distance = 0, sum = 0;
  for (int k = 0; k < kBlurTaps; ++k) {
    distance += std::abs(applied[k] - exact[k]);
    sum += applied[k];
    EXPECT_NEAR(applied[k], applied[kBlurTaps - 1 - k], 1e-15);
  }
  // 1e-4 in total is at most 0.026 of a level per pass on any picture.
  EXPECT_LT(distance, 1e-4);
  EXPECT_NEAR(sum, 1.0, 1e-12);
}

TEST(Blur, WeightsAreTheNormalisedGaussianOfSigmaTwelve) {
  const auto w = gaussian_weights();
  double sum = 0;
  for (double v : w) sum += v;
  EXPECT_NEAR(sum, 1.0, 1e-12);
  for (int k = 0; k < kBlurTaps; ++k) {
    const double x = k - kBlurRadius;
    EXPECT_NEAR(w[k] / w[kBlurRadius], std::exp(-x * x / (2 * 12.0 * 12.0)), 1e-12);
    EXPECT_DOUBLE_EQ(w[k], w[kBlurTaps - 1 - k]);
  }
}

}  // namespace
}  // namespace pendula::screen_capture
