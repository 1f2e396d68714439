#include "core/window_watcher/decision.hpp"

#include "core/text/utf8.hpp"

namespace pendula::window_watcher {
namespace {

std::string decoded_and_trimmed(const std::string& bytes) {
  return trim_white_space(decode_utf8_lossy(bytes));
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  return text::to_valid_lossy(bytes);
}

std::string trim_white_space(std::string_view value) {
  return std::string(text::trim_white_space(value));
}

ActiveWindowInfo decide_active_window(const std::optional<QueryAnswer>& query,
                                      const ToolRunner& app_name_tool,
                                      const ToolRunner& title_tool) {
  if (query && !query->app_name.empty()) {
    return ActiveWindowInfo{query->app_name, query->title, query->process_id};
  }

  const std::optional<ToolRun> first = app_name_tool();
  const std::string app_name =
      first && first->success ? decoded_and_trimmed(first->standard_output) : std::string();
  if (app_name.empty()) {
    return ActiveWindowInfo{std::string(kUnknownAppName), std::string(kUnknownAppTitle), 0};
  }

  const std::optional<ToolRun> second = title_tool();
  std::string title;
  if (!second) {
    title = kTitleToolFailedTitle;
  } else {
    // Whatever the exit status: a failed run usually just prints nothing.
    title = decoded_and_trimmed(second->standard_output);
    if (title.empty()) title = kEmptyTitle;
  }
  return ActiveWindowInfo{app_name, title, 0};
}

}  // namespace pendula::window_watcher
