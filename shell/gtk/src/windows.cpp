#include "windows.hpp"

#include <gdk/gdkx.h>

#include <algorithm>
#include <cstdlib>

#include "main_queue.hpp"
#include "navigation.hpp"

namespace pendula::shell::gtk {

namespace {

GdkPixbuf* pixbuf_of(const Icon& icon) {
  if (icon.width == 0 || icon.rgba.size() != std::size_t(icon.width) * icon.height * 4)
    return nullptr;
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                                int(icon.height), int(icon.width) * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

// Composited drawing goes through GL. For this small, mostly still window it buys nothing a
// user sees except the blur behind dialogs, and where GL is software (no GPU, Xvfb, remote
// desktops) it doubles the web process's CPU for every frame drawn and holds about 140 MiB
// more. PENDULA_COMPOSITING=1 turns it back on, e.g. to compare.
WebKitHardwareAccelerationPolicy acceleration_policy() {
  const char* wanted = std::getenv("PENDULA_COMPOSITING");
  return wanted && g_strcmp0(wanted, "1") == 0 ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                               : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
}

// Whole-program tests learn what the page did from its console lines; a user's terminal
// should not fill with them, so they stay off unless asked for.
gboolean console_to_stdout() {
  const char* wanted = std::getenv("PENDULA_WEB_CONSOLE");
  return wanted && g_strcmp0(wanted, "1") == 0;
}

void apply_size(GtkWindow* window, const WindowDefinition& def) {
  gtk_window_set_title(window, def.title.c_str());
  gtk_window_set_resizable(window, def.resizable);
  if (def.width > 0 && def.height > 0) gtk_window_set_default_size(window, def.width, def.height);
  GdkGeometry hints{};
  int mask = 0;
  if (def.min_width > 0 && def.min_height > 0) {
    hints.min_width = def.min_width;
    hints.min_height = def.min_height;
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (def.max_width > 0 && def.max_height > 0) {
    hints.max_width = def.max_width;
    hints.max_height = def.max_height;
    mask |= GDK_HINT_MAX_SIZE;
  }
  if (mask) gtk_window_set_geometry_hints(window, nullptr, &hints, GdkWindowHints(mask));
}

class GtkWindowHandle final : public Window {
 public:
  GtkWindowHandle(Windows* windows, std::string label)
      : windows_(windows), label_(std::move(label)) {}
  Result<void> show() override {
    return apply([](GtkWidget* w) { gtk_widget_show(w); });
  }
  Result<void> unminimize() override {
    return apply([](GtkWidget* w) { gtk_window_deiconify(GTK_WINDOW(w)); });
  }
  Result<void> set_focus() override { return apply(&Windows::present); }
  Result<void> request_attention() override { return apply(&Windows::request_attention); }

 private:
  Result<void> apply(void (*action)(GtkWidget*)) {
    if (!windows_->exists(label_)) return make_error("window " + label_ + " is closed");
    MainQueue::instance().post([windows = windows_, label = label_, action] {
      if (GtkWidget* window = windows->window(label)) action(window);
    });
    return {};
  }
  Windows* windows_;
  std::string label_;
};

}  // namespace

void Windows::create(const WindowDefinition& def, const ViewSetup& setup) {
  auto record = std::make_unique<Record>();
  record->definition = def;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  apply_size(GTK_WINDOW(window), def);
  if (setup.icon) {
    if (GdkPixbuf* icon = pixbuf_of(*setup.icon)) {
      gtk_window_set_icon(GTK_WINDOW(window), icon);
      g_object_unref(icon);
    }
  }

  auto* view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", setup.context, "user-content-manager",
      setup.content_manager, "is-controlled-by-automation", gboolean(setup.automation), nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_hardware_acceleration_policy(settings, acceleration_policy());
  // Nothing in the window goes back or forward: no page cache to keep.
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, console_to_stdout());
  enable_navigation_guard(settings);
  const std::string home = app_address(def.url);
  if (setup.attach) setup.attach(view, home);
  // The automation session closes its window this way; a page on its own cannot
  // close the window (it has no say over the window).
  if (setup.automation) {
    g_signal_connect(view, "close", G_CALLBACK((+[](WebKitWebView* v, gpointer) {
                       if (GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(v));
                           GTK_IS_WINDOW(top))
                         gtk_widget_destroy(top);
                     })),
                     nullptr);
  }
  // The attention flag of request_attention lasts until the window has the focus.
  g_signal_connect(window, "notify::is-active", G_CALLBACK((+[](GObject* w, GParamSpec*, gpointer) {
                     if (gtk_window_is_active(GTK_WINDOW(w)))
                       gtk_window_set_urgency_hint(GTK_WINDOW(w), FALSE);
                   })),
                   nullptr);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  record->window = window;
  record->view = view;

