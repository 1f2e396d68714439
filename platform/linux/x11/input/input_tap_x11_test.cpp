// The tap against a real X server: xdotool generates the input (through XTEST, the path
// that produces raw events), and a recording sink collects the codes in order.
// gtest first: Xlib's macros (None, Bool) clash with its names.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
// clang-format on
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "input_tap_internal.hpp"
#include "key_repeat.hpp"
#include "pendula/platform/input_tap.hpp"
#ifdef PENDULA_WITH_TRACKER
#include "core/tracker/tracker.hpp"
#endif

namespace pendula::platform::linux_input {
namespace {

// A lock-free recording sink: the tap thread appends, the test reads.
constexpr std::size_t kCapacity = 1 << 16;
std::array<std::atomic<std::uint32_t>, kCapacity> g_codes;
std::atomic<std::size_t> g_count{0};
std::atomic<std::size_t> g_base{0};  // where the current scenario starts

void record(std::uint32_t code) {
  const std::size_t i = g_count.load(std::memory_order_relaxed);
  if (i < kCapacity) g_codes[i].store(code, std::memory_order_relaxed);
#ifdef PENDULA_WITH_TRACKER
  // The tracker's own counting rule sees every code too (it counts only while running).
  tracker::event_tap_callback(code);
#endif
  g_count.store(i + 1, std::memory_order_release);
}

std::vector<std::uint32_t> recorded() {
  const std::size_t n = std::min(g_count.load(std::memory_order_acquire), kCapacity);
  std::vector<std::uint32_t> out;
  for (std::size_t i = g_base.load(); i < n; ++i) out.push_back(g_codes[i].load());
  return out;
}

void start_scenario() {
  g_base.store(g_count.load(std::memory_order_acquire));
}

int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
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

std::vector<std::string> xdotool(const std::string& words) {
  std::vector<std::string> argv{"xdotool"};
  std::istringstream in(words);
  for (std::string w; in >> w;) argv.push_back(w);
  return argv;
}

// Waits (bounded) until `pred` holds over the recorded codes; input is processed in order,
// so once a marker's codes show up, everything sent before it has been seen.
template <class Pred>
bool wait_for(Pred pred) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < give_up) {
    if (pred(recorded())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// Sends the marker click and returns the codes recorded before it.
std::vector<std::uint32_t> codes_before_marker(unsigned marker_button) {
  const std::uint32_t down = button_code(marker_button, true);
  const std::uint32_t up = button_code(marker_button, false);
  EXPECT_EQ(run(xdotool("click " + std::to_string(marker_button))), 0);
  std::vector<std::uint32_t> seen;
  const bool ok = wait_for([&](const std::vector<std::uint32_t>& codes) {
    for (std::size_t i = 0; i + 1 < codes.size(); ++i) {
      if (codes[i] == down && codes[i + 1] == up) {
        seen.assign(codes.begin(), codes.begin() + static_cast<std::ptrdiff_t>(i));
        return true;
      }
    }
    return false;
  });
  EXPECT_TRUE(ok) << "the marker click never arrived";
  return seen;
}

class InputTapX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dpy_ = XOpenDisplay(nullptr);
    ASSERT_NE(dpy_, nullptr) << "run under scripts/with-display";
    // A full-screen window that is not managed keeps clicks away from the window
    // manager's root menus, which would otherwise grab the keyboard.
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    const int screen = DefaultScreen(dpy_);
    cover_ = XCreateWindow(dpy_, RootWindow(dpy_, screen), 0, 0,
                           static_cast<unsigned>(DisplayWidth(dpy_, screen)),
                           static_cast<unsigned>(DisplayHeight(dpy_, screen)), 0, CopyFromParent,
                           InputOutput, CopyFromParent, CWOverrideRedirect, &attrs);
    XMapRaised(dpy_, cover_);
    XSync(dpy_, False);
    original_ = repeat_settings();

    // The ready line goes to standard output once the tap listens.
    std::fflush(stdout);
    char path[] = "/tmp/pendula-tap-out-XXXXXX";
    const int capture = mkstemp(path);
    ASSERT_GE(capture, 0);
    unlink(path);
    const int saved = dup(STDOUT_FILENO);
    dup2(capture, STDOUT_FILENO);
    start_input_tap(&record);
    // Until the selection is in place clicks go unseen; keep clicking until one shows.
    bool primed = false;
    for (int attempt = 0; attempt < 200 && !primed; ++attempt) {
      run(xdotool("click 2"));
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
      while (!primed && std::chrono::steady_clock::now() < give_up) {
        for (auto c : recorded()) primed = primed || c == kOtherUp;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    ASSERT_TRUE(primed) << "the tap never reported an event";
    std::string out(4096, '\0');
    const ssize_t n = pread(capture, out.data(), out.size(), 0);
    close(capture);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    ready_output_ = out;
  }

  static void TearDownTestSuite() {
    if (dpy_ == nullptr) return;
    set_repeat(original_);
    XDestroyWindow(dpy_, cover_);
    XCloseDisplay(dpy_);
  }

  void SetUp() override {
    ASSERT_NE(dpy_, nullptr);
    start_scenario();
  }

  static RepeatSettings repeat_settings() {
    XkbDescPtr desc = XkbGetMap(dpy_, 0, XkbUseCoreKbd);
    RepeatSettings s;
    XkbGetControls(dpy_, XkbRepeatKeysMask | XkbControlsEnabledMask, desc);
    s.enabled = (desc->ctrls->enabled_ctrls & XkbRepeatKeysMask) != 0;
    s.delay_ms = desc->ctrls->repeat_delay;
    s.interval_ms = desc->ctrls->repeat_interval;
    XkbFreeKeyboard(desc, 0, True);
    return s;
  }

  static void set_repeat(const RepeatSettings& s) {
    XkbChangeEnabledControls(dpy_, XkbUseCoreKbd, XkbRepeatKeysMask,
                             s.enabled ? XkbRepeatKeysMask : 0);
    XkbSetAutoRepeatRate(dpy_, XkbUseCoreKbd, s.delay_ms, s.interval_ms);
    XSync(dpy_, False);
  }

  static Display* dpy_;
  static Window cover_;
  static RepeatSettings original_;
  static std::string ready_output_;
};

Display* InputTapX11::dpy_ = nullptr;
Window InputTapX11::cover_ = 0;
RepeatSettings InputTapX11::original_;
std::string InputTapX11::ready_output_;

TEST_F(InputTapX11, PrintsTheReadyLineOnStandardOutput) {
  EXPECT_NE(ready_output_.find(std::string(kTapReadyLine) + "\n"), std::string::npos)
      << ready_output_;
}

TEST_F(InputTapX11, InputProducesExactlyTheTrackerCodes) {
  struct Row {
    const char* input;
    std::vector<std::uint32_t> codes;
    unsigned marker;  // a button whose codes the row does not produce
  };
  const std::vector<Row> rows = {
      {"click 1", {kLeftDown, kLeftUp}, 2},
      {"click --repeat 3 --delay 5 1", {1, 2, 1, 2, 1, 2}, 2},
      {"click 3", {kRightDown, kRightUp}, 2},
      {"click 2", {kOtherDown, kOtherUp}, 1},
      {"click 8", {kOtherDown, kOtherUp}, 1},
      {"click 9", {kOtherDown, kOtherUp}, 1},
      {"click 4 click 5 click 6 click 7", {}, 2},
      {"mousemove 300 300 mousemove 900 700", {}, 2},
      {"mousemove 100 100 mousedown 1 mousemove 500 500 mouseup 1", {1, 2}, 2},
      {"key a", {kKeyDown, kKeyUp}, 2},
      {"key a key b key Return", {10, 11, 10, 11, 10, 11}, 2},
      // xdotool lets go of the modifier before the key (and releases it twice).
      {"key shift+a", {kFlagsChanged, kKeyDown, kFlagsChanged, kKeyUp}, 2},
      {"key Control_L", {kFlagsChanged, kFlagsChanged}, 2},
  };
  for (const auto& row : rows) {
    start_scenario();
    ASSERT_EQ(run(xdotool(row.input)), 0) << row.input;
    EXPECT_EQ(codes_before_marker(row.marker), row.codes) << row.input;
  }
}

// The raw events of one press and release of `keycode`, read on the test's own connection,
// give the hold as the server timed it.
class HoldClock {
 public:
  explicit HoldClock(Display* dpy) : dpy_(dpy) {
    int ev = 0;
    int err = 0;
    XQueryExtension(dpy_, "XInputExtension", &opcode_, &ev, &err);
    std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
    XISetMask(bits.data(), XI_RawKeyPress);
    XISetMask(bits.data(), XI_RawKeyRelease);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(bits.size()), bits.data()};
    XISelectEvents(dpy_, DefaultRootWindow(dpy_), &mask, 1);
    XSync(dpy_, True);
  }
  ~HoldClock() {
    std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(bits.size()), bits.data()};
    XISelectEvents(dpy_, DefaultRootWindow(dpy_), &mask, 1);
    XSync(dpy_, True);
  }

  // Milliseconds between the press and the release of `keycode`; -1 if not seen.
  long held_ms(int keycode) {
    long press = -1;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < give_up) {
      while (XPending(dpy_) > 0) {
        XEvent e;
        XNextEvent(dpy_, &e);
        if (e.type != GenericEvent || e.xcookie.extension != opcode_) continue;
        if (!XGetEventData(dpy_, &e.xcookie)) continue;
        const auto* raw = static_cast<const XIRawEvent*>(e.xcookie.data);
        const auto t = static_cast<std::uint32_t>(raw->time);
        const int type = e.xcookie.evtype;
        const int detail = raw->detail;
        XFreeEventData(dpy_, &e.xcookie);
        if (detail != keycode) continue;
        if (type == XI_RawKeyPress && press < 0) press = t;
        if (type == XI_RawKeyRelease && press >= 0)
          return static_cast<long>(t - static_cast<std::uint32_t>(press));
      }
      pollfd pfd{ConnectionNumber(dpy_), POLLIN, 0};
      poll(&pfd, 1, 20);
    }
    return -1;
  }

