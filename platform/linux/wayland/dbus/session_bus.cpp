#include "session_bus.hpp"

#include <cstdio>

namespace pendula::platform::wayland::bus {
namespace {

struct PendingOpen {
  GDBusConnection* connection = nullptr;
  GError* error = nullptr;
  bool done = false;
};

void on_opened(GObject*, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<PendingOpen*>(data);
  pending->connection = g_dbus_connection_new_for_address_finish(result, &pending->error);
  pending->done = true;
}

gboolean on_deadline(gpointer flag) {
  *static_cast<bool*>(flag) = true;
  return G_SOURCE_REMOVE;
}

int timeout_ms(std::chrono::milliseconds deadline) {
  const auto count = deadline.count();
  if (count <= 0) return 1;
  return count > G_MAXINT ? G_MAXINT : static_cast<int>(count);
}

}  // namespace

std::string seconds_text(std::chrono::milliseconds deadline) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3g s", static_cast<double>(deadline.count()) / 1000.0);
  return text;
}

Result<Connection> open_session_bus(std::chrono::milliseconds deadline) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address == nullptr) {
    std::string text = std::string("the session bus is not reachable: ") + error->message;
    g_error_free(error);
    return make_error(std::move(text));
  }
  // Connecting runs on a context of our own, so the deadline holds on any thread and the
  // caller's main loop (the GTK shell's, on the main thread) is never entered.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GCancellable* cancel = g_cancellable_new();
  PendingOpen pending;
  g_dbus_connection_new_for_address(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancel, on_opened, &pending);
  bool expired = false;
  GSource* timer = g_timeout_source_new(static_cast<guint>(timeout_ms(deadline)));
  g_source_set_callback(timer, on_deadline, &expired, nullptr);
  g_source_attach(timer, context);
  while (!pending.done) {
    if (expired) g_cancellable_cancel(cancel);  // the callback still comes, cancelled
    g_main_context_iteration(context, TRUE);
  }
  g_source_destroy(timer);
  g_source_unref(timer);
  g_object_unref(cancel);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  g_free(address);

  if (pending.connection == nullptr) {
    std::string text =
        expired ? "the session bus did not answer within " + seconds_text(deadline)
                : std::string("the session bus is not reachable: ") + pending.error->message;
    g_error_free(pending.error);
    return make_error(std::move(text));
  }
  g_dbus_connection_set_exit_on_close(pending.connection, FALSE);
  return Connection(pending.connection);
}

Variant call(GDBusConnection* connection, const char* service, const char* path,
             const char* interface, const char* method, GVariant* parameters,
             const GVariantType* reply_type, std::chrono::milliseconds deadline, std::string& why) {
  GError* raw = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection, service, path, interface, method, parameters, reply_type,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms(deadline), nullptr, &raw);
  if (reply != nullptr) return Variant(reply);
  GErrorPtr error(raw);
  gchar* remote = g_dbus_error_get_remote_error(error.get());
  const std::string name = remote != nullptr ? remote : "";
  g_free(remote);
  if (name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
      name == "org.freedesktop.DBus.Error.NameHasNoOwner") {
    why = "not running";
  } else if (name == "org.freedesktop.DBus.Error.UnknownMethod" ||
             name == "org.freedesktop.DBus.Error.UnknownObject" ||
             name == "org.freedesktop.DBus.Error.UnknownInterface" ||
             name == "org.freedesktop.DBus.Error.NotSupported") {
    g_dbus_error_strip_remote_error(error.get());
    why = std::string("not offered (") + error->message + ")";
  } else if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
             name == "org.freedesktop.DBus.Error.Timeout") {
    why = "no answer within " + seconds_text(deadline);
  } else if (name == "org.freedesktop.DBus.Error.NoReply") {
    // The bus says so when the service left without replying.
    why = "stopped before it answered";
  } else if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CLOSED) ||
             g_dbus_connection_is_closed(connection)) {
    why = "the session bus went away";
  } else {
    g_dbus_error_strip_remote_error(error.get());
    why = error->message;
  }
  return nullptr;
}

}  // namespace pendula::platform::wayland::bus
