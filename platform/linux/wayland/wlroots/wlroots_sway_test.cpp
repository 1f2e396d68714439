// The wlroots client against a real headless sway (scripts/with-sway): foot windows as
// the native clients, input through sway's own seat commands.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pendula/platform/wayland/wlroots.hpp"

extern char** environ;

namespace pendula::platform::wayland {
namespace {

using namespace std::chrono_literals;

// Polls `check` until it holds; fails the test with `what` after `limit`.
bool eventually(const std::function<bool()>& check, const std::string& what,
                std::chrono::milliseconds limit = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (check()) return true;
    std::this_thread::sleep_for(50ms);
  }
  ADD_FAILURE() << "timed out waiting for " << what;
  return false;
}

// A child process, ended (with its whole group) when the object goes.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    // Their chatter would bury the test's own output.
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, args[0], &files, &attributes, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
  }
  ~Child() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

std::unique_ptr<Child> open_foot(const std::string& title) {
  return std::make_unique<Child>(std::vector<std::string>{"foot", "-T", title, "sleep", "600"});
}

bool swaymsg(const std::string& command) {
  // One shell word: swaymsg takes the criteria's quotes as they are.
  return std::system(("swaymsg -q -- '" + command + "' >/dev/null 2>&1").c_str()) == 0;
}

class SwaySession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("WAYLAND_DISPLAY") || !std::getenv("SWAYSOCK")) {
      GTEST_SKIP() << "needs the headless sway session of scripts/with-sway";
    }
  }
  WlrootsClient client;
};

TEST_F(SwaySession, SwayOffersTheProtocolsTheWlrootsPathsUse) {
  auto globals = client.globals();
  ASSERT_TRUE(globals) << globals.error();
  EXPECT_TRUE(globals->screencopy);
  EXPECT_TRUE(globals->foreign_toplevel);
  EXPECT_TRUE(globals->ext_idle_notify || globals->kde_idle);
  EXPECT_TRUE(globals->seat);
  EXPECT_TRUE(globals->shm);
  EXPECT_EQ(globals->outputs, 1u);
}

TEST_F(SwaySession, TheActiveWindowIsTheFocusedNativeWindowAndFollowsFocus) {
  auto first = open_foot("Pendula first window");
  ASSERT_TRUE(first->started());
  std::string last;
  auto front_is = [&](const std::string& title) {
    auto front = client.front_window();
    last = front ? front->app_name + " / " + front->title : "error: " + front.error();
    return front && front->app_name == "foot" && front->title == title;
  };
  ASSERT_TRUE(eventually([&] { return front_is("Pendula first window"); }, "the first foot window"))
      << last;

  auto second = open_foot("Pendula second window");
  ASSERT_TRUE(eventually([&] { return front_is("Pendula second window"); }, "the second window"))
      << last;
  ASSERT_TRUE(swaymsg("[title=\"Pendula first window\"] focus"));
  EXPECT_TRUE(eventually([&] { return front_is("Pendula first window"); }, "focus back on the first"))
      << last;

  first->stop();
  second->stop();
  EXPECT_TRUE(eventually(
      [&] {
        auto front = client.front_window();
        last = front ? front->title : front.error();
        return !front && front.error() == "no window is active";
      },
      "no active window once both are closed"))
      << last;
}