 private:
  Display* dpy_;
  int opcode_ = 0;
};

TEST_F(InputTapX11, HeldKeyRepeatsAtTheServersDelayAndRate) {
  struct Row {
    RepeatSettings settings;
    const char* hold;  // seconds between keydown and keyup
  };
  const std::vector<Row> rows = {
      {{true, 250, 50}, "0.6"},
      {{true, 400, 20}, "0.7"},
      {{true, 300, 100}, "0.15"},  // released before the first repeat
      {{false, 200, 30}, "0.5"},   // repeat switched off on the server
  };
  const int keycode = XKeysymToKeycode(dpy_, XK_a);
  for (const auto& row : rows) {
    set_repeat(row.settings);
    const RepeatSettings now = repeat_settings();
    ASSERT_EQ(now.delay_ms, row.settings.delay_ms);
    ASSERT_EQ(now.interval_ms, row.settings.interval_ms);
    ASSERT_EQ(now.enabled, row.settings.enabled);

    HoldClock clock(dpy_);
    start_scenario();
    ASSERT_EQ(run({"xdotool", "keydown", "a", "sleep", row.hold, "keyup", "a"}), 0);
    const long held = clock.held_ms(keycode);
    ASSERT_GT(held, 0);
    const std::vector<std::uint32_t> codes = codes_before_marker(2);

    long expected_repeats = 0;
    if (now.enabled && held > static_cast<long>(now.delay_ms)) {
      const long after = held - static_cast<long>(now.delay_ms);
      expected_repeats = (after + now.interval_ms - 1) / now.interval_ms;
    }
    ASSERT_GE(codes.size(), 2u);
    EXPECT_EQ(codes.back(), kKeyUp);
    long downs = 0;
    for (std::size_t i = 0; i + 1 < codes.size(); ++i) {
      EXPECT_EQ(codes[i], kKeyDown) << "at " << i;
      ++downs;
    }
    std::printf("held %ld ms (delay %u, interval %u, %s): %ld repeats, expected %ld\n", held,
                now.delay_ms, now.interval_ms, now.enabled ? "on" : "off", downs - 1,
                expected_repeats);
    EXPECT_NEAR(downs - 1, expected_repeats, 1)
        << "held " << held << " ms, delay " << now.delay_ms << ", interval " << now.interval_ms;
    if (!now.enabled) {
      EXPECT_EQ(downs, 1);
    }
  }
}

