#pragma once
// The blur's two passes, written once over a small policy of vector operations (`Ops`):
// the portable and the AVX2 builds run the same operations in the same order, so they
// give identical bytes. Included only by the two files that instantiate it; everything
// here has internal linkage, so the two builds, compiled with different instruction
// sets, never stand in for each other at link time.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/screen_capture/blur_plan.hpp"

namespace pendula::screen_capture::detail {
namespace {

// The running state of one vector of independent recurrences: for each cosine k its
// windowed sum C_k (already scaled by a_k) and the step D_k = C_k(n) - C_k(n - 1), the
// plain window sum, and the two inputs of the previous step.
template <class Ops>
struct Recurrence {
  using V = typename Ops::V;
  V c[kCosines];
  V d[kCosines];
  V box;
  V prev_in;
  V prev_out;
};

template <class Ops>
inline void save(const Recurrence<Ops>& r, Lanes* out) {
  for (int k = 0; k < kCosines; ++k) {
    Ops::store(out[k].v, r.c[k]);
    Ops::store(out[kCosines + k].v, r.d[k]);
  }
  Ops::store(out[2 * kCosines].v, r.box);
  Ops::store(out[2 * kCosines + 1].v, r.prev_in);
  Ops::store(out[2 * kCosines + 2].v, r.prev_out);
}

template <class Ops>
inline void restore(Recurrence<Ops>& r, const Lanes* in) {
  for (int k = 0; k < kCosines; ++k) {
    r.c[k] = Ops::load(in[k].v);
    r.d[k] = Ops::load(in[kCosines + k].v);
  }
  r.box = Ops::load(in[2 * kCosines].v);
  r.prev_in = Ops::load(in[2 * kCosines + 1].v);
  r.prev_out = Ops::load(in[2 * kCosines + 2].v);
}

// Starts the recurrence at position n from direct sums over the window; x(o) is the
// input at n + o. The kernel is symmetric, so mirrored inputs are added first.
template <class Ops, class Get>
inline void start(Recurrence<Ops>& r, const BlurPlan& plan, Get&& x) {
  using V = typename Ops::V;
  V now[kCosines], before[kCosines];
  const V x0 = x(0);
  const V xm1 = x(-1);
  for (int k = 0; k < kCosines; ++k) {
    const V w = Ops::load(plan.weight[0][k].v);
    now[k] = Ops::mul(x0, w);
    before[k] = Ops::mul(xm1, w);
  }
  V sum = x0;
  for (int m = 1; m <= kBlurRadius; ++m) {
    const V pair = Ops::add(x(m), x(-m));
    const V pair_before = Ops::add(x(m - 1), x(-1 - m));
    sum = Ops::add(sum, pair);
    for (int k = 0; k < kCosines; ++k) {
      const V w = Ops::load(plan.weight[m][k].v);
      now[k] = Ops::fmadd(pair, w, now[k]);
      before[k] = Ops::fmadd(pair_before, w, before[k]);
    }
  }
  for (int k = 0; k < kCosines; ++k) {
    r.c[k] = now[k];
    r.d[k] = Ops::sub(now[k], before[k]);
  }
  r.box = sum;
  r.prev_in = x(kBlurRadius);
  r.prev_out = x(-1 - kBlurRadius);
}

// The filtered value at the current position.
template <class Ops>
inline typename Ops::V output(const Recurrence<Ops>& r, const BlurPlan& plan) {
  const auto sum = Ops::add(Ops::add(r.c[0], r.c[1]), Ops::add(r.c[2], r.c[3]));
  return Ops::fmadd(r.box, Ops::load(plan.box.v), sum);
}

// One step from n to n + 1: `in` is the input at n + 1 + R, `out` the one at n - R.
// From cos(k w (m - 1)) + cos(k w (m + 1)) = 2 cos(k w) cos(k w m):
//   C(n + 1) = (2 - lambda) C(n) - C(n - 1) + enter (in + x[n - 1 - R]) - leave (out + x[n + R])
// kept as a step D, which holds far less rounding error than two nearly equal sums do.
template <class Ops>
inline void advance(Recurrence<Ops>& r, const BlurPlan& plan, const typename Ops::V& in,
                    const typename Ops::V& out) {
  using V = typename Ops::V;
  const V entering = Ops::add(in, r.prev_out);
  const V leaving = Ops::add(out, r.prev_in);
  for (int k = 0; k < kCosines; ++k) {
    V t = Ops::mul(leaving, Ops::load(plan.leave[k].v));
    t = Ops::fmsub(entering, Ops::load(plan.enter[k].v), t);
    const V u = Ops::add(r.d[k], t);
    r.d[k] = Ops::fnmadd(r.c[k], Ops::load(plan.lambda[k].v), u);
    r.c[k] = Ops::add(r.c[k], r.d[k]);
  }
  r.box = Ops::add(r.box, Ops::sub(in, out));
  r.prev_in = in;
  r.prev_out = out;
}

// Eight cells of a row of 3- or 4-byte pixels from cell j on, as exact floats; cells past
// the row are zero. The builds' fast loads must give the same values.
inline Lanes cells_generic(const std::uint8_t* row, int channels, std::size_t j,
                           std::size_t cells) {
  Lanes out{};
  for (int l = 0; l < kLanes; ++l) {
    const std::size_t q = j + static_cast<std::size_t>(l);
    if (q < cells)
      out.v[l] = row[q / 3 * static_cast<std::size_t>(channels) + q % 3];
  }
  return out;
}

// The picture is worked in tiles of columns, each down the whole band, so that a tile's
// recurrences, its transposed rows and the input rows it reads stay in the core's
// second-level cache. A tile starts the second pass afresh at its left edge (a restart
// point anyway) and runs the first pass over kPad extra pixels each side.
static_assert(kTilePixels % kRestartSteps == 0);

struct Tile {
  std::size_t x0, x1;          // the pixels it writes
  std::size_t v0, v1;          // the cells the first pass covers
  std::ptrdiff_t t_origin;     // the cell of the picture at t[0]
};

// Hides where the plan is from the optimiser inside the step loops. Left to itself it
// keeps the constants in registers and the recurrences' state on the stack, which puts a
// store and a load on every step's dependency chain; read from memory each step, the
// constants are operands of the multiply-adds and the state stays in registers.
inline const BlurPlan* opaque(const BlurPlan* p) {
#if defined(__GNUC__)
  asm("" : "+r"(p));
#endif
  return p;
}

// The rows one group of the first pass reads, clamped to the picture.
struct GroupRows {
  const std::uint8_t* entering[kLanes];  // row g + l + 1 + R, for the step after row g + l
  const std::uint8_t* leaving[kLanes];   // row g + l - R
};

// The first pass for rows g .. g + 7 over cells [j, j + 8): down the columns, continuing
// the strip's recurrence from `saved` unless `fresh`; the results are transposed into
// out_cells (cell-major, a lane per row).
template <class Ops, int kChannels, bool kFast>
inline void vertical_strip(const BlurJob& job, const GroupRows& rows, std::size_t j,
                           std::ptrdiff_t g, bool fresh, Lanes* saved, Lanes* out_cells) {
  using V = typename Ops::V;
  const std::size_t cells = 3 * job.width;
  auto x = [&](const std::uint8_t* row) -> V {
    if constexpr (kFast) {
      return Ops::template cells<kChannels>(row, j);
    } else {
      const Lanes l = cells_generic(row, kChannels, j, cells);
      return Ops::load(l.v);
    }
  };
  Recurrence<Ops> r;
  if (fresh) {
    const auto last = static_cast<std::ptrdiff_t>(job.height) - 1;
    start(r, blur_plan(), [&](int o) {
      return x(job.src +
               static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(g + o, 0, last)) * job.src_stride);
    });
  } else {
    restore(r, saved);
  }
  Lanes out[kLanes];
  const BlurPlan* const base = &blur_plan();
  for (int l = 0; l < kLanes; ++l) {
    const BlurPlan& plan = *opaque(base);
    Ops::store(out[l].v, output(r, plan));
    advance(r, plan, x(rows.entering[l]), x(rows.leaving[l]));
  }
  save(r, saved);
  Ops::transpose(out, out_cells);
}

template <class Ops, int kChannels>
void vertical_strips(const BlurJob& job, const Tile& tile, std::size_t g, bool fresh,
                     Lanes* saved, Lanes* t) {
  const auto gy = static_cast<std::ptrdiff_t>(g);
  const auto last = static_cast<std::ptrdiff_t>(job.height) - 1;
  GroupRows rows;
  for (int l = 0; l < kLanes; ++l) {
    auto row = [&](std::ptrdiff_t y) {
      return job.src + static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(y, 0, last)) * job.src_stride;
    };
    rows.entering[l] = row(gy + l + 1 + kBlurRadius);
    rows.leaving[l] = row(gy + l - kBlurRadius);
  }
  std::size_t j = tile.v0;
  // The last strip may spill up to seven cells past v1: into the padding (filled
  // afterwards) or the slack at the end of t.
  for (; j < tile.v1 && Ops::fast_cells(kChannels, j, job.width); j += kLanes, saved += kSavedVectors)
    vertical_strip<Ops, kChannels, true>(job, rows, j, gy, fresh, saved,
                                         t + (static_cast<std::ptrdiff_t>(j) - tile.t_origin));
  for (; j < tile.v1; j += kLanes, saved += kSavedVectors)
    vertical_strip<Ops, kChannels, false>(job, rows, j, gy, fresh, saved,
                                          t + (static_cast<std::ptrdiff_t>(j) - tile.t_origin));
}