TEST_F(SwaySession, AScreenshotHasTheOutputsSizeAndShowsTheNativeWindowsPixels) {
  // foot's background is #ff8000 in the session's settings (red and blue differ, so a
  // swapped byte order shows); the only window fills the output.
  auto foot = open_foot("Pendula capture window");
  ASSERT_TRUE(foot->started());
  std::string seen;
  const bool shown = eventually(
      [&] {
        auto grabbed = client.grab_output([&](const ScreenView& v) -> Result<void> {
          seen = std::to_string(v.width) + "x" + std::to_string(v.height);
          if (v.width != 1920 || v.height != 1080 || v.stride < v.width * 4u) {
            return make_error("unexpected frame " + seen);
          }
          // Every pixel of a band through the middle of the output.
          for (std::uint32_t y = 500; y < 580; ++y) {
            const std::uint8_t* row = v.data + y * v.stride;
            for (std::uint32_t x = 100; x < 1820; ++x) {
              const std::uint8_t* p = row + x * 4;
              const std::uint8_t r = v.bgrx ? p[2] : p[0];
              const std::uint8_t g = p[1];
              const std::uint8_t b = v.bgrx ? p[0] : p[2];
              if (r != 0xff || g != 0x80 || b != 0x00) {
                return make_error("pixel " + std::to_string(x) + "," + std::to_string(y) +
                                  " is " + std::to_string(r) + "," + std::to_string(g) + "," +
                                  std::to_string(b));
              }
            }
          }
          return {};
        });
        if (!grabbed) seen += " " + grabbed.error();
        return grabbed.ok();
      },
      "foot's background in the capture");
  EXPECT_TRUE(shown) << seen;
}

TEST_F(SwaySession, IdleTimeGrowsWithoutInputAndStartsAgainOnInput) {
  std::uint64_t idle = 0;
  std::string last;
  auto read = [&] {
    auto seconds = client.idle_seconds();
    last = seconds ? std::to_string(*seconds) : seconds.error();
    if (seconds) idle = *seconds;
    return seconds.ok();
  };
  ASSERT_TRUE(read()) << last;
  ASSERT_TRUE(eventually([&] { return read() && idle >= 3; }, "3 idle seconds")) << last;
  // Moving the pointer through the seat is input as the compositor counts it. swaymsg
  // returns once sway has handled the move, and the read's round trip takes in what sway
  // sent before: a read right after the input is 0 unless a whole threshold went by in
  // between on a busy machine, when the next move tries again.
  EXPECT_TRUE(eventually(
      [&] {
        if (!swaymsg("seat - cursor move 10 10")) return false;
        return read() && idle == 0;
      },
      "idle time back at 0 after input"))
      << last;
}

TEST(WlrootsClientWithoutCompositor, ANamedSocketWithNoCompositorIsAnErrorAtOnce) {
  WlrootsClient client("pendula-no-such-compositor");
  auto front = client.front_window();
  ASSERT_FALSE(front);
  EXPECT_NE(front.error().find("cannot connect to the Wayland compositor (pendula-no-such-compositor)"),
            std::string::npos)
      << front.error();
  EXPECT_FALSE(client.idle_seconds());
  EXPECT_FALSE(client.grab_output([](const ScreenView&) -> Result<void> { return {}; }));
}

TEST_F(SwaySession, ACompositorThatGoesAwayIsAnErrorNotAHang) {
  // A second sway of this test's own, ended while the client is connected.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(runtime && config_home);
  std::set<std::string> before;
  for (const auto& e : std::filesystem::directory_iterator(runtime)) before.insert(e.path().filename());
  auto sway = std::make_unique<Child>(std::vector<std::string>{
      "sway", "--config", std::string(config_home) + "/sway/config"});
  ASSERT_TRUE(sway->started());
  std::string socket;
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& e : std::filesystem::directory_iterator(runtime)) {
          const std::string name = e.path().filename();
          if (name.rfind("wayland-", 0) == 0 && name.find('.') == std::string::npos &&
              !before.count(name) && e.is_socket()) {
            socket = name;
            return true;
          }
        }
        return false;
      },
      "the second sway's socket"));
  WlrootsClient second(socket);
  ASSERT_TRUE(eventually([&] { return second.globals().ok(); }, "a connection to the second sway"));
  sway->stop();
  std::string last;
  EXPECT_TRUE(eventually(
      [&] {
        auto front = second.front_window();
        last = front ? "answered" : front.error();
        return !front;
      },
      "an error once the compositor is gone"))
      << last;
  EXPECT_FALSE(second.idle_seconds());
  EXPECT_FALSE(second.grab_output([](const ScreenView&) -> Result<void> { return {}; }));
}

}  // namespace
}  // namespace pendula::platform::wayland
