#include "core/screen_capture/blur.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

#include "core/screen_capture/band_pool.hpp"
#include "core/screen_capture/blur_passes.hpp"
#include "core/screen_capture/blur_plan.hpp"

// Method. A direct 77-tap filter costs 39 multiplies per cell and pass even after folding
// the symmetric taps, and on the processors we run on that is bound by the integer
// multiplier. Instead, the 77 weights are fitted, on their support of 77 taps, by a
// constant plus four cosines of a common base frequency w:
//
//   K(m) = a_0 + sum_k a_k cos(k w m),   |m| <= 38, zero beyond.
//
// The fit is within 1e-4 of the weights in total (sum of |difference|, i.e. at most 0.025
// of a level per pass on any picture). A windowed sum of x times cos(k w m) over a sliding
// window obeys a three-term recurrence, so each pass costs a fixed handful of float
// multiply-adds per cell whatever the radius, and they run on the two floating-point
// pipes. The first pass runs down the columns (eight cells per vector), its rows are
// transposed in groups of eight, and the second runs along the rows with one row per lane.
//
// Rounding: a recurrence of this kind never forgets a rounding error (its roots lie on the
// unit circle), so every pass restarts from direct sums every kRestartSteps steps, at each
// band's top and at each tile's left edge: whatever the picture's size, errors build up
// over at most 512 steps. The state is kept as C and its step D rather than two successive
// sums, which holds the errors near single-precision resolution of the values themselves.
// Measured against the exact convolution on noise and on stripes at the cosines' own
// periods, over rows of 5000 pixels and columns of 3000, the method adds under 0.002 of a
// level to the final rounding; a unit test holds it under 0.03.
//
// Both builds run the same operations in the same order (multiply-adds fused, nothing
// contracted behind our back), so they agree to the byte. A band's first rows start from
// direct sums, so the thread count can move a rare value by one level.

namespace pendula::screen_capture {
namespace detail {
namespace {

// The period of the cosine basis, in pixels; found offline as the one that fits the
// 77 weights best with four cosines (least squares).
constexpr double kCosinePeriod = 86.02;

void fill(Lanes& l, double v) {
  for (float& f : l.v) f = static_cast<float>(v);
}

// Least squares for the fit: the normal equations, solved by elimination with partial
// pivoting (five unknowns, well conditioned at this period).
std::array<double, kCosines + 1> fit(double omega) {
  constexpr int n = kCosines + 1;
  const auto w = gaussian_weights();
  double a[n][n + 1] = {};
  for (int m = -kBlurRadius; m <= kBlurRadius; ++m) {
    double phi[n];
    for (int k = 0; k < n; ++k) phi[k] = std::cos(k * omega * m);
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) a[i][j] += phi[i] * phi[j];
      a[i][n] += phi[i] * w[static_cast<std::size_t>(m + kBlurRadius)];
    }
  }
  for (int col = 0; col < n; ++col) {
    int pivot = col;
    for (int r = col + 1; r < n; ++r)
      if (std::abs(a[r][col]) > std::abs(a[pivot][col])) pivot = r;
    for (int j = 0; j <= n; ++j) std::swap(a[col][j], a[pivot][j]);
    for (int r = 0; r < n; ++r) {
      if (r == col) continue;
      const double f = a[r][col] / a[col][col];
      for (int j = col; j <= n; ++j) a[r][j] -= f * a[col][j];
    }
  }
  std::array<double, n> out{};
  for (int k = 0; k < n; ++k) out[static_cast<std::size_t>(k)] = a[k][n] / a[k][k];
  // Scale so the weights sum to one: a flat picture must come out unchanged.
  double sum = 0;
  for (int m = -kBlurRadius; m <= kBlurRadius; ++m)
    for (int k = 0; k < n; ++k) sum += out[static_cast<std::size_t>(k)] * std::cos(k * omega * m);
  for (double& v : out) v /= sum;
  return out;
}

struct PortableOps {
  using V = Lanes;
  static V load(const float* p) {
    V r;
    std::copy(p, p + kLanes, r.v);
    return r;
  }
  static void store(float* p, const V& v) { std::copy(v.v, v.v + kLanes, p); }
  template <class F>
  static V map(F f) {
    V r;
    for (int l = 0; l < kLanes; ++l) r.v[l] = f(l);
    return r;
  }
  static V add(const V& a, const V& b) {
    return map([&](int l) { return a.v[l] + b.v[l]; });
  }
  static V sub(const V& a, const V& b) {
    return map([&](int l) { return a.v[l] - b.v[l]; });
  }
  static V mul(const V& a, const V& b) {
    return map([&](int l) { return a.v[l] * b.v[l]; });
  }
  static V fmadd(const V& a, const V& b, const V& c) {
    return map([&](int l) { return std::fma(a.v[l], b.v[l], c.v[l]); });
  }
  static V fmsub(const V& a, const V& b, const V& c) {
    return map([&](int l) { return std::fma(a.v[l], b.v[l], -c.v[l]); });
  }
  static V fnmadd(const V& a, const V& b, const V& c) {
    return map([&](int l) { return std::fma(-a.v[l], b.v[l], c.v[l]); });
  }
  static bool fast_cells(int, std::size_t, std::size_t) { return false; }
  template <int kChannels>
  static V cells(const std::uint8_t*, std::size_t) {
    return V{};
  }
  static void transpose(const Lanes* in, Lanes* out) {
    for (int i = 0; i < kLanes; ++i)
      for (int l = 0; l < kLanes; ++l) out[i].v[l] = in[l].v[i];
  }
  static void store_rows(const Lanes* t, std::size_t cells, std::uint8_t* dst, std::size_t stride,
                         std::size_t rows) {
    store_rows_generic(t, 0, cells, dst, stride, rows);
  }
};

bool cpu_has_avx2_fma() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("fma") != 0;
  }();
  return has;