TEST_F(InputTapX11, RepeatsCountWhileTheKeyIsStillDown) {
  set_repeat({true, 100, 20});
  start_scenario();
  ASSERT_EQ(run({"xdotool", "keydown", "a"}), 0);
  const bool repeating = wait_for([](const std::vector<std::uint32_t>& codes) {
    return std::count(codes.begin(), codes.end(), kKeyDown) >= 4;
  });
  const std::vector<std::uint32_t> before_release = recorded();
  ASSERT_EQ(run({"xdotool", "keyup", "a"}), 0);
  EXPECT_TRUE(repeating) << "no repeats arrived while the key was held";
  EXPECT_EQ(std::count(before_release.begin(), before_release.end(), kKeyUp), 0);
  const std::vector<std::uint32_t> codes = codes_before_marker(2);
  ASSERT_FALSE(codes.empty());
  EXPECT_EQ(codes.back(), kKeyUp);
  set_repeat(original_);
}

#ifdef PENDULA_WITH_TRACKER
TEST_F(InputTapX11, TrackerCountsFollowTheInputAndStayZeroWhileStopped) {
  using tracker::GLOBAL_IS_RUNNING;
  using tracker::GLOBAL_KEYBOARD_PRESSES;
  using tracker::GLOBAL_MOUSE_CLICKS;
  GLOBAL_IS_RUNNING = false;
  GLOBAL_MOUSE_CLICKS = 0;
  GLOBAL_KEYBOARD_PRESSES = 0;

  start_scenario();
  ASSERT_EQ(run(xdotool("click 1 click 3 click 8 key a key shift+b")), 0);
  (void)codes_before_marker(2);
  EXPECT_EQ(GLOBAL_MOUSE_CLICKS.load(), 0u) << "counted while stopped";
  EXPECT_EQ(GLOBAL_KEYBOARD_PRESSES.load(), 0u) << "counted while stopped";

  GLOBAL_IS_RUNNING = true;
  struct Row {
    const char* input;
    unsigned marker;
    std::uint64_t mouse;  // including the marker click
    std::uint64_t keyboard;
  };
  const std::vector<Row> rows = {
      {"click 1", 2, 2 + 1, 0},
      {"click 3", 2, 0 + 1, 0},
      {"click 2", 1, 1 + 2, 0},
      {"click 9", 1, 1 + 2, 0},
      {"click 4 click 5 click 6 click 7", 2, 0 + 1, 0},
      {"key a key b", 2, 0 + 1, 2},
      {"key shift+c key Control_L", 2, 0 + 1, 1},
  };
  for (const auto& row : rows) {
    const std::uint64_t mouse0 = GLOBAL_MOUSE_CLICKS.load();
    const std::uint64_t keys0 = GLOBAL_KEYBOARD_PRESSES.load();
    start_scenario();
    ASSERT_EQ(run(xdotool(row.input)), 0) << row.input;
    (void)codes_before_marker(row.marker);
    EXPECT_EQ(GLOBAL_MOUSE_CLICKS.load() - mouse0, row.mouse) << row.input;
    EXPECT_EQ(GLOBAL_KEYBOARD_PRESSES.load() - keys0, row.keyboard) << row.input;
  }

  // A held key counts its press and every repeat.
  set_repeat({true, 200, 40});
  const int keycode = XKeysymToKeycode(dpy_, XK_a);
  HoldClock clock(dpy_);
  const std::uint64_t keys0 = GLOBAL_KEYBOARD_PRESSES.load();
  start_scenario();
  ASSERT_EQ(run({"xdotool", "keydown", "a", "sleep", "0.5", "keyup", "a"}), 0);
  const long held = clock.held_ms(keycode);
  (void)codes_before_marker(2);
  ASSERT_GT(held, 200);
  const long repeats = (held - 200 + 39) / 40;
  EXPECT_NEAR(static_cast<long>(GLOBAL_KEYBOARD_PRESSES.load() - keys0), 1 + repeats, 1)
      << "held " << held << " ms";
  GLOBAL_IS_RUNNING = false;
  set_repeat(original_);
}
#endif

