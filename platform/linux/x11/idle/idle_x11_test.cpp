// Idle time against a real X server: xdotool's input goes through XTEST, which resets the
// server's XScreenSaver counter as the user's own devices would. Every wait polls with a
// deadline; no test sleeps and then asserts a time.
// gtest first: Xlib's macros (None, Bool) clash with its names.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
// clang-format on
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "idle_internal.hpp"
#include "pendula/platform/input_tap.hpp"

namespace pendula::platform::linux_idle {
namespace {

using namespace std::chrono_literals;
using Reading = std::function<Result<std::uint64_t>()>;

int run(const std::string& words) {
  std::vector<std::string> argv{"xdotool"};
  std::istringstream in(words);
  for (std::string w; in >> w;) argv.push_back(w);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

template <class Pred>
bool poll_until(Pred pred, std::chrono::seconds deadline = 30s) {
  const auto give_up = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < give_up) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// Pointer positions that always differ from the last one, so every mousemove moves.
std::string next_move() {
  static int n = 0;
  ++n;
  return "mousemove " + std::to_string(200 + 37 * (n % 20)) + " " +
         std::to_string(150 + 23 * n % 400);
}

// With no input the figure climbs to 2 s or more; after `input` it falls below that again.
::testing::AssertionResult input_resets(const Reading& read, const std::string& input) {
  std::uint64_t before = 0;
  std::string last_error;
  const bool grew = poll_until([&] {
    auto idle = read();
    if (!idle.ok()) {
      last_error = idle.error();
      return false;
    }
    before = *idle;
    return before >= 2;
  });
  if (!grew) {
    return ::testing::AssertionFailure()
           << "the idle seconds never reached 2 before `" << input << "` (last " << before
           << (last_error.empty() ? "" : ", error: " + last_error) << ")";
  }
  if (run(input) != 0) return ::testing::AssertionFailure() << "xdotool " << input << " failed";
  std::uint64_t after = before;
  const bool dropped = poll_until([&] {
    auto idle = read();
    if (idle.ok()) after = *idle;
    return idle.ok() && after < before;
  });
  if (!dropped) {
    return ::testing::AssertionFailure() << "`" << input << "` did not reset the idle seconds ("
                                         << before << " then " << after << ")";
  }
  return ::testing::AssertionSuccess();
}

// The counter alone: a stand-in that never answers, so a missing counter shows as an error.
Fallback no_fallback() {
  return Fallback{[] { return std::optional<std::int64_t>(); }, [] {}, nullptr};
}

class IdleX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dpy_ = XOpenDisplay(nullptr);
    ASSERT_NE(dpy_, nullptr) << "run under scripts/with-display";
  }
  static void TearDownTestSuite() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  void SetUp() override { ASSERT_NE(dpy_, nullptr); }
  static Display* dpy_;
};
Display* IdleX11::dpy_ = nullptr;

TEST_F(IdleX11, TheServersCounterFollowsMotionScrollAndKeys) {
  ScreenSaverClock clock({});
  const auto fallback = no_fallback();
  const Reading read = [&] { return idle_seconds(clock, fallback); };
  ASSERT_TRUE(read().ok()) << read().error();
  EXPECT_TRUE(input_resets(read, next_move())) << "pointer motion alone, no click";
  EXPECT_TRUE(input_resets(read, "click 4")) << "a wheel step";
  EXPECT_TRUE(input_resets(read, "click 5")) << "a wheel step the other way";
  EXPECT_TRUE(input_resets(read, "key shift")) << "a modifier key alone";
  EXPECT_EQ(clock.connections_opened(), 1) << "one connection for every reading";
}

TEST_F(IdleX11, OneConnectionServesManyThreads) {
  ScreenSaverClock clock({});
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 250; ++i) failures += clock.idle_ms().has_value() ? 0 : 1;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(clock.connections_opened(), 1);
}

TEST_F(IdleX11, ABrokenConnectionIsReplacedOnTheNextCall) {
  ScreenSaverClock clock({});
  ASSERT_TRUE(clock.idle_ms().has_value());
  // The server drops the clock's connection: kill the client that owns a resource on it.
  Display* own = clock.connection_for_test();
  ASSERT_NE(own, nullptr);
  const Pixmap marker = XCreatePixmap(own, DefaultRootWindow(own), 1, 1, 1);
  XSync(own, False);
  XKillClient(dpy_, marker);
  XSync(dpy_, False);

  // Still alive (the default handlers would have ended the process), and answering.
  const auto idle = clock.idle_ms();
  ASSERT_TRUE(idle.has_value()) << "no answer after the connection broke";
  EXPECT_EQ(clock.connections_opened(), 2);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(clock.idle_ms().has_value());
  EXPECT_EQ(clock.connections_opened(), 2);
}

TEST_F(IdleX11, WithoutTheExtensionOrATapTheAnswerIsTheUnavailableError) {
  ScreenSaverClock::Options options;
  options.pretend_no_extension = true;
  ScreenSaverClock clock(options);
  auto idle = idle_seconds(clock, no_fallback());
  ASSERT_FALSE(idle.ok());
  EXPECT_EQ(idle.error(), kIdleUnavailable);
  EXPECT_EQ(clock.connections_opened(), 1);
}

void ignore_codes(std::uint32_t) {}

// Runs last: it starts the process's input tap, which then lives until the process ends.
TEST_F(IdleX11, WithoutTheExtensionTheTapsRawEventsStandIn) {
  EXPECT_FALSE(last_raw_input_instant().has_value()) << "no tap is listening yet";
  start_input_tap(&ignore_codes);
  ASSERT_TRUE(poll_until([] { return last_raw_input_instant().has_value(); }))
      << "the input tap never started listening";

  ScreenSaverClock::Options options;
  options.pretend_no_extension = true;
  ScreenSaverClock clock(options);
  const auto fallback = tap_fallback();
  const Reading read = [&] { return idle_seconds(clock, fallback); };
  ASSERT_TRUE(read().ok()) << read().error();
  // The first answer from the stand-in asks the tap to watch motion as well.
  ASSERT_TRUE(poll_until([] { return pointer_motion_watched(); }))
      << "the tap never selected raw motion";

  // Relative motion, as a mouse or touchpad sends it. (XTEST's absolute motion, which
  // `xdotool mousemove` sends, produces no raw event at all; the server's counter sees it.)
  EXPECT_TRUE(input_resets(read, "mousemove_relative 40 25")) << "pointer motion alone, no click";
  EXPECT_TRUE(input_resets(read, "mousemove_relative -- -40 -25")) << "motion the other way";
  EXPECT_TRUE(input_resets(read, "click 4")) << "a wheel step";
  EXPECT_TRUE(input_resets(read, "key a")) << "a key";
  EXPECT_TRUE(input_resets(read, "click 3")) << "a button the counting rules ignore";
}

}  // namespace
}  // namespace pendula::platform::linux_idle
