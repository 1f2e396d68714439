#include "core/timer/timer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <typeindex>

#include "core/test_support/wait_until.hpp"
#include "core/tray/tray.hpp"
#include "pendula/shell/asio_runtime.hpp"
#include "pendula/shell/fake.hpp"

namespace pendula::timer {
namespace {

using namespace std::chrono_literals;
using shell::fake::FakeApp;
using shell::fake::finish_now;
using shell::fake::TrayCall;

TEST(EffectiveInterval, DefaultsAndFloor) {
  const std::pair<std::optional<std::uint64_t>, std::uint64_t> cases[] = {
      {std::nullopt, 180}, {0, 10}, {5, 10}, {10, 10}, {11, 11}, {600, 600},
  };
  for (const auto& [requested, interval] : cases) {
    EXPECT_EQ(effective_interval(requested), interval) << requested.value_or(999999);
  }
}

TEST(CaptureFactor, UsesTheSubSecondNanoseconds) {
  struct Case {
    std::optional<std::chrono::nanoseconds> since_epoch;
    double factor;
  };
  const Case cases[] = {
      {std::nullopt, 0.35},
      {0ns, 0.35},
      {599ns, 0.949},
      {600ns, 0.35},
      {1'000'000'599ns, 0.949},              // whole seconds do not count
      {1'700'000'000'123'456'789ns, 0.539},  // 123456789 % 600 = 189
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(capture_factor(c.since_epoch), c.factor, 1e-12)
        << (c.since_epoch ? c.since_epoch->count() : -1);
  }
}

TEST(CaptureDelay, RangesPerInterval) {
  struct Case {
    std::optional<std::uint64_t> requested;
    std::uint64_t low, high;
  };
  const Case cases[] = {
      {std::nullopt, 63, 171}, {180, 63, 171}, {20, 10, 19}, {10, 10, 10}, {5, 10, 10}, {0, 10, 10},
      {600, 210, 569},
  };
  for (const auto& c : cases) {
    std::uint64_t interval = effective_interval(c.requested);
    std::uint64_t seen_low = ~std::uint64_t{0}, seen_high = 0;
    for (int ns = 0; ns < 600; ++ns) {
      std::uint64_t d = capture_delay(interval, capture_factor(std::chrono::nanoseconds(ns)));
      seen_low = std::min(seen_low, d);
      seen_high = std::max(seen_high, d);
    }
    EXPECT_EQ(seen_low, c.low) << interval;
    EXPECT_EQ(seen_high, c.high) << interval;
  }
  EXPECT_EQ(capture_delay(180, 0.35), 63u);
  EXPECT_EQ(capture_delay(10, 0.45), 10u);  // 4.5 raised to 10
  EXPECT_EQ(capture_delay(30, 0.35), 11u);  // 10.5 rounds half away from zero
  const auto max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_GT(capture_delay(max, 0.949), max / 100 * 94);  // no wrap-around near the top
}

struct TimerFixture : ::testing::Test {
  FakeApp app;
  shell::fake::VirtualRuntime& rt = app.virtual_runtime();
  std::shared_ptr<tracker::TrackerState> state =
      tracker::TrackerState::create([this] { return rt.now(); });
  // A wall clock whose sub-second part stays `sub_second` as virtual time moves in
  // whole seconds, so every drawn delay is predictable.
  std::chrono::nanoseconds sub_second{0};
  WallClock wall = [this]() -> std::optional<std::chrono::nanoseconds> {
    return 1'700'000'000s + sub_second + rt.now();
  };

  void SetUp() override { ASSERT_TRUE(tray::setup_tray(app).ok()); }
  void TearDown() override { tracker::GLOBAL_IS_RUNNING = false; }

  void start(std::optional<std::uint64_t> interval, std::optional<std::uint64_t> base) {
    finish_now(rt, std::function<asio::awaitable<void>()>(
                       [&] { return start_timer(app, state, interval, base, wall); }));
  }
  std::uint64_t stop() {
    return finish_now<std::uint64_t>(rt, [&] { return stop_timer(app, state); });
  }
  tracker::ActivityMetrics metrics() {
    return finish_now<tracker::ActivityMetrics>(rt, [&] { return get_tracker_metrics(state); });
  }
  std::size_t ticks() const {
    std::size_t n = 0;
    for (const auto& e : app.events()) {
      if (e.name == "screenshot_tick") {
        EXPECT_TRUE(e.payload.is_null());
        ++n;
      }
    }
    return n;
  }
};

TEST_F(TimerFixture, StartWithoutArgumentsShowsZeroAndTicksAfterTheFirstDelay) {
  start(std::nullopt, std::nullopt);
  EXPECT_EQ(app.tray_calls(),
            (std::vector<TrayCall>{{TrayCall::Kind::title, "00:00:00"},
                                   {TrayCall::Kind::tooltip, "Pendula \u00B7 00:00:00"}}));
  EXPECT_TRUE(metrics().is_tracking);

  rt.advance(12s);
  EXPECT_EQ(ticks(), 0u);  // no tick within 12 s of a start
  // Interval 180 with factor 0.35: 2 s warm-up, then 63 s per tick.
  rt.advance(52s);  // 64 s
  EXPECT_EQ(ticks(), 0u);
  rt.advance(1s);  // 65 s
  EXPECT_EQ(ticks(), 1u);
  rt.advance(62s);  // 127 s
  EXPECT_EQ(ticks(), 1u);
  rt.advance(1s);  // 128 s
  EXPECT_EQ(ticks(), 2u);
}

TEST_F(TimerFixture, ResumeWithBaseShowsItAtOnceAndCountsOn) {
  start(600, 120);
  EXPECT_EQ(app.tray_calls().front(), (TrayCall{TrayCall::Kind::title, "00:02:00"}));
  rt.advance(65s);
  EXPECT_EQ(metrics().elapsed_seconds, 185u);
  app.clear_records();
  EXPECT_EQ(stop(), 185u);
  EXPECT_EQ(app.tray_calls(),
            (std::vector<TrayCall>{{TrayCall::Kind::title, std::nullopt},
                                   {TrayCall::Kind::tooltip, "Pendula Tracker"}}));
  EXPECT_FALSE(metrics().is_tracking);
}

TEST_F(TimerFixture, StopWithoutSessionReturnsZeroAndClearsTheTray) {
  EXPECT_EQ(stop(), 0u);
  EXPECT_EQ(app.tray_calls().size(), 2u);
  EXPECT_EQ(app.tray_calls()[0], (TrayCall{TrayCall::Kind::title, std::nullopt}));
}

TEST_F(TimerFixture, SnapshotDirectlyAfterStartIsZero) {
  tracker::event_tap_callback(tracker::kKeyDown);
  start(std::nullopt, std::nullopt);
  EXPECT_EQ(snapshot_interval(*state), (std::array<std::uint64_t, 2>{0, 0}));
  tracker::event_tap_callback(tracker::kLeftMouseDown);
  tracker::event_tap_callback(tracker::kKeyDown);
  tracker::event_tap_callback(tracker::kKeyDown);
  EXPECT_EQ(snapshot_interval(*state), (std::array<std::uint64_t, 2>{1, 2}));
}

TEST_F(TimerFixture, StopDuringASleepSuppressesThePendingTick) {
  start(10, std::nullopt);  // ticks at 12 s, 22 s, ...
  rt.advance(12s);
  EXPECT_EQ(ticks(), 1u);
  rt.advance(5s);  // asleep until 22 s
  stop();
  rt.advance(100s);
  EXPECT_EQ(ticks(), 1u);
  EXPECT_EQ(rt.sleeping_tasks(), 0u);  // the scheduler has ended
}

TEST_F(TimerFixture, ANewStartEndsTheEarlierScheduler) {
  start(10, std::nullopt);
  rt.advance(5s);
  start(10, std::nullopt);  // a restart while running
  rt.advance(7s);           // 12 s: the first scheduler's tick time passes
  EXPECT_EQ(ticks(), 0u);
  rt.advance(10s);  // 22 s: 5 + 2 + 10 = 17 s gave the new scheduler's first tick
  EXPECT_EQ(ticks(), 1u);
  rt.advance(100s);
  EXPECT_EQ(ticks(), 11u);  // 17, 27, ..., 117: one scheduler only
  EXPECT_EQ(rt.sleeping_tasks(), 1u);

  // A stop and a new start within one sleep: the old scheduler ends when it wakes.
  app.clear_records();
  stop();
  rt.advance(1s);
  start(10, std::nullopt);
  rt.advance(60s);
  EXPECT_EQ(ticks(), 5u);  // 12, 22, 32, 42, 52 s after the start
  EXPECT_EQ(rt.sleeping_tasks(), 1u);
}

TEST_F(TimerFixture, AStartStillWaitingForTheTrackerRetiresTheEarlierSchedulerAtOnce) {
  start(10, std::nullopt);  // its first tick is due at 12 s
  rt.advance(11s);
  // The tracker is busy (a metrics read holds its lock), so the next start has to wait.
  ASSERT_TRUE(state->started_at_lock->try_lock());
  bool restarted = false;
  rt.spawn([&]() -> asio::awaitable<void> {
    co_await start_timer(app, state, 30, std::nullopt, wall);
    restarted = true;
  });
  rt.run_ready();
  ASSERT_FALSE(restarted) << "the start should be waiting for the tracker";
  rt.advance(1s);  // 12 s: the earlier scheduler wakes while the start waits
  EXPECT_EQ(ticks(), 0u) << "a scheduler of an earlier start ticked";
  state->started_at_lock->unlock();
  rt.run_ready();
  ASSERT_TRUE(restarted);
  EXPECT_EQ(rt.sleeping_tasks(), 1u);
  // Only the new scheduler: interval 30, factor 0.35, so 2 s + 11 s after 12 s.
  rt.advance(12s);
  EXPECT_EQ(ticks(), 0u);
  rt.advance(1s);
  EXPECT_EQ(ticks(), 1u);
}

TEST_F(TimerFixture, EmitFailuresDoNotStopTheScheduler) {
  app.fail_emit = true;
  start(5, std::nullopt);
  rt.advance(42s);  // 12, 22, 32, 42
  EXPECT_EQ(ticks(), 4u);
}

TEST_F(TimerFixture, DelaysFollowTheWallClock) {
  sub_second = 599ns;  // factor 0.949
  start(20, std::nullopt);
  rt.advance(20s);
  EXPECT_EQ(ticks(), 0u);
  rt.advance(1s);  // 2 + 19
  EXPECT_EQ(ticks(), 1u);
}

TEST_F(TimerFixture, AHugeIntervalNeverTicksAndNeverOverflows) {
  start(std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max());
  rt.advance(24h);
  EXPECT_EQ(ticks(), 0u);
  EXPECT_EQ(metrics().elapsed_seconds, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(stop(), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace pendula::timer

// ---------------------------------------------------------------- on worker threads

namespace pendula::timer {
namespace {

// The production runtime with every sleep 200 times shorter, so a scheduler's warm-up
// and delays pass within a test while its tasks run on real worker threads.
class CompressedAsioRuntime final : public shell::Runtime {
 public:
  explicit CompressedAsioRuntime(unsigned worker_threads) : inner_(worker_threads) {}
  asio::any_io_executor executor() override { return inner_.executor(); }
  void spawn(std::function<asio::awaitable<void>()> task) override {
    inner_.spawn(std::move(task));
  }
  asio::awaitable<void> sleep(std::chrono::nanoseconds duration) override {
    return inner_.sleep(duration / 200);
  }

 private:
  shell::AsioRuntime inner_;
};

// Holds the first tray title change until the test opens it: a start caught between
// the tracker and its scheduler, for as long as the test needs.
struct TrayGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool armed = true;
  bool entered = false;
  bool open = false;

  void pass() {
    std::unique_lock lock(mutex);
    if (!armed) return;
    armed = false;
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  bool has_entered() {
    std::lock_guard lock(mutex);
    return entered;
  }
};

class GatedTray final : public shell::Tray {
 public:
  GatedTray(std::shared_ptr<shell::Tray> inner, TrayGate& gate)
      : inner_(std::move(inner)), gate_(gate) {}
  Result<void> set_title(std::optional<std::string> title) override {
    gate_.pass();
    return inner_->set_title(std::move(title));
  }
  Result<void> set_tooltip(std::string tooltip) override {
    return inner_->set_tooltip(std::move(tooltip));
  }

 private:
  std::shared_ptr<shell::Tray> inner_;
  TrayGate& gate_;
};

// The recording app, with its tray behind the gate.
class GatedApp final : public shell::App {
 public:
  explicit GatedApp(TrayGate& gate) : gate_(gate) {}
  FakeApp inner;

  shell::Runtime& runtime() override { return inner.runtime(); }
  Result<void> emit(std::string_view event, const shell::Json& payload) override {
    return inner.emit(event, payload);
  }
  std::shared_ptr<shell::Window> get_window(std::string_view label) override {
    return inner.get_window(label);
  }
  Result<void> create_tray(shell::TrayDefinition definition) override {
    return inner.create_tray(std::move(definition));
  }
  std::shared_ptr<shell::Tray> tray_by_id(std::string_view id) override {
    auto tray = inner.tray_by_id(id);
    if (!tray) return nullptr;
    return std::make_shared<GatedTray>(std::move(tray), gate_);
  }
  std::optional<shell::Icon> default_window_icon() override { return std::nullopt; }
  Result<void> request_exit(int code) override { return inner.request_exit(code); }
  [[noreturn]] void exit_now(int code) override { inner.exit_now(code); }
  Result<void> register_url_schemes() override { return inner.register_url_schemes(); }
  void on_open_url(std::function<void(const shell::Json&)> handler) override {
    inner.on_open_url(std::move(handler));
  }

 protected:
  std::pair<std::shared_ptr<void>, std::type_index> raw_state() override {
    return {nullptr, std::type_index(typeid(void))};
  }

 private:
  TrayGate& gate_;
};

// Two starts overlap on the worker threads: the earlier call is held after the tracker
// has started, while the later one runs to its end. The scheduler left drawing delays
// must be the later call's, whichever start finished last.
TEST(TimerOnWorkerThreads, OfTwoOverlappingStartsTheOneCalledLastKeepsItsScheduler) {
  using test_support::wait_until;
  std::atomic<int> earlier_draws{0}, later_draws{0};
  std::atomic<bool> earlier_done{false}, later_done{false};
  TrayGate gate;
  GatedApp app(gate);
  auto state = tracker::TrackerState::create();
  auto counting = [](std::atomic<int>& draws) -> WallClock {
    return [&draws]() -> std::optional<std::chrono::nanoseconds> {
      ++draws;
      return 1'700'000'000s;
    };
  };
  const WallClock earlier_clock = counting(earlier_draws), later_clock = counting(later_draws);
  // The runtime goes first, its workers joined, while everything they touch is still
  // there; the app only borrows it.
  CompressedAsioRuntime runtime(2);
  app.inner.use_runtime(
      std::shared_ptr<shell::Runtime>(std::shared_ptr<shell::Runtime>(), &runtime));
  // A start held at the gate must be let go before the workers are joined, also when an
  // assertion ends the test early.
  struct ReleaseFirst {
    TrayGate& gate;
    ~ReleaseFirst() {
      gate.release();
      tracker::GLOBAL_IS_RUNNING = false;
    }
  } release_first{gate};
  ASSERT_TRUE(tray::setup_tray(app).ok());

  app.runtime().spawn([&]() -> asio::awaitable<void> {
    co_await start_timer(app, state, 10, std::nullopt, earlier_clock);
    earlier_done = true;
  });
  ASSERT_TRUE(wait_until([&] { return gate.has_entered(); }, 10s, "the earlier start at the tray"));
  app.runtime().spawn([&]() -> asio::awaitable<void> {
    co_await start_timer(app, state, 30, std::nullopt, later_clock);
    later_done = true;
  });
  ASSERT_TRUE(wait_until([&] { return later_done.load(); }, 10s, "the later start to finish"));
  gate.release();
  ASSERT_TRUE(wait_until([&] { return earlier_done.load(); }, 10s, "the earlier start to finish"));

  // Three delays drawn: the warm-up and two sleeps of the survivor are behind us, and
  // the other scheduler has long met its first check.
  EXPECT_TRUE(wait_until([&] { return later_draws >= 3; }, 10s,
                         "the later start's scheduler to draw its delays"));
  EXPECT_EQ(earlier_draws.load(), 0) << "the earlier start's scheduler is still running";
}

}  // namespace
}  // namespace pendula::timer
