#include "pendula/shell/gtk_shell.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>

#include "config/embed/embedded_ui.hpp"
#include "main_queue.hpp"
#include "pendula/shell/asio_runtime.hpp"
#include "relay_script.hpp"
#include "tray.hpp"

namespace pendula::shell {

namespace fs = std::filesystem;
using gtk::MainQueue;

namespace {

constexpr const char* kScheme = "pendula-ui";
constexpr const char* kHost = "main";
// Events waiting for the page's listeners; beyond this the oldest are dropped.
constexpr std::size_t kMaxQueuedEvents = 4096;

std::string to_json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The path part of a pendula-ui://main URL, or nullopt for any other origin.
std::optional<std::string> app_path_of(const char* uri) {
  if (!uri) return std::nullopt;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return std::nullopt;
  std::optional<std::string> path;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  if (scheme && host && g_ascii_strcasecmp(scheme, kScheme) == 0 &&
      g_ascii_strcasecmp(host, kHost) == 0 && g_uri_get_port(parsed) == -1) {
    char* unescaped = g_uri_unescape_string(g_uri_get_path(parsed), nullptr);
    path = unescaped ? unescaped : "";
    g_free(unescaped);
  }
  g_uri_unref(parsed);
  return path;
}

bool navigation_allowed(const char* uri) {
  if (!uri) return false;
  if (app_path_of(uri)) return true;
  return g_strcmp0(uri, "about:blank") == 0 || g_strcmp0(uri, "about:srcdoc") == 0;
}

GdkPixbuf* pixbuf_of(const Icon& icon) {
  if (icon.width == 0 || icon.rgba.size() != std::size_t(icon.width) * icon.height * 4)
    return nullptr;
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                                int(icon.height), int(icon.width) * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

// Desktop-entry quoting of one Exec argument. A backslash is escaped twice: once
// for the quoting and once for the file's string escapes. nullopt for text that
// cannot stand in the file at all (line breaks).
std::optional<std::string> desktop_exec_quote(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '\n' || c == '\r') return std::nullopt;
    if (c == '\\') {
      out += "\\\\\\\\";
    } else if (c == '"' || c == '`' || c == '$') {
      out += '\\';
      out += c;
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out + "\"";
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

}  // namespace

// ------------------------------------------------------------------ the application

struct GtkShell::Impl : App {
  GtkShellOptions* options = nullptr;
  AppDefinition definition;
  AppConfiguration configuration;
  std::shared_ptr<Runtime> runtime_;

  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content_manager = nullptr;

  struct WindowRecord {
    WindowDefinition definition;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
  };
  std::vector<std::unique_ptr<WindowRecord>> windows;  // main thread
  std::mutex labels_mutex;
  std::vector<std::string> live_labels;  // windows that exist, for lookups from any thread

  std::unique_ptr<gtk::SniTray> tray_;  // main thread
  std::mutex trays_mutex;
  std::vector<std::string> tray_ids;

  // Events: queued until the page says its listeners are ready.
  bool listeners_ready = false;
  std::deque<std::pair<std::string, std::string>> queued_events;

  std::vector<std::function<void(const Json&)>> open_url_handlers;  // main thread
  std::mutex pending_mutex;
  bool setup_done = false;
  std::vector<std::vector<std::string>> pending_urls;

  // The command thread.
  std::mutex calls_mutex;
  std::condition_variable calls_cv;
  std::deque<CommandCallPtr> calls;
  bool calls_closed = false;
  std::thread command_thread;

  int exit_code = 0;
  std::atomic<bool> loop_running{false};

  // ---- App
  Runtime& runtime() override { return *runtime_; }

  Result<void> emit(std::string_view event, const Json& payload) override {
    MainQueue::instance().post(
        [this, e = std::string(event), text = to_json_text(payload)] { deliver_event(e, text); });
    return {};
  }

  std::shared_ptr<Window> get_window(std::string_view label) override;
  Result<void> create_tray(TrayDefinition definition) override;
  std::shared_ptr<Tray> tray_by_id(std::string_view id) override;

  std::optional<Icon> default_window_icon() override { return configuration.default_window_icon; }

  Result<void> request_exit(int code) override {
    if (!loop_running) return make_error("the event loop is not running");
    MainQueue::instance().post([this, code] {
      exit_code = code;
      if (loop_running) {
        loop_running = false;
        gtk_main_quit();
      }
    });
    return {};
  }

  [[noreturn]] void exit_now(int code) override {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
  }

  Result<void> register_url_schemes() override;

  void on_open_url(std::function<void(const Json&)> handler) override {
    // Registered from setup (main thread) as a rule; hop there if not.
    if (MainQueue::instance().on_main_thread()) {
      open_url_handlers.push_back(std::move(handler));
    } else {
      MainQueue::instance().post(
          [this, h = std::move(handler)]() mutable { open_url_handlers.push_back(std::move(h)); });
    }
  }

  std::pair<std::shared_ptr<void>, std::type_index> raw_state() override {
    return {definition.state, definition.state_type};
  }

  // ---- internals (main thread unless said otherwise)
  WindowRecord* window_record(std::string_view label) {
    for (auto& w : windows) {
      if (w->definition.label == label && w->window) return w.get();
    }
    return nullptr;
  }

  WebKitWebView* main_view() {
    for (auto& w : windows) {
      if (w->view) return w->view;
    }
    return nullptr;
  }

  void deliver_event(const std::string& event, const std::string& json) {
    if (!listeners_ready) {
      if (queued_events.size() >= kMaxQueuedEvents) {
        std::cerr << "[Pendula] Dropping the oldest queued event " << queued_events.front().first
                  << ": the page has not said its listeners are ready.\n";
        queued_events.pop_front();
      }
      queued_events.emplace_back(event, json);
      return;
    }
    WebKitWebView* view = main_view();
    if (!view) return;
    const std::string script =
        "window.__pendulaDeliverEvent(" + to_json_text(event) + ", " + to_json_text(json) + ")";
    webkit_web_view_evaluate_javascript(view, script.c_str(), gssize(script.size()),
                                        gtk::kRelayWorld, nullptr, nullptr, nullptr, nullptr);
  }

  void set_listeners_ready() {
    listeners_ready = true;
    auto batch = std::move(queued_events);
    queued_events.clear();
    for (auto& [event, json] : batch) deliver_event(event, json);
  }

  void focus_window(WindowRecord* record) {
    if (!record) return;
    gtk_widget_show(record->window);
    gtk_window_deiconify(GTK_WINDOW(record->window));
    present(record->window);
  }

  static void present(GtkWidget* window) {
    // A current server timestamp gets past the window manager's focus-stealing guard.
    guint32 stamp = GDK_CURRENT_TIME;
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    if (gdk_window && GDK_IS_X11_WINDOW(gdk_window)) stamp = gdk_x11_get_server_time(gdk_window);
    gtk_window_present_with_time(GTK_WINDOW(window), stamp);
  }

  // Forward as far as the desktop allows, and flagged (WM_HINTS urgency, which window
  // managers show as "demands attention") in case it keeps the focus elsewhere. The flag
  // goes when the window becomes active (see create_window); one that already is active
  // is not flagged, or the flag would stay until the next time it gained the focus.
  static void request_attention(GtkWidget* window) {
    gtk_widget_show(window);
    gtk_window_deiconify(GTK_WINDOW(window));
    const bool active = gtk_window_is_active(GTK_WINDOW(window));
    present(window);
    if (!active) gtk_window_set_urgency_hint(GTK_WINDOW(window), TRUE);
  }

  void deliver_open_urls(std::vector<std::string> links) {
    if (links.empty()) {
      focus_window(window_record("main"));
      return;
    }
    Json payload = Json::array();
    for (auto& l : links) payload.push_back(l);
    for (auto& handler : open_url_handlers) handler(payload);
    deliver_event("shell:deep-link", to_json_text(payload));
  }

  void command_loop() {
    for (;;) {
      CommandCallPtr call;
      {
        std::unique_lock lock(calls_mutex);
        calls_cv.wait(lock, [&] { return calls_closed || !calls.empty(); });
        if (calls.empty()) return;
        call = std::move(calls.front());
        calls.pop_front();
      }
      bool taken = false;
      try {
        taken = definition.handler && definition.handler(call, *this);
      } catch (const std::exception& e) {
        call->reject("command " + call->name() + " failed: " + e.what());
        continue;
      } catch (...) {
        call->reject("command " + call->name() + " failed");
        continue;
      }
      if (!taken && !call->answered()) call->reject(unknown_command_error(call->name()));
    }
  }

  void submit(CommandCallPtr call) {
    {
      std::lock_guard lock(calls_mutex);
      calls.push_back(std::move(call));
    }
    calls_cv.notify_one();
  }

  void stop_command_thread() {
    {
      std::lock_guard lock(calls_mutex);
      calls_closed = true;
    }
    calls_cv.notify_all();
    if (command_thread.joinable()) command_thread.join();
  }

  Result<void> build_context();
  Result<void> create_window(const WindowDefinition& def);
};

// ------------------------------------------------------------------ command calls

namespace {

// One call from the page. The reply object is answered on the main thread; replies
// after the first are ignored, and a call dropped unanswered rejects the promise
// rather than leaving the page waiting.
class BridgeCall final : public CommandCall {
 public:
  BridgeCall(std::string name, Json args, WebKitScriptMessageReply* reply, JSCContext* context)
      : name_(std::move(name)),
        args_(std::move(args)),
        reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}

  ~BridgeCall() override {
    if (!answered_.exchange(true)) {
      send(false, "command " + name_ + " ended without a reply");
    } else {
      release();
    }
  }

  const std::string& name() const override { return name_; }
  const Json& args() const override { return args_; }
  void resolve(Json value) override { resolve_json_text(to_json_text(value)); }
  void resolve_json_text(std::string json_text) override {
    if (!answered_.exchange(true)) send(true, std::move(json_text));
  }
  void reject(std::string error) override {
    if (!answered_.exchange(true)) send(false, std::move(error));
  }
  bool answered() const override { return answered_; }

 private:
  void send(bool ok, std::string text) {
    auto* reply = std::exchange(reply_, nullptr);
    auto* context = std::exchange(context_, nullptr);
    MainQueue::instance().post([ok, text = std::move(text), reply, context] {
      if (ok) {
        // JSON text holds no raw NUL (it would be escaped), so a C string carries it.
        JSCValue* value = jsc_value_new_string(context, text.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
      } else {
        webkit_script_message_reply_return_error_message(reply, text.c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }
  void release() {
    auto* reply = std::exchange(reply_, nullptr);
    auto* context = std::exchange(context_, nullptr);
    if (!reply && !context) return;
    MainQueue::instance().post([reply, context] {
      if (reply) webkit_script_message_reply_unref(reply);
      if (context) g_object_unref(context);
    });
  }

  std::string name_;
  Json args_;
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> answered_{false};
};

void reply_now(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& json) {
  JSCValue* value = jsc_value_new_string(context, json.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer user_data) {
  auto* app = static_cast<GtkShell::Impl*>(user_data);
  JSCContext* context = jsc_value_get_context(message);
  if (!jsc_value_is_string(message)) {
    webkit_script_message_reply_return_error_message(reply, "malformed bridge message");
    return TRUE;
  }
  gchar* raw = jsc_value_to_string(message);
  std::string text = raw ? raw : "";
  g_free(raw);
  const auto newline = text.find('\n');
  if (newline == std::string::npos || newline == 0) {
    webkit_script_message_reply_return_error_message(reply, "malformed bridge message");
    return TRUE;
  }
  std::string name = text.substr(0, newline);
  if (name == "shell:startup_links") {
    Json links = Json::array();
    for (const auto& l : app->options->startup_links) links.push_back(l);
    reply_now(reply, context, to_json_text(links));
    return TRUE;
  }
  if (name == "shell:listeners_ready") {
    reply_now(reply, context, "null");
    app->set_listeners_ready();
    return TRUE;
  }
  auto args = parse_bounded_arguments(std::string_view(text).substr(newline + 1));
  if (!args) {
    webkit_script_message_reply_return_error_message(
        reply, ("invalid args for command `" + name + "`: " + args.error()).c_str());
    return TRUE;
  }
  app->submit(std::make_shared<BridgeCall>(std::move(name), std::move(*args), reply, context));
  return TRUE;
}

// ------------------------------------------------------------------ serving the UI

void on_app_scheme(WebKitURISchemeRequest* request, gpointer user_data) {
  auto* app = static_cast<GtkShell::Impl*>(user_data);
  auto path = app_path_of(webkit_uri_scheme_request_get_uri(request));
  const EmbeddedFile* file =
      path ? embed::find_embedded_file(app->configuration.files, *path) : nullptr;
  if (!file) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto body = embed::decompress_embedded_file(*file);
  if (!body) {
    std::cerr << "[Pendula] " << body.error() << "\n";
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, body.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* owned = new std::string(std::move(*body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, gint64(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  const std::string type(file->content_type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Content-Length",
                              std::to_string(g_bytes_get_size(bytes)).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    if (!navigation_allowed(webkit_uri_request_get_uri(request))) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

}  // namespace

// ------------------------------------------------------------------ windows and tray

namespace {

class GtkWindowHandle final : public Window {
 public:
  GtkWindowHandle(GtkShell::Impl* app, std::string label) : app_(app), label_(std::move(label)) {}
  Result<void> show() override {
    return apply([](GtkWidget* w) { gtk_widget_show(w); });
  }
  Result<void> unminimize() override {
    return apply([](GtkWidget* w) { gtk_window_deiconify(GTK_WINDOW(w)); });
  }
  Result<void> set_focus() override {
    return apply([](GtkWidget* w) { GtkShell::Impl::present(w); });
  }
  Result<void> request_attention() override {
    return apply([](GtkWidget* w) { GtkShell::Impl::request_attention(w); });
  }

 private:
  Result<void> apply(void (*action)(GtkWidget*)) {
    {
      std::lock_guard lock(app_->labels_mutex);
      if (std::find(app_->live_labels.begin(), app_->live_labels.end(), label_) ==
          app_->live_labels.end()) {
        return make_error("window " + label_ + " is closed");
      }
    }
    MainQueue::instance().post([app = app_, label = label_, action] {
      if (auto* record = app->window_record(label)) action(record->window);
    });
    return {};
  }
  GtkShell::Impl* app_;
  std::string label_;
};

class GtkTrayHandle final : public Tray {
 public:
  explicit GtkTrayHandle(GtkShell::Impl* app) : app_(app) {}
  Result<void> set_title(std::optional<std::string> title) override {
    MainQueue::instance().post([app = app_, t = title.value_or("")] {
      if (app->tray_) app->tray_->set_label(t);
    });
    return {};
  }
  Result<void> set_tooltip(std::string tooltip) override {
    MainQueue::instance().post([app = app_, t = std::move(tooltip)] {
      if (app->tray_) app->tray_->set_tooltip(t);
    });
    return {};
  }

 private:
  GtkShell::Impl* app_;
};

}  // namespace

std::shared_ptr<Window> GtkShell::Impl::get_window(std::string_view label) {
  std::lock_guard lock(labels_mutex);
  if (std::find(live_labels.begin(), live_labels.end(), label) == live_labels.end()) return nullptr;
  return std::make_shared<GtkWindowHandle>(this, std::string(label));
}

Result<void> GtkShell::Impl::create_tray(TrayDefinition def) {
  auto make = [this](TrayDefinition d) -> Result<void> {
    if (tray_) return make_error("this shell shows one tray item");
    std::string id = d.id;
    auto tray = gtk::SniTray::create(std::move(d), configuration.product_name);
    if (!tray) return make_error(tray.error());
    tray_ = std::move(*tray);
    std::lock_guard lock(trays_mutex);
    tray_ids.push_back(id);
    return {};
  };
  if (MainQueue::instance().on_main_thread()) return make(std::move(def));
  // From another thread: build it on the main thread and wait for the outcome.
  std::mutex m;
  std::condition_variable cv;
  std::optional<Result<void>> outcome;
  MainQueue::instance().post([&, d = std::move(def)]() mutable {
    auto r = make(std::move(d));
    std::lock_guard lock(m);
    outcome = std::move(r);
    cv.notify_all();
  });
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return outcome.has_value(); });
  return std::move(*outcome);
}

std::shared_ptr<Tray> GtkShell::Impl::tray_by_id(std::string_view id) {
  std::lock_guard lock(trays_mutex);
  if (std::find(tray_ids.begin(), tray_ids.end(), id) == tray_ids.end()) return nullptr;
  return std::make_shared<GtkTrayHandle>(this);
}

Result<void> GtkShell::Impl::register_url_schemes() {
  if (configuration.url_schemes.empty()) return {};
  // The user's applications folder, where the desktop looks for handlers.
  const char* data_home = g_get_user_data_dir();
  const fs::path dir = fs::path(data_home) / "applications";
  const std::string entry_name = configuration.identifier + ".desktop";
  const fs::path entry = dir / entry_name;
  std::error_code ec;
  if (!fs::exists(entry, ec)) {
    fs::create_directories(dir, ec);
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return make_error("cannot find the program's own path");
    const auto exec = desktop_exec_quote(std::string(exe, std::size_t(n)));
    if (!exec) return make_error("the program's path cannot be written in a desktop entry");
    std::string mime;
    for (const auto& s : configuration.url_schemes) mime += "x-scheme-handler/" + s + ";";
    std::ofstream out(entry);
    out << "[Desktop Entry]\nType=Application\nName=Pendula Tracker\n"
        << "Comment=Time and activity tracker\n"
        << "Exec=" << *exec << " %u\n"
        << "Icon=" << configuration.identifier << "\nTerminal=false\nNoDisplay=true\n"
        << "Categories=Office;ProjectManagement;\nMimeType=" << mime << "\n";
    if (!out) return make_error("cannot write " + entry.string());
  }
  for (const auto& s : configuration.url_schemes) {
    const std::string handler = "x-scheme-handler/" + s;
    gchar* argv[] = {const_cast<gchar*>("xdg-mime"), const_cast<gchar*>("default"),
                     const_cast<gchar*>(entry_name.c_str()), const_cast<gchar*>(handler.c_str()),
                     nullptr};
    GError* error = nullptr;
    GPid pid = 0;
    if (!g_spawn_async(nullptr, argv, nullptr,
                       GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                   G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                       nullptr, nullptr, &pid, &error)) {
      std::string why = error ? error->message : "spawn failed";
      g_clear_error(&error);
      return make_error("xdg-mime: " + why);
    }
    g_child_watch_add(
        pid, [](GPid p, gint, gpointer) { g_spawn_close_pid(p); }, nullptr);
  }
  return {};
}

// ------------------------------------------------------------------ building

Result<void> GtkShell::Impl::build_context() {
  std::string data_dir = options->web_data_directory;
  if (data_dir.empty()) data_dir = (fs::current_path() / "webdata").string();
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  const std::string cache_dir = (fs::path(data_dir) / "cache").string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  if (!context) return make_error("the web view could not start");
  // One small page from the program itself and API calls that must not be cached: the
  // lean model keeps the web process's memory and page caches near empty.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  if (options->automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(
        context, "automation-started",
        G_CALLBACK((+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
          auto* self = static_cast<Impl*>(data);
          WebKitApplicationInfo* info = webkit_application_info_new();
          webkit_application_info_set_name(info, self->configuration.product_name.c_str());
          unsigned major = 0, minor = 0, micro = 0;
          std::sscanf(self->configuration.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
          webkit_application_info_set_version(info, guint64(major), guint64(minor), guint64(micro));
          webkit_automation_session_set_application_info(session, info);
          webkit_application_info_unref(info);
          g_signal_connect(session, "create-web-view",
                           G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                             return static_cast<Impl*>(d)->main_view();
                           }),
                           self);
        })),
        this);
  }

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure (so the page is a secure context) and CORS-enabled; never "local", which
  // would break same-origin fetches.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  webkit_web_context_register_uri_scheme(context, kScheme, on_app_scheme, this, nullptr);

  content_manager = webkit_user_content_manager_new();
  g_signal_connect(content_manager, "script-message-with-reply-received::bridge",
                   G_CALLBACK(on_bridge_message), this);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          content_manager, gtk::kRelayHandler, gtk::kRelayWorld)) {
    return make_error("the command bridge could not be registered");
  }
  const gchar* allow[] = {"pendula-ui://main/*", nullptr};
  WebKitUserScript* relay = webkit_user_script_new_for_world(
      gtk::kRelayScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, gtk::kRelayWorld, allow, nullptr);
  webkit_user_content_manager_add_script(content_manager, relay);
  webkit_user_script_unref(relay);
  return {};
}

Result<void> GtkShell::Impl::create_window(const WindowDefinition& def) {
  auto record = std::make_unique<WindowRecord>();
  record->definition = def;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), def.title.c_str());
  gtk_window_set_resizable(GTK_WINDOW(window), def.resizable);
  if (def.width > 0 && def.height > 0)
    gtk_window_set_default_size(GTK_WINDOW(window), def.width, def.height);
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
  if (mask)
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GdkWindowHints(mask));
  if (configuration.default_window_icon) {
    if (GdkPixbuf* icon = pixbuf_of(*configuration.default_window_icon)) {
      gtk_window_set_icon(GTK_WINDOW(window), icon);
      g_object_unref(icon);
    }
  }

  auto* view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content_manager,
      "is-controlled-by-automation", gboolean(options->automation), nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_hardware_acceleration_policy(settings, acceleration_policy());
  // Nothing in the window goes back or forward: no page cache to keep.
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, console_to_stdout());
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view, "load-changed",
                   G_CALLBACK((+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     // A new document has its own listeners: queue until it says so.
                     if (event == WEBKIT_LOAD_COMMITTED)
                       static_cast<Impl*>(data)->listeners_ready = false;
                   })),
                   this);
  // The automation session closes its window this way; a page on its own cannot
  // close the window (it has no say over the window).
  if (options->automation) {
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
  g_signal_connect(
      window, "destroy", G_CALLBACK((+[](GtkWidget* w, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        auto* rec = static_cast<WindowRecord*>(g_object_get_data(G_OBJECT(w), "pendula-record"));
        if (!rec) return;
        {
          std::lock_guard lock(self->labels_mutex);
          std::erase(self->live_labels, rec->definition.label);
        }
        rec->window = nullptr;
        rec->view = nullptr;
        // The shell's default: closing the last window ends the program.
        bool any = false;
        for (auto& r : self->windows) any = any || r->window;
        if (!any && self->loop_running) {
          self->loop_running = false;
          gtk_main_quit();
        }
      })),
      this);

  std::string url = def.url;
  while (!url.empty() && url.front() == '/') url.erase(url.begin());
  const std::string address = std::string(kScheme) + "://" + kHost + "/" + url;
  webkit_web_view_load_uri(view, address.c_str());
  gtk_widget_show(GTK_WIDGET(view));
  if (def.visible) {
    gtk_widget_show(window);
    if (def.focused) present(window);
  } else {
    gtk_widget_realize(window);
  }
  {
    std::lock_guard lock(labels_mutex);
    live_labels.push_back(def.label);
  }
  windows.push_back(std::move(record));
  return {};
}

// ------------------------------------------------------------------ the shell

GtkShell::GtkShell(GtkShellOptions options)
    : options_(std::move(options)), impl_(std::make_shared<Impl>()) {
  impl_->options = &options_;
}

GtkShell::~GtkShell() {
  impl_->stop_command_thread();
  // Runtime tasks (the tray refresher) hold the application for the life of the
  // process and may still be running on the runtime's workers: keep it alive.
  new std::shared_ptr<Impl>(impl_);
}

void GtkShell::open_urls(std::vector<std::string> links) {
  {
    std::lock_guard lock(impl_->pending_mutex);
    if (!impl_->setup_done) {
      impl_->pending_urls.push_back(std::move(links));
      return;
    }
  }
  MainQueue::instance().post([impl = impl_.get(), l = std::move(links)]() mutable {
    impl->deliver_open_urls(std::move(l));
  });
}

Result<int> GtkShell::run(AppDefinition definition, AppConfiguration configuration) {
  Impl& app = *impl_;
  app.definition = std::move(definition);
  app.configuration = std::move(configuration);
  MainQueue::instance().set_main_thread();
  app.runtime_ = options_.runtime ? options_.runtime : std::make_shared<AsioRuntime>(2);

  const char* session = std::getenv("XDG_SESSION_TYPE");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((wayland && *wayland) || (session && g_ascii_strcasecmp(session, "wayland") == 0)) {
    std::cerr << "[Pendula] Wayland session: running through XWayland. Input counts, window titles "
                 "and screenshots will only see X11 applications.\n";
  }
  // The platform services are X11 ones: always use GDK's X11 backend.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) {
    return make_error("GTK could not open a display (is DISPLAY set?)");
  }
  if (auto built = app.build_context(); !built) return make_error(built.error());
  app.command_thread = std::thread([&app] { app.command_loop(); });
  for (const auto& def : app.configuration.windows) {
    if (auto made = app.create_window(def); !made) return make_error(made.error());
  }

  app.loop_running = true;
  if (options_.on_started) options_.on_started(*this);
  if (app.definition.setup) {
    if (auto set = app.definition.setup(app); !set) {
      app.loop_running = false;
      app.stop_command_thread();
      return make_error("setup failed: " + set.error());
    }
  }
  {
    std::lock_guard lock(app.pending_mutex);
    app.setup_done = true;
    for (auto& links : app.pending_urls) {
      MainQueue::instance().post(
          [impl = &app, l = std::move(links)]() mutable { impl->deliver_open_urls(std::move(l)); });
    }
    app.pending_urls.clear();
  }
  // The loop may already have been asked to end (e.g. the last window closed in setup).
  if (app.loop_running) gtk_main();
  app.loop_running = false;
  app.stop_command_thread();
  return app.exit_code;
}

}  // namespace pendula::shell
