#pragma once
// The parts of system_idle_seconds, callable with seams: the server's counter over a
// connection of its own, and the choice between it and the input tap's stand-in.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "pendula/platform/idle.hpp"

// Xlib's display type, without Xlib's macros.
struct _XDisplay;

namespace pendula::platform::linux_idle {

// The XScreenSaver extension's idle counter over one persistent display connection.
// Thread-safe: every call holds the clock's lock for its one round trip.
class ScreenSaverClock {
 public:
  struct Options {
    std::string display_name;  // empty: $DISPLAY
    // The seam for the fallback path: behave as if the server had no such extension.
    bool pretend_no_extension = false;
    // After a failed attempt to connect, the next is made no sooner than this, so that
    // a caller polling without a display does not try (and maybe wait for) a connection
    // on every call.
    std::chrono::milliseconds retry_after{2000};
  };

  explicit ScreenSaverClock(Options options);
  ~ScreenSaverClock();
  ScreenSaverClock(const ScreenSaverClock&) = delete;
  ScreenSaverClock& operator=(const ScreenSaverClock&) = delete;

  // Milliseconds since the last input as the server counts it; nullopt when there is no
  // display to ask or it has no XScreenSaver extension. A connection found broken is
  // closed and, once, opened again at once.
  std::optional<std::uint64_t> idle_ms();

  // For tests: how many connections were opened so far, and the current one (or null).
  int connections_opened() const;
  _XDisplay* connection_for_test();

 private:
  bool connect();  // with mutex_ held
  void disconnect();

  const Options options_;
  mutable std::mutex mutex_;
  _XDisplay* display_ = nullptr;
  void* info_ = nullptr;  // an XScreenSaverInfo, allocated by libXss
  bool has_extension_ = false;
  bool attempted_ = false;
  std::chrono::steady_clock::time_point last_attempt_{};
  int connections_ = 0;
  // Set by Xlib's per-display exit handler when the connection breaks.
  bool broken_ = false;
};

// Where the stand-in's figures come from; the defaults are the input tap's.
struct Fallback {
  std::function<std::optional<std::int64_t>()> last_input;  // CLOCK_MONOTONIC ns
  std::function<void()> watch_motion;
  std::function<std::int64_t()> now;  // CLOCK_MONOTONIC ns
};
Fallback tap_fallback();

// The server's counter when it answers, else whole seconds since the tap's last raw
// event (asking it to watch motion from now on), else kIdleUnavailable.
Result<std::uint64_t> idle_seconds(ScreenSaverClock& clock, const Fallback& fallback);

}  // namespace pendula::platform::linux_idle
