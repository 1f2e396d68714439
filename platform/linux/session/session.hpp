#pragma once
// Which services a Linux session gets: the session's kind from its environment, and
// from what the session offers, the capability report.

#include <optional>
#include <string>

#include "pendula/platform/session.hpp"

namespace pendula::platform::linux_session {

enum class SessionKind {
  x11,      // an X server: the X11 services, as always
  wlroots,  // sway and the other compositors that speak the wlr protocols
  gnome,    // GNOME Shell (mutter)
  kde,      // KDE Plasma (KWin)
  wayland,  // another Wayland compositor: whatever of the above it offers
};

// "x11", "wlroots", "gnome", "kde", "wayland".
const char* session_name(SessionKind kind);
std::optional<SessionKind> session_from_name(const std::string& name);

// Names a session kind and overrides the detection (tests, and users whose session is
// not recognised).
inline constexpr const char* kSessionVariable = "PENDULA_SESSION";

// The environment the choice is made from; an unset variable is empty.
struct SessionEnvironment {
  std::string session_override;  // PENDULA_SESSION
  std::string wayland_display;   // WAYLAND_DISPLAY
  std::string x_display;         // DISPLAY
  std::string current_desktop;   // XDG_CURRENT_DESKTOP (colon-separated names)
  std::string session_type;      // XDG_SESSION_TYPE
  static SessionEnvironment from_process();
};

struct SessionChoice {
  SessionKind kind = SessionKind::x11;
  std::string desktop;  // the first name of XDG_CURRENT_DESKTOP
  // Set when PENDULA_SESSION names no session kind (it is then ignored).
  std::string warning;
};

// Under an X server the X11 services, as always; in a Wayland session (WAYLAND_DISPLAY
// set, or XDG_SESSION_TYPE=wayland) the desktop decides: GNOME, KDE, a wlroots
// compositor by its name (sway, Hyprland, river, Wayfire, labwc, ...), else "wayland".
SessionChoice choose_session(const SessionEnvironment& environment);

// What the session offers, found out by the entry point before the report is made.
struct SessionOffers {
  bool x_display = false;  // an X server (XWayland under Wayland) answers on DISPLAY
  // The compositor's protocols (wlroots and other Wayland compositors).
  bool compositor_connected = false;
  std::string compositor_error;
  bool screencopy = false;
  bool foreign_toplevel = false;
  std::string idle_protocol;  // "ext-idle-notify-v1", "org_kde_kwin_idle" or empty
  // The desktop's idle interface on the session bus (GNOME, KDE): its name, or empty
  // with why not.
  std::string desktop_idle;
  std::string desktop_idle_error;
  // libinput on the seat's devices: whether this user may read them, and the line that
  // says so.
  bool input_devices_readable = false;
  std::string input_devices_reason;
};

// The report for a session kind and what it offers. Pure: no probing here.
CapabilityReport decide_capabilities(const SessionChoice& choice, const SessionOffers& offers);

// The lines printed on standard error at start-up: the session, then one per capability.
std::string describe_report(const CapabilityReport& report);

}  // namespace pendula::platform::linux_session
