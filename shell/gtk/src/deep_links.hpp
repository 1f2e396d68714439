#pragma once
// The deep-link facility: URL-opened notices (a second launch handing over its links) to
// the core's handlers and the page, and the registration of the program's URL schemes
// with the desktop.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "page_events.hpp"
#include "pendula/shell/shell.hpp"
#include "windows.hpp"

namespace pendula::shell::gtk {

class DeepLinks {
 public:
  DeepLinks(Windows& windows, PageEvents& events, const AppConfiguration& configuration)
      : windows_(windows), events_(events), configuration_(configuration) {}
  DeepLinks(const DeepLinks&) = delete;
  DeepLinks& operator=(const DeepLinks&) = delete;

  // App::on_open_url, any thread (applied on the main thread).
  void on_open_url(std::function<void(const Json&)> handler);
  // A URL-opened notice, any thread. Kept until setup is done; with no links it only
  // brings the main window forward.
  void open(std::vector<std::string> links);
  // Main thread, once the setup action has run: the notices kept so far go out.
  void setup_done();

  // Writes <identifier>.desktop under the user's applications folder when missing and
  // makes it the handler of each scheme (xdg-mime, not awaited).
  Result<void> register_schemes();

 private:
  void deliver(std::vector<std::string> links);  // main thread

  Windows& windows_;
  PageEvents& events_;
  const AppConfiguration& configuration_;
  std::vector<std::function<void(const Json&)>> handlers_;  // main thread
  std::mutex pending_mutex_;
  bool setup_done_ = false;
  std::vector<std::vector<std::string>> pending_;
};

}  // namespace pendula::shell::gtk
