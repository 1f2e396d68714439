// The choice between the server's counter and the tap's stand-in, where there is no
// display at all: every figure comes from the seams.
#include <gtest/gtest.h>

#include <cstdlib>

#include "idle_internal.hpp"

namespace pendula::platform::linux_idle {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

// A display name no server answers to: the connection fails at once, as with none.
ScreenSaverClock::Options nowhere() {
  ScreenSaverClock::Options options;
  options.display_name = ":31999";
  return options;
}

struct FakeTap {
  std::optional<std::int64_t> last;
  std::int64_t now = 0;
  int watch_requests = 0;
  Fallback fallback() {
    return Fallback{[this] { return last; }, [this] { ++watch_requests; }, [this] { return now; }};
  }
};

TEST(IdleWithoutADisplay, WithoutATapTooTheAnswerIsTheUnavailableError) {
  ScreenSaverClock clock(nowhere());
  FakeTap tap;
  auto idle = idle_seconds(clock, tap.fallback());
  ASSERT_FALSE(idle.ok());
  EXPECT_EQ(idle.error(), "idle time is not available on this display");
  EXPECT_EQ(idle.error(), kIdleUnavailable);
  EXPECT_EQ(clock.connections_opened(), 0);
}

TEST(IdleWithoutADisplay, TheTapsLastRawEventGivesWholeSeconds) {
  ScreenSaverClock clock(nowhere());
  FakeTap tap;
  tap.last = 100 * kSecond;
  const struct {
    std::int64_t now;
    std::uint64_t seconds;
  } rows[] = {
      {100 * kSecond, 0}, {100 * kSecond + kSecond - 1, 0},
      {101 * kSecond, 1}, {400 * kSecond + kSecond / 2, 300},
      {99 * kSecond, 0},  // an instant after "now" (another thread's clock read): not negative
  };
  for (const auto& row : rows) {
    tap.now = row.now;
    auto idle = idle_seconds(clock, tap.fallback());
    ASSERT_TRUE(idle.ok()) << idle.error();
    EXPECT_EQ(*idle, row.seconds) << row.now;
  }
  // Each answer from the stand-in makes sure the tap watches motion too.
  EXPECT_EQ(tap.watch_requests, 5);
}

TEST(IdleWithoutADisplay, AFailedConnectionIsNotRetriedOnEveryCall) {
  auto options = nowhere();
  options.retry_after = std::chrono::hours(1);
  ScreenSaverClock clock(options);
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(clock.idle_ms().has_value());
  EXPECT_EQ(clock.connections_opened(), 0);
  EXPECT_EQ(clock.connection_for_test(), nullptr);
}

TEST(IdleWithoutADisplay, AnUnsetDisplayIsNoDisplay) {
  const char* saved = std::getenv("DISPLAY");
  const std::string keep = saved ? saved : "";
  unsetenv("DISPLAY");
  ScreenSaverClock clock({});
  FakeTap tap;
  auto idle = idle_seconds(clock, tap.fallback());
  if (saved) setenv("DISPLAY", keep.c_str(), 1);
  ASSERT_FALSE(idle.ok());
  EXPECT_EQ(idle.error(), kIdleUnavailable);
}

}  // namespace
}  // namespace pendula::platform::linux_idle
