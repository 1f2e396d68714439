// The system-wide input tap on X11: XInput2 raw key and button events from every master
// device, selected on the root window of a connection that only this thread uses.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>

#include <array>
#include <atomic>
#include <bitset>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <thread>

#include "input_tap_internal.hpp"
#include "key_repeat.hpp"

namespace pendula::platform {
namespace linux_input {

std::uint32_t button_code(unsigned logical_button, bool press) {
  switch (logical_button) {
    case 0:  // a disabled button
    case 4:
    case 5:
    case 6:
    case 7:  // the wheel, in four directions
      return 0;
    case 1:
      return press ? kLeftDown : kLeftUp;
    case 3:
      return press ? kRightDown : kRightUp;
    default:
      return press ? kOtherDown : kOtherUp;
  }
}

namespace {

// The idle stand-in's cells (see input_tap.hpp). Written by the tap thread with relaxed
// stores, one per raw event: no lock, no allocation, nothing the counting rules see.
std::atomic<std::int64_t> g_last_input{0};
std::atomic<bool> g_listening{false};
std::atomic<bool> g_motion_wanted{false};
std::atomic<bool> g_motion_selected{false};

// The tap's wake-up descriptor: one eventfd for the process, in every tap's poll set and
// never closed, so a writer can never hit a descriptor number that was reused. -1 when
// the system could not make one (motion is then selected only by a tap that starts later).
int wake_fd() {
  static const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return fd;
}

constexpr std::int64_t kNanosPerMs = 1'000'000;
// How long a repeating hold may go unconfirmed before the server is asked whether the key is
// still down; guards against a release that never reached us.
constexpr std::int64_t kHoldCheckNanos = 1000 * kNanosPerMs;

std::int64_t monotonic_now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void fail(const char* reason) {
  std::fprintf(stderr, "%s\n[Crewloom OS Native Hook] %s\n", kTapFailedLine, reason);
  std::fflush(stderr);
}

class Tap {
 public:
  Tap(Display* dpy, InputEventSink sink) : dpy_(dpy), sink_(sink) {}

  bool init() {
    int event_base = 0;
    int error_base = 0;
    if (!XQueryExtension(dpy_, "XInputExtension", &xi_opcode_, &event_base, &error_base)) {
      fail("The X server has no XInput extension.");
      return false;
    }
    int major = 2;
    int minor = 2;
    if (XIQueryVersion(dpy_, &major, &minor) != Success || major < 2) {
      fail("The X server does not support XInput 2.");
      return false;
    }

    wake_fd_ = wake_fd();
    select_raw_events(g_motion_wanted.load());

    int xkb_major = XkbMajorVersion;
    int xkb_minor = XkbMinorVersion;
    int xkb_error = 0;
    has_xkb_ =
        XkbQueryExtension(dpy_, &xkb_opcode_, &xkb_event_base_, &xkb_error, &xkb_major, &xkb_minor);
    if (has_xkb_) {
      const unsigned long controls = XkbRepeatKeysMask | XkbPerKeyRepeatMask;
      XkbSelectEventDetails(dpy_, XkbUseCoreKbd, XkbControlsNotify, controls, controls);
      XkbSelectEventDetails(dpy_, XkbUseCoreKbd, XkbMapNotify, XkbModifierMapMask,
                            XkbModifierMapMask);
      XkbSelectEventDetails(dpy_, XkbUseCoreKbd, XkbNewKeyboardNotify, XkbNKN_KeycodesMask,
                            XkbNKN_KeycodesMask);
    }
    load_repeat_settings();
    load_modifier_keys();
    load_pointer_map();
    XSync(dpy_, False);
    return true;
  }

  // Returns when the connection to the server breaks.
  void run() {
    const int fd = ConnectionNumber(dpy_);
    g_last_input.store(monotonic_now(), std::memory_order_relaxed);
    g_listening.store(true);
    run_loop(fd);
    g_listening.store(false);
    g_motion_selected.store(false);
  }

 private:
  // Key and button events always (they are what the counting rules read); raw motion only
  // once the idle stand-in has asked for it.
  void select_raw_events(bool with_motion) {
    std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
    XISetMask(bits.data(), XI_RawKeyPress);
    XISetMask(bits.data(), XI_RawKeyRelease);
    XISetMask(bits.data(), XI_RawButtonPress);
    XISetMask(bits.data(), XI_RawButtonRelease);
    if (with_motion) XISetMask(bits.data(), XI_RawMotion);
    XIEventMask mask{};
    mask.deviceid = XIAllMasterDevices;
    mask.mask_len = static_cast<int>(bits.size());
    mask.mask = bits.data();
    XISelectEvents(dpy_, DefaultRootWindow(dpy_), &mask, 1);
    if (with_motion) {
      XSync(dpy_, False);
      motion_selected_ = true;
      g_motion_selected.store(true);
    }
  }

