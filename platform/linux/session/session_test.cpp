#include "platform/linux/session/session.hpp"

#include <gtest/gtest.h>

namespace pendula::platform::linux_session {
namespace {

TEST(ChooseSession, TheEnvironmentNamesTheSession) {
  struct Case {
    SessionEnvironment env;
    SessionKind kind;
    std::string desktop;
  };
  const Case cases[] = {
      // X11 stays X11, whatever the desktop.
      {{"", "", ":0", "GNOME", "x11"}, SessionKind::x11, "GNOME"},
      {{"", "", "", "", ""}, SessionKind::x11, ""},
      {{"", "wayland-0", ":0", "ubuntu:GNOME", "wayland"}, SessionKind::gnome, "ubuntu"},
      {{"", "wayland-0", "", "GNOME-Classic:GNOME", ""}, SessionKind::gnome, "GNOME-Classic"},
      {{"", "wayland-0", ":1", "KDE", "wayland"}, SessionKind::kde, "KDE"},
      {{"", "wayland-1", ":0", "sway", "wayland"}, SessionKind::wlroots, "sway"},
      {{"", "wayland-1", "", "Hyprland", ""}, SessionKind::wlroots, "Hyprland"},
      // XDG_SESSION_TYPE alone says Wayland too (WAYLAND_DISPLAY may be unset for us).
      {{"", "", ":0", "river", "wayland"}, SessionKind::wlroots, "river"},
      {{"", "wayland-0", ":0", "Weston", "wayland"}, SessionKind::wayland, "Weston"},
      {{"", "wayland-0", "", "", ""}, SessionKind::wayland, ""},
      // The override wins over everything.
      {{"wlroots", "", ":0", "", "x11"}, SessionKind::wlroots, ""},
      {{"X11", "wayland-1", ":0", "sway", "wayland"}, SessionKind::x11, "sway"},
      {{"gnome", "wayland-1", "", "sway", ""}, SessionKind::gnome, "sway"},
  };
  for (const auto& c : cases) {
    const auto choice = choose_session(c.env);
    EXPECT_EQ(choice.kind, c.kind) << c.env.current_desktop << " / " << c.env.session_override;
    EXPECT_EQ(choice.desktop, c.desktop) << c.env.current_desktop;
    EXPECT_EQ(choice.warning, "");
  }
}

TEST(ChooseSession, AnOverrideThatNamesNoSessionIsIgnoredWithAWarning) {
  const auto choice = choose_session({"mir", "wayland-1", ":0", "sway", "wayland"});
  EXPECT_EQ(choice.kind, SessionKind::wlroots);
  EXPECT_EQ(choice.warning,
            "PENDULA_SESSION=mir names no session (x11, wlroots, gnome, kde, wayland); it is ignored");
}

SessionOffers sway_offers() {
  SessionOffers o;
  o.x_display = true;
  o.compositor_connected = true;
  o.screencopy = true;
  o.foreign_toplevel = true;
  o.idle_protocol = "org_kde_kwin_idle";
  o.input_devices_reason = "no permission (not in the input group)";
  return o;
}

TEST(DecideCapabilities, EachSessionGetsWhatItOffers) {
  using C = Coverage;
  struct Case {
    const char* what;
    SessionKind kind;
    SessionOffers offers;
    C input, idle, window, screenshots;
  };
  SessionOffers sway = sway_offers();
  SessionOffers sway_readable = sway;
  sway_readable.input_devices_readable = true;
  sway_readable.input_devices_reason = "available (2 devices)";
  SessionOffers bare = sway;  // a compositor with none of the protocols, no XWayland
  bare.screencopy = bare.foreign_toplevel = false;
  bare.idle_protocol.clear();
  bare.x_display = false;
  SessionOffers bare_x = bare;
  bare_x.x_display = true;
  SessionOffers gnome;
  gnome.x_display = true;
  gnome.desktop_idle = "org.gnome.Mutter.IdleMonitor";
  gnome.input_devices_reason = "no permission (not in the input group)";
  SessionOffers kde_no_idle = gnome;
  kde_no_idle.desktop_idle.clear();
  kde_no_idle.desktop_idle_error = "the desktop offers no idle-time interface on the session bus";
  SessionOffers x11;
  x11.x_display = true;

  const Case cases[] = {
      {"X11", SessionKind::x11, x11, C::measured, C::measured, C::measured, C::measured},
      {"X11 without a display", SessionKind::x11, SessionOffers{}, C::unavailable, C::unavailable,
       C::unavailable, C::unavailable},
      {"sway, not in the input group", SessionKind::wlroots, sway, C::partial, C::measured,
       C::measured, C::measured},
      {"sway, devices readable", SessionKind::wlroots, sway_readable, C::measured, C::measured,
       C::measured, C::measured},
      {"a bare compositor", SessionKind::wayland, bare, C::unavailable, C::unavailable,
       C::unavailable, C::unavailable},
      {"a bare compositor with XWayland", SessionKind::wayland, bare_x, C::partial, C::partial,
       C::partial, C::partial},
      {"GNOME", SessionKind::gnome, gnome, C::partial, C::measured, C::unavailable, C::measured},
      {"KDE without an idle answer", SessionKind::kde, kde_no_idle, C::partial, C::partial,
       C::unavailable, C::measured},
  };
  for (const auto& c : cases) {
    const auto report = decide_capabilities({c.kind, "", ""}, c.offers);
    EXPECT_EQ(report.input_counts.coverage, c.input) << c.what;
    EXPECT_EQ(report.idle_time.coverage, c.idle) << c.what;
    EXPECT_EQ(report.active_window.coverage, c.window) << c.what;
    EXPECT_EQ(report.screenshots.coverage, c.screenshots) << c.what;
    for (const auto* s : {&report.input_counts, &report.idle_time, &report.active_window,
                          &report.screenshots}) {
      EXPECT_FALSE(s->reason.empty()) << c.what;
    }
  }
}

TEST(DecideCapabilities, TheReasonsSayWhereFiguresComeFromOrWhyNot) {
  const auto sway = decide_capabilities({SessionKind::wlroots, "sway", ""}, sway_offers());
  EXPECT_EQ(sway.session, "wlroots");
  EXPECT_EQ(sway.desktop, "sway");
  EXPECT_EQ(sway.input_counts.reason,
            "only X11 (XWayland) applications are seen; libinput cannot count: no permission (not "
            "in the input group)");
  EXPECT_EQ(sway.idle_time.reason, "the compositor's org_kde_kwin_idle");
  EXPECT_EQ(sway.active_window.reason, "the compositor's wlr-foreign-toplevel-management");
  EXPECT_EQ(sway.screenshots.reason, "the compositor's wlr-screencopy");

  SessionOffers gone;
  gone.compositor_error = "cannot connect to the Wayland compositor (wayland-9): No such file";
  const auto lost = decide_capabilities({SessionKind::wlroots, "sway", ""}, gone);
  EXPECT_EQ(lost.screenshots.reason,
            "the compositor offers no screencopy (cannot connect to the Wayland compositor "
            "(wayland-9): No such file)");
  const auto gnome = decide_capabilities({SessionKind::gnome, "GNOME", ""}, gone);
  EXPECT_EQ(gnome.active_window.reason, "GNOME has no public interface for the focused window");
}

TEST(DescribeReport, OneLineForTheSessionAndOnePerCapability) {
  const auto text = describe_report(decide_capabilities({SessionKind::wlroots, "sway", ""}, sway_offers()));
  EXPECT_EQ(text,
            "[Pendula] Session: wlroots (sway)\n"
            "[Pendula]   input counts: partly measured - only X11 (XWayland) applications are "
            "seen; libinput cannot count: no permission (not in the input group)\n"
            "[Pendula]   idle time: measured - the compositor's org_kde_kwin_idle\n"
            "[Pendula]   active window: measured - the compositor's wlr-foreign-toplevel-management\n"
            "[Pendula]   screenshots: measured - the compositor's wlr-screencopy\n");
}

}  // namespace
}  // namespace pendula::platform::linux_session
