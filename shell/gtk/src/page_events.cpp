#include "page_events.hpp"

#include <iostream>

#include "json_text.hpp"
#include "relay_script.hpp"

namespace pendula::shell::gtk {

void PageEvents::deliver(const std::string& event, const std::string& json) {
  if (!ready_) {
    if (queued_.size() >= kMaxQueued) {
      std::cerr << "[Pendula] Dropping the oldest queued event " << queued_.front().first
                << ": the page has not said its listeners are ready.\n";
      queued_.pop_front();
    }
    queued_.emplace_back(event, json);
    return;
  }
  WebKitWebView* view = view_ ? view_() : nullptr;
  if (!view) return;
  const std::string script =
      "window.__pendulaDeliverEvent(" + to_json_text(event) + ", " + to_json_text(json) + ")";
  webkit_web_view_evaluate_javascript(view, script.c_str(), gssize(script.size()), kRelayWorld,
                                      nullptr, nullptr, nullptr, nullptr);
}

void PageEvents::set_ready() {
  ready_ = true;
  auto batch = std::move(queued_);
  queued_.clear();
  for (auto& [event, json] : batch) deliver(event, json);
}

void PageEvents::watch(WebKitWebView* view) {
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     // A new document has its own listeners: queue until it says so.
                     if (event == WEBKIT_LOAD_COMMITTED) static_cast<PageEvents*>(data)->ready_ = false;
                   }),
                   this);
}

}  // namespace pendula::shell::gtk
