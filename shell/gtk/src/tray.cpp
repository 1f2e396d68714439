#include "tray.hpp"

#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>
#include <iostream>

namespace pendula::shell::gtk {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <property name="XAyatanaLabel" type="s" access="read"/>
    <property name="XAyatanaLabelGuide" type="s" access="read"/>
    <property name="XAyatanaOrderingIndex" type="u" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <method name="XAyatanaSecondaryActivate"><arg name="timestamp" type="u" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
    <signal name="XAyatanaNewLabel"><arg name="label" type="s"/><arg name="guide" type="s"/></signal>
  </interface>
</node>)XML";

std::atomic<int> g_item_counter{0};

// The label dbusmenu shows for a plain text: valid UTF-8, every "_" doubled so that none
// underlines the letter after it.
std::string menu_label(const std::string& text) {
  gchar* valid = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
  std::string out;
  for (const gchar* p = valid; *p; ++p) {
    out += *p;
    if (*p == '_') out += '_';
  }
  g_free(valid);
  return out;
}

}  // namespace

struct SniTray::State {
  TrayDefinition definition;
  std::string title;
  std::string label;
  std::string tooltip;
  std::string bus_name;
  GDBusConnection* connection = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint registration = 0;
  guint owner = 0;
  guint watcher = 0;
  DbusmenuServer* menu_server = nullptr;
  DbusmenuMenuitem* menu_root = nullptr;

  ~State() {
    if (watcher) g_bus_unwatch_name(watcher);
    if (owner) g_bus_unown_name(owner);
    if (registration && connection) g_dbus_connection_unregister_object(connection, registration);
    if (menu_server) g_object_unref(menu_server);
    if (menu_root) g_object_unref(menu_root);
    if (node) g_dbus_node_info_unref(node);
    if (connection) g_object_unref(connection);
  }

  void emit(const char* signal, GVariant* params) {
    g_dbus_connection_emit_signal(connection, nullptr, kItemPath, kItemInterface, signal, params,
                                  nullptr);
  }

  void pointer(PointerButton button) {
    if (!definition.on_pointer) return;
    PointerEvent down{PointerEvent::Kind::click, button, ButtonState::down};
    PointerEvent up{PointerEvent::Kind::click, button, ButtonState::up};
    definition.on_pointer(down);
    definition.on_pointer(up);
  }

  GVariant* pixmaps() const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    if (definition.icon && definition.icon->width > 0 &&
        definition.icon->rgba.size() ==
            std::size_t(definition.icon->width) * definition.icon->height * 4) {
      // The item wants ARGB32 in network byte order; the icon is RGBA.
      const auto& rgba = definition.icon->rgba;
      std::vector<guint8> argb(rgba.size());
      for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
        argb[i] = rgba[i + 3];
        argb[i + 1] = rgba[i];
        argb[i + 2] = rgba[i + 1];
        argb[i + 3] = rgba[i + 2];
      }
      GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
      g_variant_builder_add(&b, "(ii@ay)", gint32(definition.icon->width),
                            gint32(definition.icon->height), bytes);
    }
    return g_variant_builder_end(&b);
  }

  GVariant* property(const char* name) const {
    const std::string n = name;
    if (n == "Category") return g_variant_new_string("ApplicationStatus");
    if (n == "Id") return g_variant_new_string(definition.id.c_str());
    if (n == "Title") return g_variant_new_string(title.c_str());
    if (n == "Status") return g_variant_new_string("Active");
    if (n == "WindowId") return g_variant_new_int32(0);
    if (n == "IconName" || n == "IconThemePath") return g_variant_new_string("");
    if (n == "IconPixmap") return pixmaps();
    if (n == "ToolTip") {
      return g_variant_new("(s@a(iiay)ss)", "", pixmaps(), tooltip.c_str(), "");
    }
    if (n == "ItemIsMenu") return g_variant_new_boolean(definition.show_menu_on_left_click);
    if (n == "Menu") return g_variant_new_object_path(kMenuPath);
    if (n == "XAyatanaLabel") return g_variant_new_string(label.c_str());
    if (n == "XAyatanaLabelGuide") return g_variant_new_string("");
    if (n == "XAyatanaOrderingIndex") return g_variant_new_uint32(0);
    return nullptr;
  }

  void register_with_watcher() {
    g_dbus_connection_call(connection, kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", bus_name.c_str()),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  }
};

namespace {

void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
               GVariant*, GDBusMethodInvocation* invocation, gpointer user_data) {
  auto* s = static_cast<SniTray::State*>(user_data);
  const std::string m = method;
  // Answer first: a handler may take a while (it raises the window).
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (m == "Activate") {
    if (s->definition.show_menu_on_left_click) return;  // the host opens the menu
    s->pointer(PointerButton::left);
  } else if (m == "ContextMenu") {
    s->pointer(PointerButton::right);
  } else if (m == "SecondaryActivate" || m == "XAyatanaSecondaryActivate") {
    s->pointer(PointerButton::middle);
  }
}

GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* name, GError** error, gpointer user_data) {
  auto* s = static_cast<SniTray::State*>(user_data);
  GVariant* v = s->property(name);
  if (!v) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return v;
}

