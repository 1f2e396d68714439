#pragma once
// The input activity tracker: the process-wide counting cells fed by the input tap,
// the session clock, the activity score and the interval snapshot.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "core/tracker/async_mutex.hpp"

namespace pendula::tracker {

// Process-wide because the tap's callback gets no context pointer.
extern std::atomic<bool> GLOBAL_IS_RUNNING;
extern std::atomic<std::uint64_t> GLOBAL_MOUSE_CLICKS;
extern std::atomic<std::uint64_t> GLOBAL_KEYBOARD_PRESSES;

// Event-type codes the platform taps translate their events to.
inline constexpr std::uint32_t kLeftMouseDown = 1;
inline constexpr std::uint32_t kLeftMouseUp = 2;
inline constexpr std::uint32_t kRightMouseDown = 3;
inline constexpr std::uint32_t kKeyDown = 10;
inline constexpr std::uint32_t kOtherMouseDown = 25;

enum class InputKind { none, mouse, keyboard };

// The counting rule: left press and release and other-button presses are mouse
// events, every key-down (auto-repeats included) a keyboard event, the rest nothing.
constexpr InputKind classify_event(std::uint32_t event_type) {
  switch (event_type) {
    case kLeftMouseDown:
    case kLeftMouseUp:
    case kOtherMouseDown:
      return InputKind::mouse;
    case kKeyDown:
      return InputKind::keyboard;
    default:
      return InputKind::none;
  }
}

// The input tap's sink. Runs on the tap thread for every event: one relaxed load and
// at most one relaxed increment; no lock, no allocation.
void event_tap_callback(std::uint32_t event_type);

struct ActivityMetrics {
  bool is_tracking = false;
  std::uint64_t elapsed_seconds = 0;
  std::uint64_t idle_seconds = 0;
  std::uint64_t mouse_events_count = 0;
  std::uint64_t keyboard_events_count = 0;
  std::uint8_t activity_score = 0;
  bool operator==(const ActivityMetrics&) const = default;
};

// The record as JSON text with its keys in their fixed order.
std::string to_json_text(const ActivityMetrics& metrics);

// Input events per minute of session time times 2.2, the first 30 s counting as half
// a minute; 0 when stopped or idle, otherwise between 15 and 100.
std::uint8_t activity_score(bool running, std::uint64_t elapsed_seconds,
                            std::uint64_t total_events);

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = a + b;
  return sum < a ? ~std::uint64_t{0} : sum;
}

struct IntervalCounts {
  std::uint64_t mouse = 0;
  std::uint64_t keyboard = 0;
  bool operator==(const IntervalCounts&) const = default;
};

// A reading of the monotonic clock; the production clock stops while the machine
// sleeps (CLOCK_MONOTONIC), tests pass the virtual runtime's clock.
using MonotonicClock = std::function<std::chrono::nanoseconds()>;
MonotonicClock system_monotonic_clock();

class TrackerState {
 public:
  // The cells start out stopped and empty. The input tap is started by start-up,
  // which hands event_tap_callback to the platform's tap.
  static std::shared_ptr<TrackerState> create(MonotonicClock clock = system_monotonic_clock());
  explicit TrackerState(MonotonicClock clock);

  asio::awaitable<void> start(std::uint64_t base_elapsed_seconds);
  asio::awaitable<std::uint64_t> stop();
  asio::awaitable<ActivityMetrics> get_metrics();
  // Synchronous and lock-free: counts since the previous snapshot.
  IntervalCounts interval_snapshot();

  bool running() const { return is_running->load(); }

  std::shared_ptr<std::atomic<bool>> is_running;
  std::shared_ptr<AsyncMutex> started_at_lock;
  std::optional<std::chrono::nanoseconds> started_at;  // guarded by started_at_lock
  std::shared_ptr<std::atomic<std::uint64_t>> last_mouse_snapshot;
  std::shared_ptr<std::atomic<std::uint64_t>> last_keyboard_snapshot;
  std::atomic<std::uint64_t> base_elapsed_seconds{0};
  // Bumped by every start_timer; a capture scheduler that finds a newer generation
  // than its own ends, so a restart never leaves two schedulers ticking.
  std::atomic<std::uint64_t> capture_generation{0};

 private:
  std::uint64_t elapsed_locked(std::uint64_t base) const;
  MonotonicClock clock_;
};

}  // namespace pendula::tracker
