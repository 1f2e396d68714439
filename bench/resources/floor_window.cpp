// The floor the tracker's resource figures are judged against: the least a WebKitGTK window
// can cost on this machine, set up as the tracker sets up its own (the same window size,
// cache model, compositing policy and page-cache setting), showing a static page — or, with
// --clock, a page that redraws a clock once a second, as the tracker's timer does.
//
//   floor_window [--clock]
//
// It never ends by itself; the harness stops it with SIGTERM.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstring>
#include <string>

namespace {

// A page of about the tracker's weight in text, without its script: what any web view
// window pays before the product adds anything.
constexpr const char* kStaticPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>floor</title>
<style>body{font:14px sans-serif;margin:16px;background:#f8fafc;color:#0f172a}
.card{border:1px solid #e2e8f0;border-radius:16px;padding:16px;margin-bottom:12px;background:#fff}
.clock{font:600 40px monospace;text-align:center}</style></head>
<body><div class="card"><div class="clock" id="clock">00:00:00</div></div>
<div class="card">Active Application</div><div class="card">Today</div>
%SCRIPT%</body></html>)HTML";

constexpr const char* kClockScript = R"JS(<script>
const started = Date.now();
const pad = (n) => String(n).padStart(2, '0');
setInterval(() => {
  const s = Math.floor((Date.now() - started) / 1000);
  document.getElementById('clock').textContent =
    pad(Math.floor(s / 3600)) + ':' + pad(Math.floor(s / 60) % 60) + ':' + pad(s % 60);
}, 1000);
</script>)JS";

gboolean quit_on_signal(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  const bool clock = argc > 1 && std::strcmp(argv[1], "--clock") == 0;
  gtk_init(&argc, &argv);
  g_unix_signal_add(SIGTERM, quit_on_signal, nullptr);

  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), clock ? "floor (clock)" : "floor");
  gtk_window_set_default_size(GTK_WINDOW(window), 380, 620);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  std::string page = kStaticPage;
  page.replace(page.find("%SCRIPT%"), 8, clock ? kClockScript : "");
  webkit_web_view_load_html(view, page.c_str(), "about:blank");
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
