// Against a headless mutter and the real desktop portal, inside mutter-session: GNOME's
// idle monitor with input sent through mutter's remote-desktop interface, and the portal's
// screenshot where no GNOME Shell can take it.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/test_support/wait_until.hpp"
#include "pendula/platform/wayland/desktop_bus.hpp"

using namespace std::chrono_literals;
using pendula::platform::ScreenView;
namespace wl = pendula::platform::wayland;
using pendula::test_support::wait_until;

namespace {

GDBusConnection* session() {
  static GDBusConnection* c = [] {
    GDBusConnection* conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (conn != nullptr) g_dbus_connection_set_exit_on_close(conn, FALSE);
    return conn;
  }();
  return c;
}

// A call that must succeed; returns the reply or fails the test with the bus's error.
GVariant* must_call(const char* dest, const char* path, const char* iface, const char* method,
                    GVariant* args, const char* reply_type = nullptr) {
  GError* error = nullptr;
  GVariant* r = g_dbus_connection_call_sync(session(), dest, path, iface, method, args,
                                            reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (r == nullptr) {
    ADD_FAILURE() << method << ": " << error->message;
    g_error_free(error);
  }
  return r;
}

// What the user has answered for this program's screenshots, in the portal's own store
// ("" is the app id of a program that is not sandboxed).
void set_screenshot_permission(const char* answer) {
  const char* values[] = {answer, nullptr};
  GVariant* r = must_call("org.freedesktop.impl.portal.PermissionStore",
                          "/org/freedesktop/impl/portal/PermissionStore",
                          "org.freedesktop.impl.portal.PermissionStore", "SetPermission",
                          g_variant_new("(sbss^as)", "screenshot", TRUE, "screenshot", "", values));
  if (r != nullptr) g_variant_unref(r);
}

void forget_screenshot_permission() {
  GVariant* r = g_dbus_connection_call_sync(
      session(), "org.freedesktop.impl.portal.PermissionStore",
      "/org/freedesktop/impl/portal/PermissionStore", "org.freedesktop.impl.portal.PermissionStore",
      "DeletePermission", g_variant_new("(sss)", "screenshot", "screenshot", ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  if (r != nullptr) g_variant_unref(r);
}

// A key press and release through mutter's remote-desktop session: input that mutter
// counts as the user's, as a physical keyboard's would be.
class RemoteKeyboard {
 public:
  RemoteKeyboard() {
    GVariant* r = must_call("org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
                            "org.gnome.Mutter.RemoteDesktop", "CreateSession", nullptr, "(o)");
    if (r == nullptr) return;
    const gchar* path = nullptr;
    g_variant_get(r, "(&o)", &path);
    path_ = path;
    g_variant_unref(r);
    r = must_call("org.gnome.Mutter.RemoteDesktop", path_.c_str(),
                  "org.gnome.Mutter.RemoteDesktop.Session", "Start", nullptr);
    if (r != nullptr) g_variant_unref(r);
  }
  ~RemoteKeyboard() {
    if (path_.empty()) return;
    GVariant* r =
        g_dbus_connection_call_sync(session(), "org.gnome.Mutter.RemoteDesktop", path_.c_str(),
                                    "org.gnome.Mutter.RemoteDesktop.Session", "Stop", nullptr,
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r != nullptr) g_variant_unref(r);
  }
  void tap(unsigned evdev_keycode) {
    for (const gboolean down : std::initializer_list<gboolean>{TRUE, FALSE}) {
      GVariant* r = must_call("org.gnome.Mutter.RemoteDesktop", path_.c_str(),
                              "org.gnome.Mutter.RemoteDesktop.Session", "NotifyKeyboardKeycode",
                              g_variant_new("(ub)", evdev_keycode, down));
      if (r != nullptr) g_variant_unref(r);
    }
  }

 private:
  std::string path_;
};

pendula::Result<void> shoot(std::chrono::milliseconds deadline, bool* used) {
  return wl::portal_screenshot(
      [used](const ScreenView&) {
        *used = true;
        return pendula::Result<void>::success();
      },
      deadline);
}

}  // namespace

TEST(MutterSession, TheIdleMonitorIsFoundAndItsIdleTimeGrowsUntilInputResetsIt) {
  ASSERT_NE(session(), nullptr);
  wl::DesktopIdleMonitor idle(5s);
  auto found = idle.detect();
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, wl::DesktopIdleSource::mutter_idle_monitor);

  auto first = idle.idle_milliseconds();
  ASSERT_TRUE(first) << first.error();
  std::uint64_t latest = *first;
  ASSERT_TRUE(wait_until(
      [&] {
        auto now = idle.idle_milliseconds();
        if (now) latest = *now;
        return now && *now >= *first + 1500;
      },
      20s, "the idle time to grow"))
      << "idle time stayed at " << latest << " ms from " << *first << " ms";

  RemoteKeyboard keyboard;
  const std::uint64_t before_input = latest;
  keyboard.tap(30);  // KEY_A
  ASSERT_TRUE(wait_until(
      [&] {
        auto now = idle.idle_milliseconds();
        if (now) latest = *now;
        return now && *now < before_input;
      },
      20s, "the idle time to start again"))
      << "idle time did not start again after input: " << latest << " ms, " << before_input
      << " ms before";
  auto seconds = idle.idle_seconds();
  ASSERT_TRUE(seconds) << seconds.error();
  EXPECT_LE(*seconds * 1000, latest + 1000);
}

TEST(MutterSession, AScreenshotTheUserRefusedIsAClearErrorAtOnce) {
  set_screenshot_permission("no");
  bool used = false;
  const auto started = std::chrono::steady_clock::now();
  auto result = shoot(60s, &used);
  forget_screenshot_permission();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().rfind(wl::kScreenshotRefused, 0), 0u) << result.error();
  EXPECT_FALSE(used);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
}

// GNOME's portal backend asks GNOME Shell for the pixels; without a shell it logs the
// failure and never answers the request, so the deadline is what ends it.
TEST(MutterSession, AGrantedScreenshotThatNoShellCanTakeEndsAtTheDeadline) {
  set_screenshot_permission("yes");
  bool used = false;
  auto result = shoot(3s, &used);
  forget_screenshot_permission();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("did not answer the screenshot request within 3 s"),
            std::string::npos)
      << result.error();
  EXPECT_FALSE(used);
}