  void on_wake() {
    eventfd_t ignored = 0;
    (void)eventfd_read(wake_fd_, &ignored);
    if (g_motion_wanted.load() && !motion_selected_) select_raw_events(true);
  }

  void run_loop(int fd) {
    for (;;) {
      // Events first: a release already on the wire must end its hold before the clock
      // hands out another repeat.
      while (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        handle(ev);
      }
      emit_due_repeats();

      int timeout_ms = -1;
      if (const auto deadline = repeater_.next_deadline()) {
        const std::int64_t wait = *deadline - monotonic_now();
        timeout_ms = wait <= 0 ? 0 : static_cast<int>((wait + kNanosPerMs - 1) / kNanosPerMs);
      }
      pollfd pfds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      const int ready = poll(pfds, wake_fd_ >= 0 ? 2 : 1, timeout_ms);
      if (ready < 0 && errno != EINTR) return;
      if (ready > 0 && (pfds[0].revents & (POLLERR | POLLNVAL))) return;
      if (ready > 0 && wake_fd_ >= 0 && (pfds[1].revents & POLLIN)) on_wake();
      // POLLHUP with data left is drained by XPending; Xlib reports the broken connection.
    }
  }

  void emit(std::uint32_t code, std::uint64_t times = 1) {
    for (std::uint64_t i = 0; i < times; ++i) sink_(code);
  }

  void handle(XEvent& ev) {
    if (ev.type == GenericEvent && ev.xcookie.extension == xi_opcode_) {
      if (XGetEventData(dpy_, &ev.xcookie)) {
        const auto* raw = static_cast<const XIRawEvent*>(ev.xcookie.data);
        handle_raw(ev.xcookie.evtype, *raw);
        XFreeEventData(dpy_, &ev.xcookie);
      }
      return;
    }
    if (ev.type == MappingNotify) {
      XRefreshKeyboardMapping(&ev.xmapping);
      if (ev.xmapping.request == MappingModifier) load_modifier_keys();
      if (ev.xmapping.request == MappingPointer) load_pointer_map();
      return;
    }
    if (has_xkb_ && ev.type == xkb_event_base_) {
      const auto& xkb = reinterpret_cast<const XkbAnyEvent&>(ev);
      if (xkb.xkb_type == XkbControlsNotify || xkb.xkb_type == XkbNewKeyboardNotify) {
        load_repeat_settings();
      }
      if (xkb.xkb_type == XkbMapNotify || xkb.xkb_type == XkbNewKeyboardNotify) {
        load_modifier_keys();
      }
    }
  }

  void handle_raw(int evtype, const XIRawEvent& raw) {
    // Any raw event is input for the idle stand-in, wheel buttons and motion included.
    g_last_input.store(monotonic_now(), std::memory_order_relaxed);
    const auto server_ms = static_cast<std::uint32_t>(raw.time);
    switch (evtype) {
      case XI_RawKeyPress:
        key_press(static_cast<unsigned>(raw.detail), server_ms);
        break;
      case XI_RawKeyRelease:
        key_release(static_cast<unsigned>(raw.detail), server_ms);
        break;
      case XI_RawButtonPress:
      case XI_RawButtonRelease: {
        const std::uint32_t code =
            button_code(logical_button(raw.detail), evtype == XI_RawButtonPress);
        if (code != 0) emit(code);
        break;
      }
      default:
        break;
    }
  }

  void key_press(unsigned keycode, std::uint32_t server_ms) {
    if (keycode >= down_.size()) return;
    if (modifier_[keycode]) {
      // Modifiers only change flags; they neither count nor disturb a running repeat.
      if (!down_[keycode]) emit(kFlagsChanged);
      down_[keycode] = true;
      return;
    }
    if (down_[keycode]) {
      // A second press without a release: this server sends its repeats itself.
      if (repeater_.active() && repeater_.keycode() == keycode) repeater_.abandon();
      emit(kKeyDown);
      return;
    }
    down_[keycode] = true;
    if (key_repeats(keycode)) {
      emit(kKeyDown, repeater_.press(keycode, server_ms, monotonic_now()));
      last_hold_check_ = monotonic_now();
    }
    emit(kKeyDown);
  }

  void key_release(unsigned keycode, std::uint32_t server_ms) {
    if (keycode >= down_.size()) return;
    // Some clients (xdotool among them) release a key twice; only a change of state is an
    // event, as it would be for the user's own keyboard.
    const bool was_down = down_[keycode];
    down_[keycode] = false;
    if (modifier_[keycode]) {
      if (was_down) emit(kFlagsChanged);
      return;
    }
    emit(kKeyDown, repeater_.release(keycode, server_ms));
    if (was_down) emit(kKeyUp);
  }

  void emit_due_repeats() {
    if (!repeater_.active()) return;
    const std::int64_t now = monotonic_now();
    if (now - last_hold_check_ >= kHoldCheckNanos) {
      last_hold_check_ = now;
      if (!server_says_down(repeater_.keycode())) {
        down_[repeater_.keycode()] = false;
        repeater_.abandon();
        return;
      }
    }
    emit(kKeyDown, repeater_.due(now));
  }

