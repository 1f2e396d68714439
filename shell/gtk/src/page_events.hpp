#pragma once
// Events to the page and the page's readiness for them. An event emitted before the page
// has said its listeners are ready waits in a queue (the oldest dropped beyond a bound);
// every new top-frame document starts not ready again. Main thread only.

#include <webkit2/webkit2.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <utility>

namespace pendula::shell::gtk {

class PageEvents {
 public:
  static constexpr std::size_t kMaxQueued = 4096;

  // `view` answers the web view events go to (none: they are dropped once ready).
  explicit PageEvents(std::function<WebKitWebView*()> view) : view_(std::move(view)) {}

  // Delivers `json` (JSON text) as `event`, or queues it until the page is ready.
  void deliver(const std::string& event, const std::string& json);
  // The page's "listeners ready" notice: the queue goes out, in order.
  void set_ready();
  // Watches `view` for new documents, which are not ready until they say so.
  void watch(WebKitWebView* view);

 private:
  std::function<WebKitWebView*()> view_;
  bool ready_ = false;
  std::deque<std::pair<std::string, std::string>> queued_;
};

}  // namespace pendula::shell::gtk
