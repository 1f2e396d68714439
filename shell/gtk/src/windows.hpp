#pragma once
// The program's windows: one GTK window with one web view each, looked up by label.
// Records and widgets belong to the main thread; which labels exist can be asked from any
// thread, and window handles (App::get_window) hand their requests to the main thread.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pendula/shell/shell.hpp"

namespace pendula::shell::gtk {

// What every view is made with.
struct ViewSetup {
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content_manager = nullptr;
  bool automation = false;
  std::optional<Icon> icon;
  // Runs for each new view before it loads its page (navigation guard, page events).
  std::function<void(WebKitWebView* view, const std::string& home)> attach;
};

class Windows {
 public:
  // `last_closed` runs (main thread) when the last window has been destroyed.
  explicit Windows(std::function<void()> last_closed) : last_closed_(std::move(last_closed)) {}
  Windows(const Windows&) = delete;
  Windows& operator=(const Windows&) = delete;

  // Main thread. Makes the window and its view and starts loading its page.
  void create(const WindowDefinition& definition, const ViewSetup& setup);

  // Main thread: the first view that still exists (events and automation use it).
  WebKitWebView* main_view() const;
  // Main thread: the window labelled so, if it exists.
  GtkWidget* window(std::string_view label) const;
  // Main thread: shows, unminimises and raises the window with a current timestamp.
  void focus(std::string_view label);

  // Any thread: a handle whose requests are applied on the main thread, or nullptr.
  std::shared_ptr<Window> handle(std::string_view label);
  bool exists(std::string_view label) const;

  // Raises with a current server timestamp, which gets past the focus-stealing guard.
  static void present(GtkWidget* window);
  // Forward as far as the desktop allows, and flagged (urgency) if it keeps the focus away.
  static void request_attention(GtkWidget* window);

 private:
  struct Record {
    WindowDefinition definition;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
  };
  void destroyed(Record* record);

  std::function<void()> last_closed_;
  std::vector<std::unique_ptr<Record>> records_;  // main thread
  mutable std::mutex labels_mutex_;
  std::vector<std::string> live_labels_;  // windows that exist, for lookups from any thread
};

}  // namespace pendula::shell::gtk