  bool server_says_down(unsigned keycode) {
    char keys[32] = {};
    XQueryKeymap(dpy_, keys);
    return (static_cast<unsigned char>(keys[keycode / 8]) >> (keycode % 8)) & 1U;
  }

  bool key_repeats(unsigned keycode) const {
    if (!repeater_.settings().enabled) return false;
    return per_key_repeat_[keycode];
  }

  unsigned logical_button(int physical) const {
    if (physical >= 1 && physical <= pointer_map_len_) return pointer_map_[physical - 1];
    return physical < 0 ? 0U : static_cast<unsigned>(physical);
  }

  void load_repeat_settings() {
    RepeatSettings settings;
    per_key_repeat_.set();
    if (has_xkb_) {
      XkbDescPtr desc = XkbGetMap(dpy_, 0, XkbUseCoreKbd);
      if (desc != nullptr) {
        if (XkbGetControls(dpy_, XkbRepeatKeysMask | XkbPerKeyRepeatMask | XkbControlsEnabledMask,
                           desc) == Success &&
            desc->ctrls != nullptr) {
          settings.enabled = (desc->ctrls->enabled_ctrls & XkbRepeatKeysMask) != 0;
          settings.delay_ms = desc->ctrls->repeat_delay;
          settings.interval_ms = desc->ctrls->repeat_interval;
          for (unsigned k = 0; k < per_key_repeat_.size(); ++k) {
            per_key_repeat_[k] = (desc->ctrls->per_key_repeat[k / 8] >> (k % 8)) & 1U;
          }
        }
        XkbFreeKeyboard(desc, 0, True);
      }
    } else {
      XKeyboardState state{};
      XGetKeyboardControl(dpy_, &state);
      settings.enabled = state.global_auto_repeat == AutoRepeatModeOn;
      for (unsigned k = 0; k < per_key_repeat_.size(); ++k) {
        per_key_repeat_[k] =
            (static_cast<unsigned char>(state.auto_repeats[k / 8]) >> (k % 8)) & 1U;
      }
    }
    repeater_.set_settings(settings);
  }

  void load_modifier_keys() {
    modifier_.reset();
    XModifierKeymap* map = XGetModifierMapping(dpy_);
    if (map == nullptr) return;
    for (int i = 0; i < 8 * map->max_keypermod; ++i) {
      const unsigned keycode = map->modifiermap[i];
      if (keycode != 0 && keycode < modifier_.size()) modifier_[keycode] = true;
    }
    XFreeModifiermap(map);
  }

  void load_pointer_map() {
    pointer_map_len_ =
        XGetPointerMapping(dpy_, pointer_map_.data(), static_cast<int>(pointer_map_.size()));
  }

  Display* dpy_;
  InputEventSink sink_;
  int wake_fd_ = -1;
  bool motion_selected_ = false;
  int xi_opcode_ = 0;
  bool has_xkb_ = false;
  int xkb_opcode_ = 0;
  int xkb_event_base_ = 0;
  KeyRepeater repeater_;
  std::int64_t last_hold_check_ = 0;
  std::bitset<256> down_;
  std::bitset<256> modifier_;
  std::bitset<256> per_key_repeat_;
  std::array<unsigned char, 256> pointer_map_{};
  int pointer_map_len_ = 0;
};

}  // namespace

void run_input_tap(InputEventSink sink, const char* display_name) {
  Display* dpy = XOpenDisplay(display_name);
  if (dpy == nullptr) {
    fail("Cannot open the X display; input is not counted in this session.");
    return;
  }
  Tap tap(dpy, sink);
  if (!tap.init()) {
    XCloseDisplay(dpy);
    return;
  }
  std::fprintf(stdout, "%s\n", kTapReadyLine);
  std::fflush(stdout);
  tap.run();
  // The connection is gone; like the original tap, the thread simply ends.
}

}  // namespace linux_input

std::optional<std::int64_t> last_raw_input_instant() {
  if (!linux_input::g_listening.load()) return std::nullopt;
  return linux_input::g_last_input.load(std::memory_order_relaxed);
}

void watch_pointer_motion() {
  if (linux_input::g_motion_wanted.exchange(true)) return;
  const int fd = linux_input::wake_fd();
  if (fd >= 0) (void)eventfd_write(fd, 1);
}

bool pointer_motion_watched() {
  return linux_input::g_motion_selected.load();
}

void start_input_tap(InputEventSink sink) {
  // This thread and the GTK shell each hold an Xlib connection; Xlib must know it is shared
  // before either opens one, and that is now, while start-up is still single-threaded.
  XInitThreads();
  try {
    std::thread tap([sink] {
      pthread_setname_np(pthread_self(), "pendula-input");
      linux_input::run_input_tap(sink, nullptr);
    });
    tap.detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::exit(101);
  }
}

}  // namespace pendula::platform