const GDBusInterfaceVTable kVtable = {on_method, on_get_property, nullptr, {nullptr}};

void on_menu_activated(DbusmenuMenuitem* item, guint, gpointer user_data) {
  auto* s = static_cast<SniTray::State*>(user_data);
  // A panel greys a disabled item out, but the bus still carries a "clicked" for it from
  // anyone who sends one: it must not act.
  if (!dbusmenu_menuitem_property_get_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED)) return;
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "pendula-id"));
  if (s->definition.on_menu && id) s->definition.on_menu(id);
}

}  // namespace

Result<std::unique_ptr<SniTray>> SniTray::create(TrayDefinition definition, std::string title) {
  auto s = std::make_unique<State>();
  s->definition = std::move(definition);
  s->title = std::move(title);
  s->tooltip = s->definition.tooltip;
  GError* error = nullptr;
  s->connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!s->connection) {
    std::string why = error ? error->message : "no session bus";
    g_clear_error(&error);
    return make_error("the tray needs the session bus: " + why);
  }
  s->node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  if (!s->node) {
    std::string why = error ? error->message : "bad interface description";
    g_clear_error(&error);
    return make_error("tray interface: " + why);
  }
  s->registration = g_dbus_connection_register_object(
      s->connection, kItemPath, s->node->interfaces[0], &kVtable, s.get(), nullptr, &error);
  if (!s->registration) {
    std::string why = error ? error->message : "object registration failed";
    g_clear_error(&error);
    return make_error("tray item: " + why);
  }

  // The menu.
  s->menu_root = dbusmenu_menuitem_new();
  for (const auto& entry : s->definition.menu) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    if (entry.kind == MenuEntry::Kind::separator) {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
    } else {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL,
                                     menu_label(entry.text).c_str());
      dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, entry.enabled);
      g_object_set_data_full(G_OBJECT(item), "pendula-id", g_strdup(entry.id.c_str()), g_free);
      g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_menu_activated),
                       s.get());
    }
    dbusmenu_menuitem_child_append(s->menu_root, item);
    g_object_unref(item);
  }
  s->menu_server = dbusmenu_server_new(kMenuPath);
  dbusmenu_server_set_root(s->menu_server, s->menu_root);

  s->bus_name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
                std::to_string(++g_item_counter);
  s->owner =
      g_bus_own_name_on_connection(s->connection, s->bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                   nullptr, nullptr, nullptr, nullptr);
  // Register now and again whenever a watcher (re)appears, e.g. a panel restart.
  s->watcher = g_bus_watch_name_on_connection(
      s->connection, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        static_cast<State*>(data)->register_with_watcher();
      },
      nullptr, s.get(), nullptr);
  return std::unique_ptr<SniTray>(new SniTray(std::move(s)));
}

SniTray::SniTray(std::unique_ptr<State> state) : state_(std::move(state)) {}
SniTray::~SniTray() = default;

void SniTray::set_label(const std::string& label) {
  if (label == state_->label) return;
  state_->label = label;
  state_->emit("XAyatanaNewLabel", g_variant_new("(ss)", label.c_str(), ""));
}

void SniTray::set_tooltip(const std::string& tooltip) {
  if (tooltip == state_->tooltip) return;
  state_->tooltip = tooltip;
  state_->emit("NewToolTip", nullptr);
}

void SniTray::set_item(const std::string& id, const std::string& text, bool enabled) {
  GList* children = dbusmenu_menuitem_get_children(state_->menu_root);
  for (GList* l = children; l; l = l->next) {
    auto* item = static_cast<DbusmenuMenuitem*>(l->data);
    const char* item_id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "pendula-id"));
    if (!item_id || id != item_id) continue;
    // Each property set that changes something goes out as a signal: only the changes are set.
    const std::string label = menu_label(text);
    const char* shown = dbusmenu_menuitem_property_get(item, DBUSMENU_MENUITEM_PROP_LABEL);
    if (!shown || label != shown) {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, label.c_str());
    }
    if (bool(dbusmenu_menuitem_property_get_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED)) != enabled) {
      dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, enabled);
    }
    return;
  }
}

const std::string& SniTray::bus_name() const {
  return state_->bus_name;
}

}  // namespace pendula::shell::gtk
