#pragma once
// The desktop shell on Linux: GTK 3 windows with WebKitGTK 4.1 web views, the UI files
// served from the program on the pendula-ui://main origin, the command bridge, a
// StatusNotifierItem tray and the deep-link facility.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pendula/shell/shell.hpp"

namespace pendula::shell {

class GtkShell;

struct GtkShellOptions {
  // The pendula: links on the command line of this (first) copy.
  std::vector<std::string> startup_links;
  // Lets WebKitWebDriver drive the web view (the --automation flag).
  bool automation = false;
  // GDK's display backends in order of preference (gdk_set_allowed_backends): "x11"
  // where the platform services are X11 ones; "wayland,x11" where the session's own
  // Wayland services are used, so the window is a native client there too.
  std::string gdk_backends = "x11";
  // Persistent web data (local storage); empty means "webdata" in the working directory.
  std::string web_data_directory;
  // The folder of the modules WebKit loads into the web process (the pendula-web-process
  // target); none are loaded when it is empty or missing.
  std::string web_process_extensions;
  // The async runtime handed to the core; an Asio pool of two workers when empty.
  std::shared_ptr<Runtime> runtime;
  // Runs on the main thread when run() has started, before the setup action: the
  // place to open channels that feed open_urls (run() is only reached by the copy
  // that holds the single-instance lock).
  std::function<void(GtkShell&)> on_started;
};

class GtkShell final : public Shell {
 public:
  explicit GtkShell(GtkShellOptions options);
  ~GtkShell() override;

  // Builds the application and runs the GTK main loop on the calling thread, which
  // must be the process's main thread. An error when GTK or the web view cannot start.
  Result<int> run(AppDefinition definition, AppConfiguration configuration) override;

  // A URL-opened notice from outside (a second launch). Any thread; before the loop
  // runs, notices are kept and delivered once setup is done. With no links it only
  // brings the main window forward.
  void open_urls(std::vector<std::string> links);

  struct Impl;

 private:
  GtkShellOptions options_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace pendula::shell
