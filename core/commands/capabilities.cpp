#include "core/commands/capabilities.hpp"

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

namespace pendula::commands {
namespace {

using platform::CapabilityReport;
using platform::CapabilityState;
using platform::Coverage;

std::vector<std::pair<const char*, const CapabilityState*>> rows(const CapabilityReport& r) {
  return {{"input counts", &r.input_counts},
          {"idle time", &r.idle_time},
          {"active window", &r.active_window},
          {"screenshots", &r.screenshots}};
}

}  // namespace

const char* coverage_name(Coverage coverage) {
  switch (coverage) {
    case Coverage::measured: return "measured";
    case Coverage::partial: return "partial";
    case Coverage::unavailable: return "unavailable";
  }
  return "unavailable";
}

std::string capability_notice(const CapabilityReport& report) {
  std::string missing, partly;
  for (const auto& [name, state] : rows(report)) {
    if (state->coverage == Coverage::measured) continue;
    std::string& list = state->coverage == Coverage::unavailable ? missing : partly;
    list += (list.empty() ? "" : ", ") + std::string(name);
  }
  std::string notice;
  if (!missing.empty()) notice = "Not measured in this session: " + missing + ".";
  if (!partly.empty()) notice += (notice.empty() ? "" : " ") + ("Partly measured: " + partly + ".");
  return notice;
}

std::string to_json_text(const CapabilityReport& report) {
  nlohmann::ordered_json j;
  j["session"] = report.session;
  j["desktop"] = report.desktop;
  const std::pair<const char*, const CapabilityState*> fields[] = {
      {"input_counts", &report.input_counts},
      {"idle_time", &report.idle_time},
      {"active_window", &report.active_window},
      {"screenshots", &report.screenshots}};
  for (const auto& [key, state] : fields) {
    nlohmann::ordered_json s;
    s["coverage"] = coverage_name(state->coverage);
    s["reason"] = state->reason;
    j[key] = std::move(s);
  }
  j["notice"] = capability_notice(report);
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace pendula::commands
