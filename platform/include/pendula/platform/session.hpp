#pragma once
// What the platform can measure in the user's session, per capability, and why: the
// report the window shows and the figures are marked by. The same on every platform;
// each one fills it in from its own session.

#include <string>

namespace pendula::platform {

enum class Coverage {
  measured,     // every application is seen
  partial,      // only some applications are seen (under Wayland: only the X11 ones)
  unavailable,  // nothing is measured in this session
};

struct CapabilityState {
  Coverage coverage = Coverage::unavailable;
  // One line: where the figures come from, or why they are partial or missing.
  std::string reason;
};

struct CapabilityReport {
  std::string session;  // the session the services were chosen for ("x11", "wlroots", ...)
  std::string desktop;  // the desktop's own name, as the session announces it; may be empty
  CapabilityState input_counts;
  CapabilityState idle_time;
  CapabilityState active_window;
  CapabilityState screenshots;
};

}  // namespace pendula::platform
