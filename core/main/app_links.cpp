#include "core/main/app_links.hpp"

#include "core/url/url.hpp"

namespace pendula::startup {

bool is_app_link(std::string_view text) {
  auto parsed = url::parse(text);
  return parsed && parsed->scheme() == kAppScheme;
}

std::vector<std::string> keep_app_links(std::vector<std::string> links, std::ostream& diagnostics) {
  std::vector<std::string> kept;
  kept.reserve(links.size());
  for (auto& link : links) {
    if (is_app_link(link)) {
      kept.push_back(std::move(link));
    } else {
      // The link itself stays out of the log: it is whatever the peer chose to send.
      diagnostics << "[Pendula] Dropped a handed-over link that is not a " << kAppScheme
                  << ": link (" << link.size() << " bytes).\n";
    }
  }
  diagnostics.flush();
  return kept;
}

}  // namespace pendula::startup
