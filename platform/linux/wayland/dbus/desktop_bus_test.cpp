// The session-bus clients against a dbus-daemon of the test's own. Desktops that cannot
// run here (KDE's screen locker, a portal that grants the capture) are played by a small
// service on that bus that answers as they do; the real portal and mutter are exercised in
// desktop_bus_mutter_test.cpp.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/test_support/wait_until.hpp"
#include "pendula/platform/wayland/desktop_bus.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pendula::platform::ScreenView;
namespace wl = pendula::platform::wayland;
using pendula::test_support::wait_until;

namespace {

// A dbus-daemon with no service files: nothing on it can be started by activation.
class PrivateBus {
 public:
  PrivateBus() {
    dir_ = fs::temp_directory_path() /
           ("pendula-bus-" + std::to_string(getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(dir_);
    const fs::path config = dir_ / "bus.conf";
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:dir=" << dir_.string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
    const std::string config_arg = "--config-file=" + config.string();
    GError* error = nullptr;
    process_ = g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error, "dbus-daemon",
                                config_arg.c_str(), "--nofork", "--print-address=1", nullptr);
    if (process_ == nullptr) {
      g_error_free(error);
      return;
    }
    GDataInputStream* lines = g_data_input_stream_new(g_subprocess_get_stdout_pipe(process_));
    gchar* line = g_data_input_stream_read_line_utf8(lines, nullptr, nullptr, nullptr);
    if (line != nullptr) address_ = line;
    g_free(line);
    g_object_unref(lines);
    saved_ = std::getenv("DBUS_SESSION_BUS_ADDRESS")
                 ? std::optional<std::string>(std::getenv("DBUS_SESSION_BUS_ADDRESS"))
                 : std::nullopt;
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~PrivateBus() {
    stop();
    if (saved_) {
      setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
    } else {
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  bool running() const { return process_ != nullptr && !address_.empty(); }
  const std::string& address() const { return address_; }
  void stop() {
    if (process_ == nullptr) return;
    g_subprocess_force_exit(process_);
    g_subprocess_wait(process_, nullptr, nullptr);
    g_object_unref(process_);
    process_ = nullptr;
  }

 private:
  static inline int counter_ = 0;
  fs::path dir_;
  GSubprocess* process_ = nullptr;
  std::string address_;
  std::optional<std::string> saved_;
};

// How the stand-in answers.
struct Script {
  // ScreenSaver.GetSessionIdleTime: a value, or a D-Bus error name to answer with.
  std::uint32_t screensaver_ms = 0;
  std::string screensaver_error;
  // Screenshot: whether to answer with Response at all, with which code and results.
  bool respond = true;
  std::uint32_t response = 0;
  std::string uri;
};

constexpr const char* kStandInXml =
    "<node>"
    "<interface name='org.freedesktop.portal.Screenshot'>"
    "<method name='Screenshot'><arg type='s' direction='in'/><arg type='a{sv}' direction='in'/>"
    "<arg type='o' direction='out'/></method></interface>"
    "<interface name='org.freedesktop.ScreenSaver'>"
    "<method name='GetSessionIdleTime'><arg type='u' direction='out'/></method></interface>"
    "</node>";

// Owns the portal's and the screen locker's names on the private bus, served on a thread
// of its own.
class StandIn {
 public:
  explicit StandIn(const std::string& address, Script script) : script_(std::move(script)) {
    thread_ = std::thread([this, address] { serve(address); });
    (void)wait_until([this] { return ready_.load() || failed_.load(); }, 20s,
                     "the stand-in's service");
  }
  ~StandIn() {
    stopping_ = true;
    if (context_ != nullptr) g_main_context_wakeup(context_);
    thread_.join();
  }
  bool ready() const { return ready_.load(); }
  int requests() const { return requests_.load(); }

 private:
  static void on_call(GDBusConnection* c, const gchar* sender, const gchar*, const gchar* interface,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<StandIn*>(data);
    const Script& s = self->script_;
    if (std::string(method) == "GetSessionIdleTime") {
      if (!s.screensaver_error.empty()) {
        g_dbus_method_invocation_return_dbus_error(invocation, s.screensaver_error.c_str(),
                                                   "GetSessionIdleTime is not supported");
      } else {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", s.screensaver_ms));
      }
      return;
    }
    (void)interface;
    GVariant* options = nullptr;
    const gchar* parent = nullptr;
    g_variant_get(parameters, "(&s@a{sv})", &parent, &options);
    const gchar* token = "t";
    g_variant_lookup(options, "handle_token", "&s", &token);
    std::string who = sender + 1;
    for (char& ch : who) {
      if (ch == '.') ch = '_';
    }
    const std::string path = "/org/freedesktop/portal/desktop/request/" + who + "/" + token;
    g_variant_unref(options);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
    self->requests_++;
    if (!s.respond) return;
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    if (!s.uri.empty()) {
      g_variant_builder_add(&results, "{sv}", "uri", g_variant_new_string(s.uri.c_str()));
    }
    g_dbus_connection_emit_signal(c, sender, path.c_str(), "org.freedesktop.portal.Request",
                                  "Response", g_variant_new("(ua{sv})", s.response, &results),
                                  nullptr);
  }

  void serve(const std::string& address) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (c == nullptr) {
      failed_ = true;
      return;
    }
    g_dbus_connection_set_exit_on_close(c, FALSE);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kStandInXml, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(c, "/org/freedesktop/portal/desktop", node->interfaces[0],
                                      &vtable, this, nullptr, nullptr);
    g_dbus_connection_register_object(c, "/org/freedesktop/ScreenSaver", node->interfaces[1],
                                      &vtable, this, nullptr, nullptr);
    for (const char* name : {"org.freedesktop.portal.Desktop", "org.freedesktop.ScreenSaver"}) {
      GVariant* r = g_dbus_connection_call_sync(
          c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", name, 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r != nullptr) g_variant_unref(r);
    }
    ready_ = true;
    while (!stopping_) g_main_context_iteration(context_, TRUE);
    g_dbus_node_info_unref(node);
    g_object_unref(c);
    g_main_context_pop_thread_default(context_);
  }

  Script script_;
  std::thread thread_;
  GMainContext* context_ = nullptr;
  std::atomic<bool> ready_{false};
  std::atomic<bool> failed_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
};

#define NEED_BUS(bus) \
  if (!(bus).running()) GTEST_SKIP() << "dbus-daemon is not installed; bus tests skipped"

// Runs portal_screenshot and records what reached the pixel consumer.
struct Shot {
  pendula::Result<void> result = pendula::Result<void>::success();
  bool used = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool bgrx = true;
  std::uint8_t first[4] = {};
};

Shot take(std::chrono::milliseconds deadline = 10s) {
  Shot shot;
  shot.result = wl::portal_screenshot(
      [&](const ScreenView& v) {
        shot.used = true;
        shot.width = v.width;
        shot.height = v.height;
        shot.bgrx = v.bgrx;
        std::copy(v.data, v.data + 4, shot.first);
        return pendula::Result<void>::success();
      },
      deadline);
  return shot;
}

// A PNG of w x h pixels, all of one colour, saved where a portal would put it.
void write_png(const fs::path& path, int w, int h, guint32 rgba) {
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, w, h);
  gdk_pixbuf_fill(p, rgba);
  ASSERT_TRUE(gdk_pixbuf_save(p, path.c_str(), "png", nullptr, nullptr));
  g_object_unref(p);
}

fs::path scratch(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() / ("pendula-shot-" + std::to_string(getpid()));
  fs::create_directories(dir);
  return dir / name;
}

std::string uri_of(const fs::path& p) {
  gchar* u = g_filename_to_uri(p.c_str(), nullptr, nullptr);
  std::string s = u;
  g_free(u);
  return s;
}

}  // namespace

TEST(DesktopBus, ABusWithoutTheDesktopsServicesSaysSoAtOnce) {
  PrivateBus bus;
  NEED_BUS(bus);
  wl::DesktopIdleMonitor idle(2s);
  const auto started = std::chrono::steady_clock::now();
  auto found = idle.detect();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().rfind(wl::kNoDesktopIdle, 0), 0u) << found.error();
  EXPECT_NE(found.error().find("org.gnome.Mutter.IdleMonitor: not running"), std::string::npos)
      << found.error();
  EXPECT_NE(found.error().find("org.freedesktop.ScreenSaver: not running"), std::string::npos)
      << found.error();
  auto ms = idle.idle_milliseconds();
  ASSERT_FALSE(ms);
  EXPECT_EQ(ms.error(), found.error());

  Shot shot = take(30s);
  ASSERT_FALSE(shot.result);
  EXPECT_EQ(shot.result.error(), wl::kNoScreenshotPortal);
  EXPECT_FALSE(shot.used);
  // "At once" means well inside the deadlines given, which were never waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST(DesktopBus, NoReachableBusIsAnErrorNotACrash) {
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string keep = saved ? saved : "";
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/pendula-no-bus", 1);
  wl::DesktopIdleMonitor idle(2s);
  auto found = idle.detect();
  Shot shot = take(5s);
  if (saved) {
    setenv("DBUS_SESSION_BUS_ADDRESS", keep.c_str(), 1);
  } else {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  ASSERT_FALSE(found);
  EXPECT_NE(found.error().find("the session bus is not reachable"), std::string::npos)
      << found.error();
  ASSERT_FALSE(shot.result);
  EXPECT_NE(shot.result.error().find("the session bus is not reachable"), std::string::npos)
      << shot.result.error();
}

TEST(DesktopBus, KdeScreenLockerIdleIsReadAsMillisecondsAndItsWaylandRefusalIsUnavailable) {
  struct Case {
    const char* what;
    std::uint32_t ms;
    const char* error;
    std::optional<std::uint64_t> seconds;
    const char* text;
  };
  const Case cases[] = {
      {"a value", 12'345, "", 12, nullptr},
      {"below a second", 999, "", 0, nullptr},
      {"not supported on Wayland", 0, "org.freedesktop.DBus.Error.NotSupported", std::nullopt,
       "org.freedesktop.ScreenSaver: not offered (GetSessionIdleTime is not supported)"},
      {"another failure", 0, "org.freedesktop.DBus.Error.Failed", std::nullopt,
       "org.freedesktop.ScreenSaver: GetSessionIdleTime is not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PrivateBus bus;
    NEED_BUS(bus);
    Script script;
    script.screensaver_ms = c.ms;
    script.screensaver_error = c.error;
    StandIn stand_in(bus.address(), script);
    ASSERT_TRUE(stand_in.ready());
    wl::DesktopIdleMonitor idle(2s);
    auto found = idle.detect();
    auto seconds = idle.idle_seconds();
    if (c.seconds) {
      ASSERT_TRUE(found) << found.error();
      EXPECT_EQ(*found, wl::DesktopIdleSource::freedesktop_screensaver);
      ASSERT_TRUE(seconds) << seconds.error();
      EXPECT_EQ(*seconds, *c.seconds);
      auto ms = idle.idle_milliseconds();
      ASSERT_TRUE(ms) << ms.error();
      EXPECT_EQ(*ms, c.ms);
    } else {
      ASSERT_FALSE(found);
      EXPECT_NE(found.error().find(c.text), std::string::npos) << found.error();
      ASSERT_FALSE(seconds);
    }
  }
}

TEST(DesktopBus, ThePortalsAnswerDecidesTheResultAndOnlyTheCapturedFileIsRemoved) {
  const fs::path png = scratch("shot.png");
  const fs::path link = scratch("link.png");
  const fs::path not_image = scratch("notes.txt");
  const fs::path folder = scratch("folder");
  struct Case {
    const char* what;
    std::uint32_t response;
    std::string uri;
    const char* error;  // nullptr: success
    fs::path kept;      // a file that must still be there afterwards
    fs::path removed;   // a file that must be gone afterwards
  };
  const Case cases[] = {
      {"granted", 0, uri_of(png), nullptr, {}, png},
      {"cancelled by the user", 1, uri_of(png), wl::kScreenshotRefused, png, {}},
      {"failed otherwise", 2, "", wl::kScreenshotFailed, {}, {}},
      {"granted without a file", 0, "", "the portal named no file", {}, {}},
      {"a remote URI", 0, "https://example.invalid/shot.png", "is not a local file", {}, {}},
      {"a symbolic link", 0, uri_of(link), "Cannot open the portal's screenshot", png, {}},
      {"a directory", 0, uri_of(folder), "is not a regular file", folder, {}},
      {"not an image",
       0,
       uri_of(not_image),
       "Cannot decode the portal's screenshot",
       {},
       not_image},
      {"a file that is gone", 0, uri_of(scratch("gone.png")), "No such file", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_png(png, 64, 48, 0x204080ffu);
    std::error_code ignored;
    fs::remove(link, ignored);
    fs::create_symlink(png, link);
    std::ofstream(not_image) << "not a picture";
    fs::create_directories(folder);

    PrivateBus bus;
    NEED_BUS(bus);
    Script script;
    script.response = c.response;
    script.uri = c.uri;
    StandIn stand_in(bus.address(), script);
    ASSERT_TRUE(stand_in.ready());
    Shot shot = take();
    EXPECT_EQ(stand_in.requests(), 1);
    if (c.error == nullptr) {
      ASSERT_TRUE(shot.result) << shot.result.error();
      ASSERT_TRUE(shot.used);
      EXPECT_EQ(shot.width, 64u);
      EXPECT_EQ(shot.height, 48u);
      EXPECT_FALSE(shot.bgrx);
      EXPECT_EQ(shot.first[0], 0x20);
      EXPECT_EQ(shot.first[1], 0x40);
      EXPECT_EQ(shot.first[2], 0x80);
    } else {
      ASSERT_FALSE(shot.result);
      EXPECT_NE(shot.result.error().find(c.error), std::string::npos) << shot.result.error();
      EXPECT_FALSE(shot.used);
    }
    if (!c.kept.empty()) {
      EXPECT_TRUE(fs::exists(c.kept)) << c.kept;
    }
    if (!c.removed.empty()) {
      EXPECT_FALSE(fs::exists(c.removed)) << c.removed;
    }
  }
  std::error_code ignored;
  fs::remove_all(png.parent_path(), ignored);
}

TEST(DesktopBus, APortalThatNeverAnswersEndsAtTheDeadline) {
  PrivateBus bus;
  NEED_BUS(bus);
  Script script;
  script.respond = false;
  StandIn stand_in(bus.address(), script);
  ASSERT_TRUE(stand_in.ready());
  Shot shot = take(300ms);
  ASSERT_FALSE(shot.result);
  EXPECT_NE(shot.result.error().find("did not answer the screenshot request within 0.3 s"),
            std::string::npos)
      << shot.result.error();
}

TEST(DesktopBus, ABusThatGoesAwayDuringARequestEndsItWithAnError) {
  PrivateBus bus;
  NEED_BUS(bus);
  Script script;
  script.respond = false;
  StandIn stand_in(bus.address(), script);
  ASSERT_TRUE(stand_in.ready());
  std::optional<Shot> shot;
  std::thread client([&] { shot = take(60s); });
  const bool asked = static_cast<bool>(
      wait_until([&] { return stand_in.requests() == 1; }, 20s, "the portal request"));
  bus.stop();
  client.join();
  ASSERT_TRUE(asked) << "the stand-in portal never saw the request";
  ASSERT_TRUE(shot.has_value());
  ASSERT_FALSE(shot->result);
  EXPECT_NE(shot->result.error().find("went away"), std::string::npos) << shot->result.error();
}

TEST(DesktopBus, TheIdleMonitorFindsItsSourceAgainOnANewBus) {
  wl::DesktopIdleMonitor idle(2s);
  {
    PrivateBus bus;
    NEED_BUS(bus);
    Script script;
    script.screensaver_ms = 4'000;
    StandIn stand_in(bus.address(), script);
    ASSERT_TRUE(stand_in.ready());
    auto first = idle.idle_milliseconds();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, 4'000u);
    bus.stop();
    auto gone = idle.idle_milliseconds();
    ASSERT_FALSE(gone);
  }
  PrivateBus next;
  NEED_BUS(next);
  Script script;
  script.screensaver_ms = 7'000;
  StandIn stand_in(next.address(), script);
  ASSERT_TRUE(stand_in.ready());
  auto again = idle.idle_milliseconds();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, 7'000u);
}
