// The in-process query and the X tool runs against real windows under a window manager.
#include <gtest/gtest.h>
// clang-format off
#include "testing/test_window.hpp"
// clang-format on

#include <unistd.h>

#include <thread>
#include <vector>

#include "pendula/platform/active_window.hpp"

namespace pendula::platform {
namespace {

using pendula::testing::TestWindow;
using pendula::testing::WindowSetup;

class FrontWindowX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    dpy_ = XOpenDisplay(nullptr);
    ASSERT_NE(dpy_, nullptr) << "run under scripts/with-display --wm";
  }
  void TearDown() override {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  Display* dpy_ = nullptr;
};

TEST_F(FrontWindowX11, ReportsTheActiveWindowsClassTitleAndPid) {
  struct Row {
    const char* what;
    WindowSetup setup;
    std::string app_name;
    std::string title;
    std::uint64_t pid;  // 0: the test process itself, as the server knows its client
  };
  const std::vector<Row> rows = {
      {"every property set",
       {300, 200, "pendula-probe", "PendulaProbe", "R\xC3\xA9sum\xC3\xA9 \xE2\x80\x94 draft",
        "ascii fallback", 424242},
       "PendulaProbe",
       "R\xC3\xA9sum\xC3\xA9 \xE2\x80\x94 draft",
       424242},
      {"only WM_NAME, in ISO 8859-1, and no _NET_WM_PID",
       {320, 240, "editor",
        "Caf\xE9"
        "Edit",
        std::nullopt, "caf\xE9 menu", std::nullopt},
       "Caf\xC3\xA9"
       "Edit",
       "caf\xC3\xA9 menu",
       0},
      {"no title at all",
       {400, 300, "x", "Untitled", std::nullopt, std::nullopt, 777},
       "Untitled",
       "",
       777},
      {"NUL-terminated title, empty _NET_WM_NAME falls back to WM_NAME",
       {300, 200, "nul", "Terminated", "", std::string("Old client\0", 11), 8080},
       "Terminated",
       "Old client",
       8080},
      {"invalid UTF-8 in _NET_WM_NAME is repaired",
       {300, 200, "bad", "BadBytes", "ok\xFF", std::nullopt, 9090},
       "BadBytes",
       "ok\xEF\xBF\xBD",
       9090},
      {"exactly 50 x 50",
       {50, 50, "tiny", "Fifty", "fifty", std::nullopt, 5050},
       "Fifty",
       "fifty",
       5050},
  };
  for (const auto& row : rows) {
    TestWindow window(dpy_, row.setup);
    ASSERT_TRUE(window.activate()) << row.what;
    const auto front = query_front_window();
    ASSERT_TRUE(front.ok()) << row.what << ": " << front.error();
    EXPECT_EQ(front->app_name, row.app_name) << row.what;
    EXPECT_EQ(front->title, row.title) << row.what;
    EXPECT_EQ(front->process_id, row.pid != 0 ? row.pid : static_cast<std::uint64_t>(getpid()))
        << row.what;
  }
}

TEST_F(FrontWindowX11, FailsForSmallOrNamelessWindows) {
  struct Row {
    const char* what;
    WindowSetup setup;
    std::string reason;
  };
  const std::vector<Row> rows = {
      {"40 x 40", {40, 40, "small", "Small", "small one", std::nullopt, 4040}, "smaller"},
      {"too narrow", {49, 300, "narrow", "Narrow", "narrow one", std::nullopt, 49}, "smaller"},
      {"too low", {300, 49, "low", "Low", "low one", std::nullopt, 49}, "smaller"},
      {"no WM_CLASS",
       {300, 200, std::nullopt, std::nullopt, "classless", std::nullopt, 1},
       "no application name"},
      {"empty class",
       {300, 200, "inst", "", "empty class", std::nullopt, 1},
       "no application name"},
  };
  for (const auto& row : rows) {
    TestWindow window(dpy_, row.setup);
    ASSERT_TRUE(window.activate()) << row.what;
    const auto front = query_front_window();
    ASSERT_FALSE(front.ok()) << row.what << " gave " << front->app_name;
    EXPECT_NE(front.error().find(row.reason), std::string::npos)
        << row.what << ": " << front.error();
  }
  // With the windows gone there is nothing active to report.
  XSync(dpy_, False);
}

TEST_F(FrontWindowX11, ConcurrentCallersShareTheConnection) {
  TestWindow window(dpy_, {300, 200, "shared", "Shared", "one connection", std::nullopt, 99});
  ASSERT_TRUE(window.activate());
  std::vector<std::thread> threads;
  std::vector<int> good(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&good, t] {
      for (int i = 0; i < 200; ++i) {
        const auto front = query_front_window();
        if (front.ok() && front->app_name == "Shared" && front->title == "one connection" &&
            front->process_id == 99) {
          ++good[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(good[t], 200) << "thread " << t;
}

TEST_F(FrontWindowX11, ToolRunsNameTheActiveWindow) {
  struct Row {
    WindowSetup setup;
    std::string app_name;
    std::string title;
  };
  const std::vector<Row> rows = {
      {{300, 200, "tool-probe", "ToolProbe", "Tool title", std::nullopt, 1},
       "ToolProbe",
       "Tool title\n"},
      {{40, 40, "small", "SmallTool", "small title", std::nullopt, 1},
       "SmallTool",
       "small title\n"},
  };
  for (const auto& row : rows) {
    TestWindow window(dpy_, row.setup);
    ASSERT_TRUE(window.activate());
    const auto app = run_front_app_name_tool();
    ASSERT_TRUE(app.has_value()) << "xprop is missing";
    EXPECT_TRUE(app->success);
    EXPECT_EQ(app->standard_output, row.app_name);
    const auto title = run_front_window_title_tool();
    ASSERT_TRUE(title.has_value()) << "xdotool is missing";
    EXPECT_TRUE(title->success);
    EXPECT_EQ(title->standard_output, row.title);
  }
}

}  // namespace
}  // namespace pendula::platform