template <class Ops>
__attribute__((noinline)) void vertical_pass(const BlurJob& job, const Tile& tile,
                                             std::size_t g, bool fresh, Lanes* saved, Lanes* t) {
  if (job.channels == 3)
    vertical_strips<Ops, 3>(job, tile, g, fresh, saved, t);
  else
    vertical_strips<Ops, 4>(job, tile, g, fresh, saved, t);
}

// The second pass along the tile's transposed rows, one channel at a time. Pixels past the
// picture's edges repeat the edge pixel. Each result goes where the input kPad pixels
// behind it was, so the tile's results end up unpadded at the start of t.
template <class Ops>
__attribute__((noinline)) void horizontal_pass(const Tile& tile, Lanes* t) {
  using V = typename Ops::V;
  const BlurPlan& plan = blur_plan();
  const auto origin = static_cast<std::ptrdiff_t>(tile.x0) - kPad;  // pixel at t[0 .. 2]
  const auto first = static_cast<std::ptrdiff_t>(tile.v0 / 3) - origin;
  const auto end = static_cast<std::ptrdiff_t>(tile.v1 / 3) - origin;
  const auto span = static_cast<std::ptrdiff_t>(tile.x1 - tile.x0) + 2 * kPad;
  for (std::ptrdiff_t q = 0; q < first; ++q)
    for (int c = 0; c < 3; ++c) t[3 * q + c] = t[3 * first + c];
  for (std::ptrdiff_t q = end; q < span; ++q)
    for (int c = 0; c < 3; ++c) t[3 * q + c] = t[3 * (end - 1) + c];
  const std::size_t n = tile.x1 - tile.x0;
  for (int c = 0; c < 3; ++c) {
    auto x = [&](std::ptrdiff_t p) { return Ops::load(t[3 * (p + kPad) + c].v); };
    Recurrence<Ops> r{};  // started at p = 0
    for (std::size_t p = 0; p < n; ++p) {
      const auto pp = static_cast<std::ptrdiff_t>(p);
      if (p % kRestartSteps == 0) start(r, plan, [&](int o) { return x(pp + o); });
      const BlurPlan& step_plan = *opaque(&plan);
      const V y = output(r, step_plan);
      advance(r, step_plan, x(pp + 1 + kBlurRadius), x(pp - kBlurRadius));
      // This pixel's input, kPad pixels back, has been read for the last time.
      Ops::store(t[3 * p + c].v, y);
    }
  }
}

