#pragma once
// The session commands and the capture scheduler that tells the UI when to take a
// screenshot.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "core/tracker/tracker.hpp"
#include "pendula/shell/shell.hpp"

namespace pendula::timer {

inline constexpr std::uint64_t kDefaultIntervalSeconds = 180;
inline constexpr std::uint64_t kMinimumIntervalSeconds = 10;
inline constexpr std::chrono::seconds kSchedulerWarmUp{2};
inline constexpr const char* kScreenshotTickEvent = "screenshot_tick";

// The wall clock as a duration since the Unix epoch; nullopt while it reads earlier.
using WallClock = std::function<std::optional<std::chrono::nanoseconds>()>;
WallClock system_wall_clock();

std::uint64_t effective_interval(std::optional<std::uint64_t> requested);
// 0.35 plus the sub-second nanoseconds modulo 600, in thousandths: 0.35 .. 0.949.
double capture_factor(std::optional<std::chrono::nanoseconds> since_epoch);
// interval x factor, rounded half away from zero, at least 10 s.
std::uint64_t capture_delay(std::uint64_t interval, double factor);

asio::awaitable<void> start_timer(shell::App& app, std::shared_ptr<tracker::TrackerState> state,
                                  std::optional<std::uint64_t> interval_seconds,
                                  std::optional<std::uint64_t> base_elapsed_seconds,
                                  WallClock wall_clock = system_wall_clock());
asio::awaitable<std::uint64_t> stop_timer(shell::App& app,
                                          std::shared_ptr<tracker::TrackerState> state);
asio::awaitable<tracker::ActivityMetrics> get_tracker_metrics(
    std::shared_ptr<tracker::TrackerState> state);
// [mouse, keyboard] since the previous snapshot.
std::array<std::uint64_t, 2> snapshot_interval(tracker::TrackerState& state);

// Emits screenshot_tick after 2 s plus a freshly drawn delay, again and again, until
// it wakes to find the tracker stopped or a newer start than its own.
asio::awaitable<void> capture_scheduler(shell::App& app,
                                        std::shared_ptr<tracker::TrackerState> state,
                                        std::uint64_t interval_seconds, std::uint64_t generation,
                                        WallClock wall_clock);

}  // namespace pendula::timer
