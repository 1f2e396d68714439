#pragma once
// Which links are the program's own: those of its URL scheme, by the URL rules (the
// scheme in any letter case, surrounding spaces and control characters ignored), not
// by a text prefix.

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace pendula::startup {

inline constexpr std::string_view kAppScheme = "pendula";

bool is_app_link(std::string_view text);

// Links that another local process handed over: it is outside input even when it
// runs as the same user, so only the program's own links go on, in order; each
// other one is dropped with a line on `diagnostics` that does not repeat it.
std::vector<std::string> keep_app_links(std::vector<std::string> links, std::ostream& diagnostics);

}  // namespace pendula::startup
