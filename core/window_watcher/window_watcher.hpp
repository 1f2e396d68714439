#pragma once
// The frontmost-window sampler behind the `get_active_app` command.

#include <cstdint>
#include <string>

#include "pendula/shell/result.hpp"

namespace pendula::window_watcher {

struct ActiveWindowInfo {
  std::string app_name;
  std::string title;
  std::uint64_t process_id = 0;
};

// Always answers with a record in practice (placeholders when nothing can be read);
// the Result leaves room for a watcher error text.
Result<ActiveWindowInfo> get_current_active_window();

}  // namespace pendula::window_watcher