  g_object_set_data(G_OBJECT(window), "pendula-record", record.get());
  g_signal_connect(window, "destroy", G_CALLBACK((+[](GtkWidget* w, gpointer data) {
                     auto* rec = static_cast<Record*>(g_object_get_data(G_OBJECT(w), "pendula-record"));
                     if (rec) static_cast<Windows*>(data)->destroyed(rec);
                   })),
                   this);

  webkit_web_view_load_uri(view, home.c_str());
  gtk_widget_show(GTK_WIDGET(view));
  if (def.visible) {
    gtk_widget_show(window);
    if (def.focused) present(window);
  } else {
    gtk_widget_realize(window);
  }
  {
    std::lock_guard lock(labels_mutex_);
    live_labels_.push_back(def.label);
  }
  records_.push_back(std::move(record));
}

void Windows::destroyed(Record* record) {
  {
    std::lock_guard lock(labels_mutex_);
    std::erase(live_labels_, record->definition.label);
  }
  record->window = nullptr;
  record->view = nullptr;
  const bool any = std::any_of(records_.begin(), records_.end(), [](auto& r) { return r->window; });
  if (!any && last_closed_) last_closed_();
}

WebKitWebView* Windows::main_view() const {
  for (auto& r : records_) {
    if (r->view) return r->view;
  }
  return nullptr;
}

GtkWidget* Windows::window(std::string_view label) const {
  for (auto& r : records_) {
    if (r->definition.label == label && r->window) return r->window;
  }
  return nullptr;
}

void Windows::focus(std::string_view label) {
  GtkWidget* w = window(label);
  if (!w) return;
  gtk_widget_show(w);
  gtk_window_deiconify(GTK_WINDOW(w));
  present(w);
}

std::shared_ptr<Window> Windows::handle(std::string_view label) {
  if (!exists(label)) return nullptr;
  return std::make_shared<GtkWindowHandle>(this, std::string(label));
}

bool Windows::exists(std::string_view label) const {
  std::lock_guard lock(labels_mutex_);
  return std::find(live_labels_.begin(), live_labels_.end(), label) != live_labels_.end();
}

void Windows::present(GtkWidget* window) {
  guint32 stamp = GDK_CURRENT_TIME;
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  if (gdk_window && GDK_IS_X11_WINDOW(gdk_window)) stamp = gdk_x11_get_server_time(gdk_window);
  gtk_window_present_with_time(GTK_WINDOW(window), stamp);
}

// The flag (WM_HINTS urgency, which window managers show as "demands attention") goes
// when the window becomes active (see create); one that already is active is not flagged,
// or the flag would stay until the next time it gained the focus.
void Windows::request_attention(GtkWidget* window) {
  gtk_widget_show(window);
  gtk_window_deiconify(GTK_WINDOW(window));
  const bool active = gtk_window_is_active(GTK_WINDOW(window));
  present(window);
  if (!active) gtk_window_set_urgency_hint(GTK_WINDOW(window), TRUE);
}

}  // namespace pendula::shell::gtk
