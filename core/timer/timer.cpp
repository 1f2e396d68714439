#include "core/timer/timer.hpp"

#include <cmath>

#include "core/tray/tray.hpp"

namespace pendula::timer {

WallClock system_wall_clock() {
  return []() -> std::optional<std::chrono::nanoseconds> {
    auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    if (since < std::chrono::nanoseconds::zero()) return std::nullopt;
    return since;
  };
}

std::uint64_t effective_interval(std::optional<std::uint64_t> requested) {
  if (!requested) return kDefaultIntervalSeconds;
  return std::max(*requested, kMinimumIntervalSeconds);
}

double capture_factor(std::optional<std::chrono::nanoseconds> since_epoch) {
  if (!since_epoch) return 0.35;
  auto sub_second = since_epoch->count() % 1'000'000'000;
  return 0.35 + static_cast<double>(sub_second % 600) / 1000.0;
}

std::uint64_t capture_delay(std::uint64_t interval, double factor) {
  double delay = std::round(static_cast<double>(interval) * factor);
  // Beyond 2^64 the conversion would be undefined; such a delay is "never" anyway.
  if (delay >= 18446744073709551616.0) return ~std::uint64_t{0};
  return std::max(static_cast<std::uint64_t>(delay), kMinimumIntervalSeconds);
}

namespace {

// A sleep of any length: a delay beyond a century is cut to one, which keeps every
// clock's deadline arithmetic far from overflowing.
std::chrono::nanoseconds as_sleep(std::uint64_t seconds) {
  constexpr std::uint64_t kCentury = 100ull * 366 * 24 * 3600;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, kCentury)));
}

bool still_current(const tracker::TrackerState& state, std::uint64_t generation) {
  return state.is_running->load() && state.capture_generation.load() == generation;
}

}  // namespace

asio::awaitable<void> start_timer(shell::App& app, std::shared_ptr<tracker::TrackerState> state,
                                  std::optional<std::uint64_t> interval_seconds,
                                  std::optional<std::uint64_t> base_elapsed_seconds,
                                  WallClock wall_clock) {
  std::uint64_t base = base_elapsed_seconds.value_or(0);
  std::uint64_t interval = effective_interval(interval_seconds);
  // Claimed before anything can suspend: an earlier scheduler that wakes while this
  // start still waits for the tracker is already stale, and of two starts in flight
  // the one called last keeps its interval, whichever finishes first.
  std::uint64_t generation = ++state->capture_generation;
  co_await state->start(base);
  tray::update_tray_timer(app, true, base);
  app.runtime().spawn([&app, state, interval, generation, wall_clock] {
    return capture_scheduler(app, state, interval, generation, wall_clock);
  });
}

asio::awaitable<std::uint64_t> stop_timer(shell::App& app,
                                          std::shared_ptr<tracker::TrackerState> state) {
  std::uint64_t total = co_await state->stop();
  tray::update_tray_timer(app, false, 0);
  co_return total;
}

asio::awaitable<tracker::ActivityMetrics> get_tracker_metrics(
    std::shared_ptr<tracker::TrackerState> state) {
  co_return co_await state->get_metrics();
}

std::array<std::uint64_t, 2> snapshot_interval(tracker::TrackerState& state) {
  auto counts = state.interval_snapshot();
  return {counts.mouse, counts.keyboard};
}

asio::awaitable<void> capture_scheduler(shell::App& app,
                                        std::shared_ptr<tracker::TrackerState> state,
                                        std::uint64_t interval_seconds, std::uint64_t generation,
                                        WallClock wall_clock) {
  co_await app.runtime().sleep(kSchedulerWarmUp);
  for (;;) {
    if (!still_current(*state, generation)) co_return;
    std::uint64_t delay = capture_delay(interval_seconds, capture_factor(wall_clock()));
    co_await app.runtime().sleep(as_sleep(delay));
    if (still_current(*state, generation)) {
      (void)app.emit(kScreenshotTickEvent, shell::Json());
    }
  }
}

}  // namespace pendula::timer
