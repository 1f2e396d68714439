// Stands in for a desktop panel in tests: owns org.kde.StatusNotifierWatcher on the
// session bus and appends "<sender> <service>" to a file for each item that registers.
//   sni-watcher-stub <log-file>
#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <string>

namespace {

const char* kXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)XML";

std::string log_path;

void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
               const gchar* method, GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    if (FILE* f = std::fopen(log_path.c_str(), "a")) {
      std::fprintf(f, "%s %s\n", sender, service);
      std::fclose(f);
    }
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                      GError**, gpointer) {
  if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  return g_variant_new_boolean(TRUE);
}

const GDBusInterfaceVTable kVtable = {on_method, on_property, nullptr, {nullptr}};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  log_path = argv[1];
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return 1;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &kVtable,
                                    nullptr, nullptr, nullptr);
  g_bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                               nullptr, nullptr, nullptr, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(
      SIGTERM,
      [](gpointer l) {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return gboolean(G_SOURCE_REMOVE);
      },
      loop);
  g_main_loop_run(loop);
  return 0;
}
