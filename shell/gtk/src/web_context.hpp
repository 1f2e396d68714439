#pragma once
// The web context every view shares: persistent web data (local storage) in its folder, the
// UI files on the app origin, automation when WebKitWebDriver drives the program, and the
// user content manager that carries the bridge.

#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "pendula/shell/shell.hpp"

namespace pendula::shell::gtk {

struct WebContextSetup {
  std::string data_directory;  // empty: "webdata" in the working directory
  std::string extensions_directory;  // empty: the web process loads no module of ours
  bool automation = false;
  const AppConfiguration* configuration = nullptr;  // name and version for automation
  // The view an automation session drives (main thread).
  std::function<WebKitWebView*()> automated_view;
};

struct WebContext {
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content_manager = nullptr;
};

// Main thread, after GTK has started. `setup` must outlive the context.
Result<WebContext> make_web_context(const WebContextSetup& setup);

}  // namespace pendula::shell::gtk