// Last of the suite: watching motion is for the life of the process. The stand-in for the
// idle counter must not change a single code the counting rules see.
TEST_F(InputTapX11, WatchingMotionMovesTheLastInputInstantAndChangesNoCode) {
  const auto instant_after = [](const std::vector<std::string>& input) {
    const auto before = last_raw_input_instant();
    EXPECT_TRUE(before.has_value()) << "the tap is listening";
    EXPECT_EQ(run(input), 0);
    std::optional<std::int64_t> now;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < give_up) {
      now = last_raw_input_instant();
      if (now && before && *now > *before) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  };
  // Keys and buttons, the wheel's included, move it from the start.
  EXPECT_TRUE(instant_after(xdotool("click 4")));
  EXPECT_TRUE(instant_after(xdotool("key a")));
  EXPECT_FALSE(pointer_motion_watched());

  watch_pointer_motion();
  watch_pointer_motion();  // a second request changes nothing
  ASSERT_TRUE(wait_for([](const std::vector<std::uint32_t>&) { return pointer_motion_watched(); }))
      << "the tap never selected raw motion";
  // Relative motion is raw motion (a mouse's kind); XTEST's absolute motion makes none.
  EXPECT_TRUE(instant_after(xdotool("mousemove_relative 25 10")));

  const std::vector<std::pair<const char*, std::vector<std::uint32_t>>> rows = {
      {"mousemove_relative 30 30 mousemove_relative -- -30 -30", {}},
      {"mousemove 300 300 mousemove 900 700", {}},
      {"mousedown 1 mousemove_relative 40 40 mouseup 1", {kLeftDown, kLeftUp}},
      {"click 3", {kRightDown, kRightUp}},
      {"click 4 click 5", {}},
      {"key a", {kKeyDown, kKeyUp}},
  };
  for (const auto& [input, codes] : rows) {
    start_scenario();
    ASSERT_EQ(run(xdotool(input)), 0) << input;
    EXPECT_EQ(codes_before_marker(2), codes) << input;
  }
}

