#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pendula/platform/active_window.hpp"
#include "pendula/platform/process.hpp"

namespace pendula::platform {
namespace {

TEST(XpropParsing, WindowId) {
  struct Row {
    std::string output;
    std::optional<std::uint32_t> id;
  };
  const std::vector<Row> rows = {
      {"_NET_ACTIVE_WINDOW: window id # 0x1e00004\n", 0x1e00004},
      {"_NET_ACTIVE_WINDOW(WINDOW): window id # 0x400007\n", 0x400007},
      {"_NET_ACTIVE_WINDOW: window id # 0x0\n", 0},
      {"_NET_ACTIVE_WINDOW:  not found.\n", std::nullopt},
      {"_NET_ACTIVE_WINDOW: window id # 1234\n", std::nullopt},
      {"_NET_ACTIVE_WINDOW: window id # 0x\n", std::nullopt},
      {"_NET_ACTIVE_WINDOW: window id # 0x1ffffffffff\n", std::nullopt},  // not a 32-bit id
      {"", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(parse_xprop_window_id(r.output), r.id) << r.output;
}

TEST(XpropParsing, WmClassTakesTheClass) {
  struct Row {
    std::string output;
    std::optional<std::string> cls;
  };
  const std::vector<Row> rows = {
      {"WM_CLASS = \"xterm\", \"XTerm\"\n", "XTerm"},
      {"WM_CLASS(STRING) = \"navigator\", \"Firefox\"\n", "Firefox"},
      {"WM_CLASS = \"only\"\n", "only"},
      {"WM_CLASS = \"a\", \"  Spaced Name \\n\"\n", "  Spaced Name \n"},
      {"WM_CLASS = \"a\", \"say \\\"hi\\\" \\\\ ok\"\n", "say \"hi\" \\ ok"},
      {"WM_CLASS = \"a\", \"caf\\351\"\n", "caf\xE9"},
      {"WM_CLASS = \"a\", \"\"\n", ""},
      {"WM_CLASS:  not found.\n", std::nullopt},
      {"WM_CLASS = \"a\", \"unterminated\n", "a"},
  };
  for (const auto& r : rows) EXPECT_EQ(parse_xprop_wm_class(r.output), r.cls) << r.output;
}

TEST(RunTool, ReportsStartStatusAndOutput) {
  struct Row {
    const char* what;
    std::string program;
    std::vector<std::string> args;
    bool starts;
    bool success;
    std::string output;
  };
  const std::vector<Row> rows = {
      {"not on the search path", "pendula-no-such-tool", {}, false, false, ""},
      {"exit 0 with output", "sh", {"-c", "printf ' hello\\n'"}, true, true, " hello\n"},
      {"non-zero exit keeps output", "sh", {"-c", "printf name; exit 3"}, true, false, "name"},
      {"standard error is not output", "sh", {"-c", "echo oops >&2"}, true, true, ""},
      {"standard input is empty", "cat", {}, true, true, ""},
      {"killed by a signal", "sh", {"-c", "printf x; kill -9 $$"}, true, false, "x"},
      {"arguments are not re-parsed by a shell",
       "printf",
       {"%s|", "a b", "$(id)"},
       true,
       true,
       "a b|$(id)|"},
  };
  for (const auto& r : rows) {
    const auto out = run_tool(r.program, r.args);
    ASSERT_EQ(out.has_value(), r.starts) << r.what;
    if (!out) continue;
    EXPECT_EQ(out->success, r.success) << r.what;
    EXPECT_EQ(out->standard_output, r.output) << r.what;
  }
}

TEST(RunTool, KillsARunThatHangs) {
  const auto out = run_tool("sh", {"-c", "printf partial; exec sleep 30"}, 200);
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->success);
  EXPECT_EQ(out->standard_output, "partial");
}

TEST(RunTool, CapsTheOutput) {
  const auto out = run_tool("head", {"-c", "3000000", "/dev/zero"});
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->success) << "the tool must be able to finish writing";
  EXPECT_EQ(out->standard_output.size(), std::size_t{1} << 20);
}

// Quitting ends the program's one runner for good, so this runs in a child process of its own.
TEST(RunToolDeathTest, ARunStillGoingAtQuitIsEndedAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        using namespace std::chrono_literals;
        auto run = std::async(std::launch::async, [] {
          return run_tool("sh", {"-c", "trap '' TERM; printf started; exec sleep 30"}, 60000);
        });
        while (process_runner().runs_in_progress() == 0) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(50ms);  // past the trap, into the sleep
        const auto asked = std::chrono::steady_clock::now();
        if (process_runner().end_all(100ms) != 0) std::exit(2);
        const auto out = run.get();
        if (std::chrono::steady_clock::now() - asked > 1s) std::exit(3);
        if (!out || out->success || out->standard_output != "started") std::exit(4);
        // Later runs are refused outright.
        std::exit(run_tool("true", {}).has_value() ? 5 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace pendula::platform
