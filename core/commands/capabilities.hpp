#pragma once
// The capability report as the UI layer reads it (get_capability_report): what the
// platform measures in this session, and the one-line notice the window shows.

#include <string>

#include "pendula/platform/session.hpp"

namespace pendula::commands {

// "measured", "partial", "unavailable".
const char* coverage_name(platform::Coverage coverage);

// "Not measured in this session: active window. Partly measured: input counts." Each
// part only when some capability is in it; empty when everything is measured.
std::string capability_notice(const platform::CapabilityReport& report);

// {"session", "desktop", "input_counts", "idle_time", "active_window", "screenshots"
// (each {"coverage", "reason"}), "notice"}, keys in that order.
std::string to_json_text(const platform::CapabilityReport& report);

}  // namespace pendula::commands
