#pragma once
// JSON text as the page receives it: compact, invalid UTF-8 replaced rather than thrown on.

#include <string>

#include "pendula/shell/shell.hpp"

namespace pendula::shell::gtk {

inline std::string to_json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace pendula::shell::gtk
