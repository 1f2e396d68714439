#include "core/window_watcher/decision.hpp"

namespace pendula::window_watcher {
namespace {

struct Range {
  unsigned char lo;
  unsigned char hi;
};

// Allowed second bytes for a lead byte, per the well-formed UTF-8 table; length 0 if the
// byte cannot start a sequence.
struct Lead {
  std::size_t length;
  Range second;
};

Lead lead_of(unsigned char c) {
  if (c < 0x80) return {1, {0, 0}};
  if (c >= 0xC2 && c <= 0xDF) return {2, {0x80, 0xBF}};
  if (c == 0xE0) return {3, {0xA0, 0xBF}};
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return {3, {0x80, 0xBF}};
  if (c == 0xED) return {3, {0x80, 0x9F}};
  if (c == 0xF0) return {4, {0x90, 0xBF}};
  if (c >= 0xF1 && c <= 0xF3) return {4, {0x80, 0xBF}};
  if (c == 0xF4) return {4, {0x80, 0x8F}};
  return {0, {0, 0}};
}

// Decodes one code point of valid UTF-8 starting at `i`; returns its length.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return len;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string decoded_and_trimmed(const std::string& bytes) {
  return trim_white_space(decode_utf8_lossy(bytes));
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    const Lead lead = lead_of(c);
    if (lead.length == 1) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t matched = lead.length == 0 ? 0 : 1;
    while (matched > 0 && matched < lead.length && i + matched < bytes.size()) {
      const auto b = static_cast<unsigned char>(bytes[i + matched]);
      const Range r = matched == 1 ? lead.second : Range{0x80, 0xBF};
      if (b < r.lo || b > r.hi) break;
      ++matched;
    }
    if (matched == lead.length && matched > 0) {
      out.append(bytes.substr(i, matched));
      i += matched;
    } else {
      out.append("\xEF\xBF\xBD");
      i += matched == 0 ? 1 : matched;
    }
  }
  return out;
}

std::string trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp = 0;
    const std::size_t len = decode_at(text, begin, cp);
    if (!is_white_space(cp)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    char32_t cp = 0;
    decode_at(text, start, cp);
    if (!is_white_space(cp)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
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
