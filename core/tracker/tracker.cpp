#include "core/tracker/tracker.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

namespace pendula::tracker {

std::atomic<bool> GLOBAL_IS_RUNNING{false};
std::atomic<std::uint64_t> GLOBAL_MOUSE_CLICKS{0};
std::atomic<std::uint64_t> GLOBAL_KEYBOARD_PRESSES{0};

void event_tap_callback(std::uint32_t event_type) {
  if (!GLOBAL_IS_RUNNING.load(std::memory_order_relaxed)) return;
  switch (classify_event(event_type)) {
    case InputKind::mouse:
      GLOBAL_MOUSE_CLICKS.fetch_add(1, std::memory_order_relaxed);
      break;
    case InputKind::keyboard:
      GLOBAL_KEYBOARD_PRESSES.fetch_add(1, std::memory_order_relaxed);
      break;
    case InputKind::none:
      break;
  }
}

std::string to_json_text(const ActivityMetrics& m) {
  nlohmann::ordered_json j;
  j["is_tracking"] = m.is_tracking;
  j["elapsed_seconds"] = m.elapsed_seconds;
  j["idle_seconds"] = m.idle_seconds;
  j["mouse_events_count"] = m.mouse_events_count;
  j["keyboard_events_count"] = m.keyboard_events_count;
  j["activity_score"] = m.activity_score;
  return j.dump();
}

std::uint8_t activity_score(bool running, std::uint64_t elapsed_seconds,
                            std::uint64_t total_events) {
  if (total_events == 0 || !running) return 0;
  double minutes = std::max(static_cast<double>(elapsed_seconds) / 60.0, 0.5);
  double score = static_cast<double>(total_events) / minutes * 2.2;
  score = std::max(std::min(score, 100.0), 15.0);
  return static_cast<std::uint8_t>(std::round(score));  // halves away from zero
}

MonotonicClock system_monotonic_clock() {
  return [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
  };
}

std::shared_ptr<TrackerState> TrackerState::create(MonotonicClock clock) {
  return std::make_shared<TrackerState>(std::move(clock));
}

TrackerState::TrackerState(MonotonicClock clock)
    : is_running(std::make_shared<std::atomic<bool>>(false)),
      started_at_lock(std::make_shared<AsyncMutex>()),
      last_mouse_snapshot(std::make_shared<std::atomic<std::uint64_t>>(0)),
      last_keyboard_snapshot(std::make_shared<std::atomic<std::uint64_t>>(0)),
      clock_(std::move(clock)) {}

std::uint64_t TrackerState::elapsed_locked(std::uint64_t base) const {
  if (!started_at) return base;
  auto since = clock_() - *started_at;
  if (since < std::chrono::nanoseconds::zero()) since = std::chrono::nanoseconds::zero();
  auto whole =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
  return saturating_add(base, whole);
}

asio::awaitable<void> TrackerState::start(std::uint64_t base) {
  is_running->store(true);
  GLOBAL_IS_RUNNING.store(true);
  base_elapsed_seconds.store(base);
  co_await started_at_lock->lock();
  started_at = clock_();
  // Events counted while waiting for the lock belong to no session.
  GLOBAL_MOUSE_CLICKS.store(0);
  GLOBAL_KEYBOARD_PRESSES.store(0);
  last_mouse_snapshot->store(0);
  last_keyboard_snapshot->store(0);
  started_at_lock->unlock();
}

asio::awaitable<std::uint64_t> TrackerState::stop() {
  is_running->store(false);
  GLOBAL_IS_RUNNING.store(false);
  std::uint64_t base = base_elapsed_seconds.exchange(0);
  co_await started_at_lock->lock();
  std::uint64_t total = elapsed_locked(base);
  started_at.reset();
  started_at_lock->unlock();
  co_return total;
}

asio::awaitable<ActivityMetrics> TrackerState::get_metrics() {
  bool running = is_running->load();
  std::uint64_t base = base_elapsed_seconds.load();
  co_await started_at_lock->lock();
  ActivityMetrics m;
  m.is_tracking = running;
  m.elapsed_seconds = elapsed_locked(base);
  m.mouse_events_count = GLOBAL_MOUSE_CLICKS.load();
  m.keyboard_events_count = GLOBAL_KEYBOARD_PRESSES.load();
  std::uint64_t total = saturating_add(m.mouse_events_count, m.keyboard_events_count);
  m.activity_score = activity_score(running, m.elapsed_seconds, total);
  started_at_lock->unlock();
  co_return m;
}

IntervalCounts TrackerState::interval_snapshot() {
  std::uint64_t mouse = GLOBAL_MOUSE_CLICKS.load();
  std::uint64_t keyboard = GLOBAL_KEYBOARD_PRESSES.load();
  std::uint64_t old_mouse = last_mouse_snapshot->exchange(mouse);
  std::uint64_t old_keyboard = last_keyboard_snapshot->exchange(keyboard);
  return IntervalCounts{mouse > old_mouse ? mouse - old_mouse : 0,
                        keyboard > old_keyboard ? keyboard - old_keyboard : 0};
}

}  // namespace pendula::tracker
