// Idle time from the desktop's own idle interface on the session bus.
#include <mutex>
#include <optional>
#include <string>

#include "pendula/platform/wayland/desktop_bus.hpp"
#include "session_bus.hpp"

namespace pendula::platform::wayland {
namespace {

struct IdleEndpoint {
  DesktopIdleSource source;
  const char* service;
  const char* path;
  const char* interface;
  const char* method;
  const char* reply_type;
};

constexpr IdleEndpoint kEndpoints[] = {
    {DesktopIdleSource::mutter_idle_monitor, "org.gnome.Mutter.IdleMonitor",
     "/org/gnome/Mutter/IdleMonitor/Core", "org.gnome.Mutter.IdleMonitor", "GetIdletime", "(t)"},
    {DesktopIdleSource::freedesktop_screensaver, "org.freedesktop.ScreenSaver",
     "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "GetSessionIdleTime", "(u)"},
};

const IdleEndpoint& endpoint_of(DesktopIdleSource source) {
  for (const auto& e : kEndpoints) {
    if (e.source == source) return e;
  }
  return kEndpoints[0];
}

std::uint64_t milliseconds_in(GVariant* reply, const IdleEndpoint& e) {
  if (e.source == DesktopIdleSource::mutter_idle_monitor) {
    guint64 ms = 0;
    g_variant_get(reply, "(t)", &ms);
    return ms;
  }
  guint32 ms = 0;
  g_variant_get(reply, "(u)", &ms);
  return ms;
}

}  // namespace

const char* idle_source_name(DesktopIdleSource source) {
  return endpoint_of(source).service;
}

struct DesktopIdleMonitor::State {
  std::chrono::milliseconds deadline;
  // Calls from several threads share one connection; the lock guards only which
  // connection and source are current (GDBus itself is safe to call from any thread).
  std::mutex lock;
  bus::Connection connection;
  std::optional<DesktopIdleSource> source;

  // The current connection, a fresh one when there is none or the bus closed it.
  Result<GDBusConnection*> connection_locked() {
    if (connection && g_dbus_connection_is_closed(connection.get())) {
      connection.reset();
      source.reset();
    }
    if (!connection) {
      auto opened = bus::open_session_bus(deadline);
      if (!opened) return make_error(opened.error());
      connection = std::move(opened.value());
    }
    return connection.get();
  }

  // One call to `e`; the failure text starts with the interface's name.
  Result<std::uint64_t> ask(GDBusConnection* c, const IdleEndpoint& e) {
    std::string failure;
    bus::Variant reply = bus::call(c, e.service, e.path, e.interface, e.method, nullptr,
                                   G_VARIANT_TYPE(e.reply_type), deadline, failure);
    if (!reply) return make_error(std::string(e.service) + ": " + failure);
    return milliseconds_in(reply.get(), e);
  }

  Result<DesktopIdleSource> detect_locked() {
    auto c = connection_locked();
    if (!c) return make_error(std::string(kNoDesktopIdle) + ": " + c.error());
    std::string reasons;
    for (const auto& e : kEndpoints) {
      auto answer = ask(*c, e);
      if (answer) {
        source = e.source;
        return e.source;
      }
      reasons += (reasons.empty() ? "" : "; ") + answer.error();
    }
    return make_error(std::string(kNoDesktopIdle) + " (" + reasons + ")");
  }
};

DesktopIdleMonitor::DesktopIdleMonitor(std::chrono::milliseconds call_deadline)
    : state_(std::make_unique<State>()) {
  state_->deadline = call_deadline;
}

DesktopIdleMonitor::~DesktopIdleMonitor() = default;

Result<DesktopIdleSource> DesktopIdleMonitor::detect() {
  std::lock_guard guard(state_->lock);
  return state_->detect_locked();
}

Result<std::uint64_t> DesktopIdleMonitor::idle_milliseconds() {
  std::lock_guard guard(state_->lock);
  if (!state_->source ||
      (state_->connection && g_dbus_connection_is_closed(state_->connection.get()))) {
    auto found = state_->detect_locked();
    if (!found) return make_error(found.error());
  }
  auto c = state_->connection_locked();
  if (!c) return make_error(c.error());
  auto answer = state_->ask(*c, endpoint_of(*state_->source));
  // A source that stops answering is looked for again next time (the desktop may have
  // restarted its shell, or the session changed under us).
  if (!answer) state_->source.reset();
  return answer;
}

Result<std::uint64_t> DesktopIdleMonitor::idle_seconds() {
  auto ms = idle_milliseconds();
  if (!ms) return make_error(ms.error());
  return *ms / 1000;
}

}  // namespace pendula::platform::wayland
