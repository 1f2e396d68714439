#include "platform/linux/session/session.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace pendula::platform::linux_session {
namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The desktops built on wlroots (or speaking its protocols) that name themselves in
// XDG_CURRENT_DESKTOP.
constexpr std::array<const char*, 8> kWlrootsDesktops = {
    "sway", "wlroots", "hyprland", "river", "wayfire", "labwc", "niri", "dwl"};

const char* coverage_word(Coverage c) {
  switch (c) {
    case Coverage::measured: return "measured";
    case Coverage::partial: return "partly measured";
    case Coverage::unavailable: return "not measured";
  }
  return "";
}

CapabilityState state(Coverage coverage, std::string reason) {
  return CapabilityState{coverage, std::move(reason)};
}

}  // namespace

const char* session_name(SessionKind kind) {
  switch (kind) {
    case SessionKind::x11: return "x11";
    case SessionKind::wlroots: return "wlroots";
    case SessionKind::gnome: return "gnome";
    case SessionKind::kde: return "kde";
    case SessionKind::wayland: return "wayland";
  }
  return "";
}

std::optional<SessionKind> session_from_name(const std::string& name) {
  for (auto kind : {SessionKind::x11, SessionKind::wlroots, SessionKind::gnome, SessionKind::kde,
                    SessionKind::wayland}) {
    if (lower(name) == session_name(kind)) return kind;
  }
  return std::nullopt;
}

SessionEnvironment SessionEnvironment::from_process() {
  return SessionEnvironment{variable(kSessionVariable), variable("WAYLAND_DISPLAY"),
                            variable("DISPLAY"), variable("XDG_CURRENT_DESKTOP"),
                            variable("XDG_SESSION_TYPE")};
}

SessionChoice choose_session(const SessionEnvironment& env) {
  SessionChoice choice;
  std::vector<std::string> desktops;
  std::stringstream names(env.current_desktop);
  for (std::string name; std::getline(names, name, ':');) {
    if (!name.empty()) desktops.push_back(lower(name));
  }
  if (!desktops.empty()) choice.desktop = env.current_desktop.substr(0, env.current_desktop.find(':'));

  if (!env.session_override.empty()) {
    if (auto kind = session_from_name(env.session_override)) {
      choice.kind = *kind;
      return choice;
    }
    choice.warning = std::string(kSessionVariable) + "=" + env.session_override +
                     " names no session (x11, wlroots, gnome, kde, wayland); it is ignored";
  }
  const bool wayland = !env.wayland_display.empty() || lower(env.session_type) == "wayland";
  if (!wayland) {
    choice.kind = SessionKind::x11;
    return choice;
  }
  auto names_one_of = [&](auto&& list) {
    for (const auto& d : desktops) {
      for (const auto& known : list) {
        if (d == known) return true;
      }
    }
    return false;
  };
  // "ubuntu:GNOME", "GNOME-Classic:GNOME", "Unity": mutter underneath.
  if (names_one_of(std::array<const char*, 3>{"gnome", "gnome-classic", "unity"})) {
    choice.kind = SessionKind::gnome;
  } else if (names_one_of(std::array<const char*, 1>{"kde"})) {
    choice.kind = SessionKind::kde;
  } else if (names_one_of(kWlrootsDesktops)) {
    choice.kind = SessionKind::wlroots;
  } else {
    choice.kind = SessionKind::wayland;
  }
  return choice;
}

CapabilityReport decide_capabilities(const SessionChoice& choice, const SessionOffers& offers) {
  CapabilityReport report;
  report.session = session_name(choice.kind);
  report.desktop = choice.desktop;
  if (choice.kind == SessionKind::x11) {
    if (!offers.x_display) {
      const auto none = state(Coverage::unavailable, "no X display (DISPLAY is not set)");
      report.input_counts = report.idle_time = report.active_window = report.screenshots = none;
      return report;
    }
    report.input_counts = state(Coverage::measured, "the X server's XInput 2 raw events");
    report.idle_time = state(Coverage::measured, "the X server's XScreenSaver idle counter");
    report.active_window = state(Coverage::measured, "the window manager's _NET_ACTIVE_WINDOW");
    report.screenshots = state(Coverage::measured, "the X server's root window");
    return report;
  }

  const bool gnome_or_kde = choice.kind == SessionKind::gnome || choice.kind == SessionKind::kde;
  const std::string desktop_name = choice.kind == SessionKind::gnome ? "GNOME" : "KDE Plasma";
  const std::string x_only = "only X11 (XWayland) applications are seen";
  const std::string compositor_problem =
      offers.compositor_connected ? "" : " (" + offers.compositor_error + ")";

  // Input: no Wayland protocol hands out every application's keys and buttons.
  if (offers.input_devices_readable) {
    report.input_counts = state(Coverage::measured, "libinput on the seat's devices: " +
                                                        offers.input_devices_reason);
  } else if (offers.x_display) {
    report.input_counts = state(Coverage::partial,
                                x_only + "; libinput cannot count: " + offers.input_devices_reason);
  } else {
    report.input_counts = state(Coverage::unavailable, "no readable input devices (" +
                                                           offers.input_devices_reason +
                                                           ") and no XWayland display");
  }

  // Idle time.
  if (gnome_or_kde && !offers.desktop_idle.empty()) {
    report.idle_time = state(Coverage::measured, "the desktop's " + offers.desktop_idle);
  } else if (!gnome_or_kde && !offers.idle_protocol.empty()) {
    report.idle_time = state(Coverage::measured, "the compositor's " + offers.idle_protocol);
  } else {
    const std::string missing =
        gnome_or_kde ? offers.desktop_idle_error
                     : "the compositor offers no idle protocol" + compositor_problem;
    report.idle_time = offers.x_display
                           ? state(Coverage::partial, missing + "; XWayland's counter: " + x_only)
                           : state(Coverage::unavailable, missing);
  }

  // The active window.
  if (gnome_or_kde) {
    report.active_window =
        state(Coverage::unavailable, desktop_name + " has no public interface for the focused window");
  } else if (offers.foreign_toplevel) {
    report.active_window =
        state(Coverage::measured, "the compositor's wlr-foreign-toplevel-management");
  } else {
    const std::string missing = "the compositor offers no toplevel list" + compositor_problem;
    report.active_window = offers.x_display ? state(Coverage::partial, missing + "; " + x_only)
                                            : state(Coverage::unavailable, missing);
  }

  // Screenshots.
  if (gnome_or_kde) {
    report.screenshots = state(Coverage::measured,
                               "the desktop portal's Screenshot (the desktop asks once for "
                               "permission)");
  } else if (offers.screencopy) {
    report.screenshots = state(Coverage::measured, "the compositor's wlr-screencopy");
  } else {
    const std::string missing = "the compositor offers no screencopy" + compositor_problem;
    report.screenshots = offers.x_display ? state(Coverage::partial, missing + "; " + x_only)
                                          : state(Coverage::unavailable, missing);
  }
  return report;
}

std::string describe_report(const CapabilityReport& report) {
  std::ostringstream out;
  out << "[Pendula] Session: " << report.session;
  if (!report.desktop.empty()) out << " (" << report.desktop << ")";
  out << "\n";
  const std::pair<const char*, const CapabilityState*> rows[] = {
      {"input counts", &report.input_counts},
      {"idle time", &report.idle_time},
      {"active window", &report.active_window},
      {"screenshots", &report.screenshots},
  };
  for (const auto& [name, s] : rows) {
    out << "[Pendula]   " << name << ": " << coverage_word(s->coverage) << " - " << s->reason << "\n";
  }
  return out.str();
}

}  // namespace pendula::platform::linux_session
