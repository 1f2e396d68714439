#pragma once
// The page's side of the command bridge: the relay script in its private world, the
// script-message handler it talks to, and the calls it makes. A call is answered on the
// main thread whichever thread replies; replies after the first are ignored, and a call
// dropped unanswered rejects rather than leaving the page waiting. The shell's own
// requests (shell:startup_links, shell:listeners_ready) are answered here; every other
// call goes to the command dispatcher.

#include <webkit2/webkit2.h>

#include <string>
#include <vector>

#include "page_events.hpp"
#include "pendula/shell/command_dispatcher.hpp"
#include "pendula/shell/result.hpp"

namespace pendula::shell::gtk {

class Bridge {
 public:
  Bridge(const std::vector<std::string>& startup_links, PageEvents& events,
         CommandDispatcher& dispatcher)
      : startup_links_(startup_links), events_(events), dispatcher_(dispatcher) {}
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Registers the handler in the relay's world of `content_manager` and adds the relay,
  // top frame, pendula-ui://main pages only, at document start.
  Result<void> install(WebKitUserContentManager* content_manager);

 private:
  static gboolean on_message(WebKitUserContentManager*, JSCValue* message,
                             WebKitScriptMessageReply* reply, gpointer self);
  void receive(JSCValue* message, WebKitScriptMessageReply* reply);

  const std::vector<std::string>& startup_links_;
  PageEvents& events_;
  CommandDispatcher& dispatcher_;
};

}  // namespace pendula::shell::gtk
