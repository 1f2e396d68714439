#include "core/tracker/tracker.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "core/test_support/wait_until.hpp"
#include "pendula/shell/asio_runtime.hpp"
#include "pendula/shell/fake.hpp"

namespace pendula::tracker {
namespace {

using namespace std::chrono_literals;
using shell::fake::finish_now;
using shell::fake::VirtualRuntime;

struct TrackerFixture : ::testing::Test {
  VirtualRuntime rt;
  std::shared_ptr<TrackerState> state = TrackerState::create([this] { return rt.now(); });

  void SetUp() override {
    // The cells are process-wide; every test starts from a stopped, empty tracker.
    GLOBAL_IS_RUNNING = false;
    GLOBAL_MOUSE_CLICKS = 0;
    GLOBAL_KEYBOARD_PRESSES = 0;
  }
  void TearDown() override { GLOBAL_IS_RUNNING = false; }

  void start(std::uint64_t base) {
    finish_now(rt, std::function<asio::awaitable<void>()>([&] { return state->start(base); }));
  }
  std::uint64_t stop() {
    return finish_now<std::uint64_t>(rt, [&] { return state->stop(); });
  }
  ActivityMetrics metrics() {
    return finish_now<ActivityMetrics>(rt, [&] { return state->get_metrics(); });
  }
  static void feed(std::initializer_list<std::uint32_t> codes) {
    for (auto code : codes) event_tap_callback(code);
  }
};

TEST(ClassifyEvent, CountsPressesReleasesAndKeysOnly) {
  struct Case {
    std::uint32_t code;
    InputKind kind;
  };
  const Case cases[] = {
      {1, InputKind::mouse},     {2, InputKind::mouse},         {25, InputKind::mouse},
      {10, InputKind::keyboard}, {3, InputKind::none},          {4, InputKind::none},
      {0, InputKind::none},      {5, InputKind::none},          {6, InputKind::none},
      {11, InputKind::none},     {12, InputKind::none},         {22, InputKind::none},
      {26, InputKind::none},     {0xFFFFFFFE, InputKind::none}, {0xFFFFFFFF, InputKind::none},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_event(c.code), c.kind) << c.code;
}

TEST(ActivityScore, FollowsTheRateRule) {
  struct Case {
    bool running;
    std::uint64_t elapsed;
    std::uint64_t total;
    int score;
  };
  const Case cases[] = {
      {true, 20, 10, 44},    // 10 / 0.5 min * 2.2
      {true, 60, 100, 100},  // 220, capped
      {true, 600, 1, 15},    // 0.22, raised
      {false, 60, 50, 0},    // stopped
      {true, 100, 0, 0},     // no input
      {true, 0, 1, 15},      // first half minute counts as 0.5
      {true, 90, 30, 44},
      {true, 60, 21, 46},  // 46.2
      {true, 60, 8, 18},   // 17.6 rounds up
      {true, 60, 45, 99},
      {true, 60, 46, 100},  // 101.2, capped
      {true, std::numeric_limits<std::uint64_t>::max(), 3, 15},
      {true, 60, std::numeric_limits<std::uint64_t>::max(), 100},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(activity_score(c.running, c.elapsed, c.total), c.score)
        << c.running << " " << c.elapsed << " " << c.total;
  }
}

TEST_F(TrackerFixture, CountsOnlyWhileRunning) {
  feed({1, 2, 10, 25});
  EXPECT_EQ(GLOBAL_MOUSE_CLICKS.load() + GLOBAL_KEYBOARD_PRESSES.load(), 0u);

  start(0);
  feed({1, 2});           // left click: 2
  feed({3});              // right click: 0
  feed({25});             // middle click: 1
  feed({10, 10, 10});     // a held key repeating: 3
  feed({4, 5, 6, 7, 0});  // nothing
  auto m = metrics();
  EXPECT_EQ(m.mouse_events_count, 3u);
  EXPECT_EQ(m.keyboard_events_count, 3u);
  EXPECT_TRUE(m.is_tracking);

  EXPECT_EQ(stop(), 0u);
  feed({1, 10});
  m = metrics();
  EXPECT_EQ(m.mouse_events_count, 3u);  // kept after a stop, no longer counting
  EXPECT_EQ(m.keyboard_events_count, 3u);
}

TEST_F(TrackerFixture, SessionClockWithBaseAndStops) {
  EXPECT_EQ(metrics(), ActivityMetrics{});  // before any start

  start(3600);
  rt.advance(5s);
  feed({10, 10});
  auto m = metrics();
  EXPECT_TRUE(m.is_tracking);
  EXPECT_EQ(m.elapsed_seconds, 3605u);
  EXPECT_EQ(m.idle_seconds, 0u);
  EXPECT_EQ(m.activity_score, 15);  // 2 / 60.08 min * 2.2, raised to 15

  rt.advance(999ms);  // whole seconds only
  EXPECT_EQ(metrics().elapsed_seconds, 3605u);
  EXPECT_EQ(stop(), 3605u);
  EXPECT_EQ(stop(), 0u);

  m = metrics();
  EXPECT_FALSE(m.is_tracking);
  EXPECT_EQ(m.elapsed_seconds, 0u);
  EXPECT_EQ(m.activity_score, 0);
  EXPECT_EQ(m.keyboard_events_count, 2u);
}

TEST_F(TrackerFixture, RestartResetsClockAndCounters) {
  start(100);
  rt.advance(30s);
  feed({1, 2, 10});
  start(7);
  rt.advance(2s);
  auto m = metrics();
  EXPECT_EQ(m.elapsed_seconds, 9u);
  EXPECT_EQ(m.mouse_events_count, 0u);
  EXPECT_EQ(m.keyboard_events_count, 0u);
  EXPECT_EQ(state->interval_snapshot(), (IntervalCounts{0, 0}));
}

TEST_F(TrackerFixture, ElapsedAndTotalSaturate) {
  const auto max = std::numeric_limits<std::uint64_t>::max();
  start(max - 2);
  rt.advance(5s);
  EXPECT_EQ(metrics().elapsed_seconds, max);
  EXPECT_EQ(stop(), max);
  EXPECT_EQ(saturating_add(max, 1), max);
  EXPECT_EQ(saturating_add(2, 3), 5u);
}

TEST_F(TrackerFixture, IntervalSnapshots) {
  start(0);
  EXPECT_EQ(state->interval_snapshot(), (IntervalCounts{0, 0}));
  feed({1, 2, 25, 10, 10});
  EXPECT_EQ(state->interval_snapshot(), (IntervalCounts{3, 2}));
  EXPECT_EQ(state->interval_snapshot(), (IntervalCounts{0, 0}));  // nothing in between
  feed({10});
  EXPECT_EQ(state->interval_snapshot(), (IntervalCounts{0, 1}));
  // The counters themselves keep running totals.
  EXPECT_EQ(GLOBAL_MOUSE_CLICKS.load(), 3u);
  EXPECT_EQ(GLOBAL_KEYBOARD_PRESSES.load(), 3u);

  // A baseline above the counter never yields a negative (wrapped) difference.
  state->last_mouse_snapshot->store(50);
  feed({10});
  EXPECT_EQ(state->interval_snapshot(), (IntervalCounts{0, 1}));

  feed({1, 2});
  start(0);  // resets counters and baselines
  feed({25});
  EXPECT_EQ(state->interval_snapshot(), (IntervalCounts{1, 0}));
}

TEST(ActivityMetricsJson, KeysInFixedOrder) {
  ActivityMetrics m{true, 3605, 0, 12, 40, 44};
  EXPECT_EQ(to_json_text(m),
            R"({"is_tracking":true,"elapsed_seconds":3605,"idle_seconds":0,)"
            R"("mouse_events_count":12,"keyboard_events_count":40,"activity_score":44})");
}

TEST(AsyncMutex, WaitersGetThePermitInTurn) {
  VirtualRuntime rt;
  AsyncMutex mutex;
  std::vector<std::string> log;
  auto holder = [&](std::string name, std::chrono::seconds hold) -> asio::awaitable<void> {
    co_await mutex.lock();
    log.push_back(name + "@" + std::to_string(rt.now() / 1s));
    co_await rt.sleep(hold);
    mutex.unlock();
  };
  rt.spawn([&] { return holder("a", 3s); });
  rt.spawn([&] { return holder("b", 1s); });
  rt.spawn([&] { return holder("c", 1s); });
  rt.run_ready();
  EXPECT_EQ(log, (std::vector<std::string>{"a@0"}));
  EXPECT_FALSE(mutex.try_lock());
  rt.advance(10s);
  EXPECT_EQ(log, (std::vector<std::string>{"a@0", "b@3", "c@4"}));
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, ExcludesAcrossWorkerThreads) {
  AsyncMutex mutex;
  long counter = 0;  // deliberately not atomic: only the lock protects it
  std::atomic<int> finished{0};
  {
    shell::AsioRuntime runtime(4);
    for (int t = 0; t < 8; ++t) {
      runtime.spawn([&]() -> asio::awaitable<void> {
        for (int i = 0; i < 2000; ++i) {
          co_await mutex.lock();
          ++counter;
          mutex.unlock();
        }
        ++finished;
      });
    }
    // Leaving the block ends the runtime, so on a time-out the stuck tasks are dropped.
    ASSERT_TRUE(test_support::wait_until([&] { return finished.load() == 8; }, 30s,
                                         "all eight tasks to take the lock 2000 times"));
  }
  EXPECT_EQ(counter, 8 * 2000);
}

}  // namespace
}  // namespace pendula::tracker
