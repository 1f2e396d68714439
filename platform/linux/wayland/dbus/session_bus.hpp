#pragma once
// A private session-bus connection with deadlines, shared by the idle and portal clients.
#include <gio/gio.h>

#include <chrono>
#include <memory>
#include <string>

#include "pendula/shell/result.hpp"

namespace pendula::platform::wayland::bus {

struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using Connection = std::unique_ptr<GDBusConnection, Unref>;

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, ErrorFree>;

// A new connection of our own to the session bus, authenticated and registered within
// `deadline`. It never ends the process when the bus goes away (exit-on-close is off).
Result<Connection> open_session_bus(std::chrono::milliseconds deadline);

// A method call that never starts a service (no bus activation) and gives up after
// `deadline`. On success the reply (of `reply_type`); otherwise `why` says, in the
// caller's words, what happened: the service is not there, did not answer in time or
// left without answering, the bus went away, or the service's own error text.
Variant call(GDBusConnection* connection, const char* service, const char* path,
             const char* interface, const char* method, GVariant* parameters,
             const GVariantType* reply_type, std::chrono::milliseconds deadline, std::string& why);

std::string seconds_text(std::chrono::milliseconds deadline);

}  // namespace pendula::platform::wayland::bus