TEST(InputTapStartup, MissingDisplayPrintsTheErrorLineAndEnds) {
  struct Row {
    const char* what;
    const char* display;  // nullptr: from the environment
    bool unset_env;
  };
  const std::vector<Row> rows = {
      {"no DISPLAY in the environment", nullptr, true},
      {"a display nobody serves", ":4917", false},
  };
  for (const auto& row : rows) {
    std::string saved_display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    if (row.unset_env) unsetenv("DISPLAY");
    std::fflush(stderr);
    char path[] = "/tmp/pendula-tap-err-XXXXXX";
    const int capture = mkstemp(path);
    ASSERT_GE(capture, 0);
    unlink(path);
    const int saved = dup(STDERR_FILENO);
    dup2(capture, STDERR_FILENO);
    start_scenario();
    run_input_tap(&record, row.display);  // returns: the thread would end here
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    if (!saved_display.empty()) setenv("DISPLAY", saved_display.c_str(), 1);

    std::string err(4096, '\0');
    const ssize_t n = pread(capture, err.data(), err.size(), 0);
    close(capture);
    err.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    EXPECT_EQ(err.substr(0, err.find('\n')), kTapFailedLine) << row.what << ": " << err;
    EXPECT_TRUE(recorded().empty()) << row.what;
  }
}

}  // namespace
}  // namespace pendula::platform::linux_input
