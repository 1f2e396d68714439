#include "app.hpp"

#include "json_text.hpp"
#include "main_queue.hpp"

namespace pendula::shell {

Result<void> GtkShell::Impl::emit(std::string_view event, const Json& payload) {
  gtk::MainQueue::instance().post([this, e = std::string(event), text = gtk::to_json_text(payload)] {
    events.deliver(e, text);
  });
  return {};
}

}  // namespace pendula::shell
