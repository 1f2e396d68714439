// Idle time on X11: the XScreenSaver extension's counter (the server's own count of time
// since the last key, button, motion or scroll), read over a connection of its own.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "idle_internal.hpp"
#include "pendula/platform/input_tap.hpp"

namespace pendula::platform::linux_idle {

namespace {

// A broken connection is fatal by default, twice over: Xlib calls the process-wide I/O
// error handler (the default one, and GDK's, end the process) and then the display's own
// exit handler (the default one calls exit). For the clock's connections both must return:
// the call in flight then fails, the connection is closed and a new one opened. The
// process-wide handler is shared, so ours answers only for the clock's displays and hands
// every other display to the handler that was there before it (GDK's, under the shell).
std::mutex g_ours_mutex;
std::vector<Display*> g_ours;
XIOErrorHandler g_previous = nullptr;

int on_io_error(Display* display) {
  XIOErrorHandler previous = nullptr;
  {
    std::lock_guard lock(g_ours_mutex);
    if (std::find(g_ours.begin(), g_ours.end(), display) != g_ours.end()) return 0;
    previous = g_previous;
  }
  return previous ? previous(display) : 0;
}

void on_io_error_exit(Display*, void* broken) {
  *static_cast<bool*>(broken) = true;
}

// Puts our handler in front again: a library that opened a display since (GDK does when
// the shell starts) installed its own over it. Cheap: two uncontended locks.
void claim_io_errors() {
  std::lock_guard lock(g_ours_mutex);
  XIOErrorHandler before = XSetIOErrorHandler(on_io_error);
  if (before != on_io_error) g_previous = before;
}

void register_display(Display* display) {
  std::lock_guard lock(g_ours_mutex);
  g_ours.push_back(display);
}

void unregister_display(Display* display) {
  std::lock_guard lock(g_ours_mutex);
  std::erase(g_ours, display);
}

std::int64_t monotonic_now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

ScreenSaverClock::ScreenSaverClock(Options options) : options_(std::move(options)) {}

ScreenSaverClock::~ScreenSaverClock() {
  std::lock_guard lock(mutex_);
  disconnect();
  if (info_) XFree(info_);
}

bool ScreenSaverClock::connect() {
  if (display_) return true;
  const auto now = std::chrono::steady_clock::now();
  if (attempted_ && now - last_attempt_ < options_.retry_after) return false;
  attempted_ = true;
  last_attempt_ = now;
  // Idempotent; the input tap calls it at start-up, and libX11 1.8 on its own.
  XInitThreads();
  Display* display =
      XOpenDisplay(options_.display_name.empty() ? nullptr : options_.display_name.c_str());
  if (!display) return false;
  broken_ = false;
  register_display(display);
  XSetIOErrorExitHandler(display, on_io_error_exit, &broken_);
  display_ = display;
  ++connections_;
  int event_base = 0;
  int error_base = 0;
  has_extension_ = !options_.pretend_no_extension &&
                   XScreenSaverQueryExtension(display, &event_base, &error_base);
  if (broken_) {
    disconnect();
    return false;
  }
  if (!info_) info_ = XScreenSaverAllocInfo();
  return true;
}

void ScreenSaverClock::disconnect() {
  if (!display_) return;
  XCloseDisplay(display_);  // skips the round trip on a broken connection
  unregister_display(display_);
  display_ = nullptr;
  has_extension_ = false;
}

std::optional<std::uint64_t> ScreenSaverClock::idle_ms() {
  std::lock_guard lock(mutex_);
  claim_io_errors();
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!connect()) return std::nullopt;
    if (!has_extension_ || !info_) return std::nullopt;
    auto* info = static_cast<XScreenSaverInfo*>(info_);
    const Status status = XScreenSaverQueryInfo(display_, DefaultRootWindow(display_), info);
    if (status != 0 && !broken_) return static_cast<std::uint64_t>(info->idle);
    // The connection broke under the call: a fresh one, once, straight away.
    disconnect();
    attempted_ = false;
  }
  return std::nullopt;
}

int ScreenSaverClock::connections_opened() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

_XDisplay* ScreenSaverClock::connection_for_test() {
  std::lock_guard lock(mutex_);
  return display_;
}

Fallback tap_fallback() {
  return Fallback{[] { return last_raw_input_instant(); }, [] { watch_pointer_motion(); },
                  monotonic_now};
}

Result<std::uint64_t> idle_seconds(ScreenSaverClock& clock, const Fallback& fallback) {
  if (const auto ms = clock.idle_ms()) return *ms / 1000;
  // No counter on this display: the tap's last raw event, motion included from now on.
  if (fallback.watch_motion) fallback.watch_motion();
  const auto last = fallback.last_input ? fallback.last_input() : std::nullopt;
  if (!last) return make_error(kIdleUnavailable);
  const std::int64_t now = fallback.now ? fallback.now() : monotonic_now();
  const std::int64_t away = std::max<std::int64_t>(0, now - *last);
  return static_cast<std::uint64_t>(away / 1'000'000'000);
}

}  // namespace pendula::platform::linux_idle

namespace pendula::platform {

Result<std::uint64_t> system_idle_seconds() {
  // Lives for the process: command threads may still ask while it exits.
  static auto* clock = new linux_idle::ScreenSaverClock(linux_idle::ScreenSaverClock::Options{});
  static const linux_idle::Fallback fallback = linux_idle::tap_fallback();
  return linux_idle::idle_seconds(*clock, fallback);
}

}  // namespace pendula::platform
