#include "core/window_watcher/decision.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pendula::window_watcher {
namespace {

using MaybeRun = std::optional<ToolRun>;
const MaybeRun kCannotStart = std::nullopt;
MaybeRun ran(bool success, std::string out) {
  return ToolRun{success, std::move(out)};
}

TEST(DecideActiveWindow, Table) {
  struct Row {
    const char* what;
    std::optional<QueryAnswer> query;
    MaybeRun first;
    MaybeRun second;
    ActiveWindowInfo expected;
    int expected_runs;  // how many tools were started
  };
  const std::vector<Row> rows = {
      {"the query answers: no tool runs",
       QueryAnswer{"Firefox", "Inbox \xE2\x80\x94 Mail", 4321},
       ran(true, "Other"),
       ran(true, "Other title"),
       {"Firefox", "Inbox \xE2\x80\x94 Mail", 4321},
       0},
      {"query names pass through untrimmed",
       QueryAnswer{" Spaced ", "", 7},
       kCannotStart,
       kCannotStart,
       {" Spaced ", "", 7},
       0},
      {"query with an empty name falls back",
       QueryAnswer{"", "some title", 55},
       ran(true, "Code\n"),
       ran(true, "main.cpp\n"),
       {"Code", "main.cpp", 0},
       2},
      {"no query, both tools answer, trimmed",
       std::nullopt,
       ran(true, "   Terminal\n"),
       ran(true, "\t~/src \r\n"),
       {"Terminal", "~/src", 0},
       2},
      {"first tool cannot start",
       std::nullopt,
       kCannotStart,
       ran(true, "never asked"),
       {"Desktop Workspace", "Active Session", 0},
       1},
      {"first tool fails even after printing a name",
       std::nullopt,
       ran(false, "Terminal\n"),
       ran(true, "never asked"),
       {"Desktop Workspace", "Active Session", 0},
       1},
      {"first tool prints only white space",
       std::nullopt,
       ran(true, " \n\t\xC2\xA0\xE3\x80\x80\n"),
       ran(true, "never asked"),
       {"Desktop Workspace", "Active Session", 0},
       1},
      {"second tool cannot start",
       std::nullopt,
       ran(true, "Files\n"),
       kCannotStart,
       {"Files", "Active Window", 0},
       2},
      {"second tool prints nothing",
       std::nullopt,
       ran(true, "  Files"),
       ran(true, ""),
       {"Files", "Active Workspace", 0},
       2},
      {"second tool fails and prints nothing",
       std::nullopt,
       ran(true, "Files"),
       ran(false, "\n"),
       {"Files", "Active Workspace", 0},
       2},
      {"second tool's output counts whatever its status",
       std::nullopt,
       ran(true, "Files"),
       ran(false, " Downloads \n"),
       {"Files", "Downloads", 0},
       2},
      {"tool output that is not UTF-8 is repaired",
       std::nullopt,
       ran(true, "Caf\xE9\n"),
       ran(true, "\xFFtitle"),
       {"Caf\xEF\xBF\xBD", "\xEF\xBF\xBDtitle", 0},
       2},
  };
  for (const auto& row : rows) {
    int runs = 0;
    const ActiveWindowInfo got = decide_active_window(
        row.query,
        [&] {
          ++runs;
          return row.first;
        },
        [&] {
          ++runs;
          return row.second;
        });
    EXPECT_EQ(got.app_name, row.expected.app_name) << row.what;
    EXPECT_EQ(got.title, row.expected.title) << row.what;
    EXPECT_EQ(got.process_id, row.expected.process_id) << row.what;
    EXPECT_EQ(runs, row.expected_runs) << row.what;
  }
}

TEST(DecodeUtf8Lossy, ReplacesEachMaximalSubpart) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Row {
    std::string in;
    std::string out;
  };
  const std::vector<Row> rows = {
      {"plain", "plain"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xFFz", "a" + fffd + "z"},
      {"\xE2\x82", fffd},  // a truncated sequence is one replacement
      {"\xE2\x82z", fffd + "z"},
      {"\xC0\xAF", fffd + fffd},  // overlong forms never start a sequence
      {"\xE0\x80\x80", fffd + fffd + fffd},
      {"\xF0\x9F\x98", fffd},                           // cut short at the end
      {"\xED\xA0\x80", fffd + fffd + fffd},             // a surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // beyond U+10FFFF
      {"\x80\x80", fffd + fffd},
      {std::string("nul\0in", 6), std::string("nul\0in", 6)},
  };
  for (const auto& r : rows) EXPECT_EQ(decode_utf8_lossy(r.in), r.out) << r.in;
}

TEST(TrimWhiteSpace, StripsUnicodeWhiteSpaceAtBothEnds) {
  struct Row {
    std::string in;
    std::string out;
  };
  const std::vector<Row> rows = {
      {"", ""},
      {"   ", ""},
      {" a b ", "a b"},
      {"\t\n\v\f\rname\r\n", "name"},
      {"\xC2\xA0name\xE2\x80\x83", "name"},                      // no-break space, em space
      {"\xE3\x80\x80\xE5\x90\x8D\xE3\x80\x80", "\xE5\x90\x8D"},  // ideographic spaces
      {"\xE2\x80\x8Bzero", "\xE2\x80\x8Bzero"},  // zero-width space is not white space
      {"x\xC2\x85", "x"},                        // next line
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xC0\xA0name\xC0\xA0", "\xC0\xA0name\xC0\xA0"},  // an overlong space is no space
  };
  for (const auto& r : rows) EXPECT_EQ(trim_white_space(r.in), r.out) << r.in;
}

}  // namespace
}  // namespace pendula::window_watcher