template <class Ops>
void run_band(const BlurJob& job, BlurScratch& scratch, std::size_t y0, std::size_t y1) {
  const std::size_t w = job.width;
  Lanes* const saved = scratch.saved.data();
  Lanes* const t = scratch.t.data();
  for (std::size_t x0 = 0; x0 < w; x0 += kTilePixels) {
    Tile tile{};
    tile.x0 = x0;
    tile.x1 = std::min(w, x0 + kTilePixels);
    tile.v0 = 3 * (x0 > kPad ? x0 - kPad : 0);
    tile.v1 = 3 * std::min(w, tile.x1 + kPad);
    tile.t_origin = 3 * (static_cast<std::ptrdiff_t>(x0) - kPad);
    for (std::size_t g = y0; g < y1; g += kLanes) {
      vertical_pass<Ops>(job, tile, g, (g - y0) % kRestartSteps == 0, saved, t);
      horizontal_pass<Ops>(tile, t);
      const std::size_t rows = std::min<std::size_t>(kLanes, y1 - g);
      Ops::store_rows(t, 3 * (tile.x1 - tile.x0),
                      job.dst + g * job.dst_stride + 3 * tile.x0, job.dst_stride, rows);
    }
  }
}

// The portable stores: round to nearest (ties to even, as the vector conversion does) and
// saturate to a byte.
inline std::uint8_t to_byte(float v) {
  const long r = std::lrint(v);
  return static_cast<std::uint8_t>(std::clamp(r, 0L, 255L));
}

inline void store_rows_generic(const Lanes* t, std::size_t from, std::size_t cells,
                               std::uint8_t* dst, std::size_t stride, std::size_t rows) {
  for (std::size_t l = 0; l < rows; ++l)
    for (std::size_t i = from; i < cells; ++i) dst[l * stride + i] = to_byte(t[i].v[l]);
}

}  // namespace
}  // namespace pendula::screen_capture::detail