TEST(MutterSession, AnUnansweredPermissionDialogEndsAtTheDeadline) {
  forget_screenshot_permission();
  bool used = false;
  auto result = shoot(1500ms, &used);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("did not answer the screenshot request within 1.5 s"),
            std::string::npos)
      << result.error();
  EXPECT_FALSE(used);
}

// The portal leaving while its permission dialog is still open ends the request at once.
TEST(MutterSession, APortalThatStopsDuringTheRequestEndsIt) {
  forget_screenshot_permission();
  GVariant* r = must_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "GetConnectionUnixProcessID",
                          g_variant_new("(s)", "org.freedesktop.portal.Desktop"), "(u)");
  ASSERT_NE(r, nullptr);
  guint32 pid = 0;
  g_variant_get(r, "(u)", &pid);
  g_variant_unref(r);

  // Each client connection gets a node of its own under request/ while its request is open.
  const auto request_nodes = [] {
    GVariant* x = g_dbus_connection_call_sync(
        session(), "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop/request",
        "org.freedesktop.DBus.Introspectable", "Introspect", nullptr, G_VARIANT_TYPE("(s)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
    std::vector<std::string> nodes;
    if (x == nullptr) return nodes;
    const gchar* xml = nullptr;
    g_variant_get(x, "(&s)", &xml);
    const std::string text = xml;
    for (auto at = text.find("<node name=\""); at != std::string::npos;
         at = text.find("<node name=\"", at + 1)) {
      const auto from = at + 12;
      nodes.push_back(text.substr(from, text.find('"', from) - from));
    }
    g_variant_unref(x);
    return nodes;
  };
  const std::vector<std::string> before = request_nodes();

  bool used = false;
  std::optional<pendula::Result<void>> result;
  std::thread client([&] { result = shoot(60s, &used); });
  const bool pending = static_cast<bool>(wait_until(
      [&] {
        for (const std::string& node : request_nodes()) {
          if (std::find(before.begin(), before.end(), node) == before.end()) return true;
        }
        return false;
      },
      20s, "the portal's request"));
  kill(static_cast<pid_t>(pid), SIGTERM);
  client.join();
  ASSERT_TRUE(pending) << "the portal never showed the request";
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), "The desktop portal stopped during the screenshot request");
  EXPECT_FALSE(used);
}