#else
  return false;
#endif
}

}  // namespace

const BlurPlan& blur_plan() {
  static const BlurPlan plan = [] {
    BlurPlan p{};
    p.omega = 2 * std::numbers::pi / kCosinePeriod;
    const auto a = fit(p.omega);
    std::copy(a.begin(), a.end(), p.a);
    fill(p.box, a[0]);
    for (int k = 0; k < kCosines; ++k) {
      const double kw = (k + 1) * p.omega;
      const double s = std::sin(kw / 2);
      fill(p.lambda[k], 4 * s * s);  // 2 - 2 cos(kw), without the cancellation
      fill(p.enter[k], a[k + 1] * std::cos(kw * kBlurRadius));
      fill(p.leave[k], a[k + 1] * std::cos(kw * (kBlurRadius + 1)));
      for (int m = 0; m <= kBlurRadius; ++m) fill(p.weight[m][k], a[k + 1] * std::cos(kw * m));
    }
    return p;
  }();
  return plan;
}

BlurScratch::BlurScratch(std::size_t width) {
  const std::size_t cells = 3 * (std::min(width, kTilePixels) + 2 * kPad);
  saved.resize((cells / kLanes + 1) * kSavedVectors);
  // The last strip of the first pass may write up to seven cells past a tile's span.
  t.resize(cells + kLanes);
}

void blur_band_portable(const BlurJob& job, BlurScratch& scratch, std::size_t y0, std::size_t y1) {
  run_band<PortableOps>(job, scratch, y0, y1);
}

}  // namespace detail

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

std::array<double, kBlurTaps> blur_applied_weights() {
  const auto& plan = detail::blur_plan();
  std::array<double, kBlurTaps> w{};
  for (int m = -kBlurRadius; m <= kBlurRadius; ++m) {
    double v = 0;
    for (int k = 0; k <= detail::kCosines; ++k) v += plan.a[k] * std::cos(k * plan.omega * m);
    w[static_cast<std::size_t>(m + kBlurRadius)] = v;
  }
  return w;
}

bool blur_uses_avx2() {
  return detail::cpu_has_avx2_fma();
}

void gaussian_blur_rgb(const std::uint8_t* src, std::size_t src_stride, int src_channels,
                       std::uint32_t width, std::uint32_t height, std::uint8_t* dst,
                       std::size_t dst_stride, unsigned threads, BlurKernel kernel) {
  if (width == 0 || height == 0) return;
  const detail::BlurJob job{src, src_stride, src_channels, width, height, dst, dst_stride};
  auto band = &detail::blur_band_portable;
#if defined(__x86_64__) || defined(__i386__)
  if (kernel == BlurKernel::automatic && detail::cpu_has_avx2_fma()) band = &detail::blur_band_avx2;
#else
  (void)kernel;
#endif
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  // Bands are whole groups of rows; one shorter than a few groups spends more on its
  // direct-sum start than it saves.
  constexpr std::size_t kMinBandGroups = 8;
  const std::size_t groups = (height + detail::kLanes - 1) / detail::kLanes;
  const std::size_t bands =
      std::min<std::size_t>(threads, std::max<std::size_t>(1, groups / kMinBandGroups));
  auto band_start = [&](std::size_t b) {
    return std::min<std::size_t>(height, groups * b / bands * detail::kLanes);
  };
  std::vector<detail::BlurScratch> scratch;
  scratch.reserve(bands);
  for (std::size_t b = 0; b < bands; ++b) scratch.emplace_back(width);
  if (bands == 1) {
    band(job, scratch[0], 0, height);
    return;
  }
  run_bands(bands, [&](std::size_t b) noexcept {
    band(job, scratch[b], band_start(b), band_start(b + 1));
  });
}

}  // namespace pendula::screen_capture
