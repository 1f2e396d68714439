// The watcher end to end under a window manager: real windows, the real X tools, and
// stand-in tools on the search path for the fallback's failure paths.
#include <gtest/gtest.h>
// clang-format off
#include "testing/test_window.hpp"
// clang-format on

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/window_watcher/window_watcher.hpp"

namespace pendula::window_watcher {
namespace {

namespace fs = std::filesystem;
using pendula::testing::TestWindow;
using pendula::testing::WindowSetup;

// A directory of stand-in tools that replaces the search path while it lives.
class StubPath {
 public:
  StubPath() {
    char tmpl[] = "/tmp/pendula-stub-tools-XXXXXX";
    dir_ = mkdtemp(tmpl);
    saved_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", dir_.c_str(), 1);
  }
  ~StubPath() {
    setenv("PATH", saved_.c_str(), 1);
    fs::remove_all(dir_);
  }
  void add(const std::string& name, const std::string& body) {
    const fs::path p = fs::path(dir_) / name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    chmod(p.c_str(), 0755);
  }
  fs::path dir() const { return dir_; }

 private:
  std::string dir_;
  std::string saved_;
};

// An xprop stand-in: the active window id for -root, a WM_CLASS line for -id (only for the
// id it gave out, so the id must flow from the first run to the second).
std::string xprop_stub(const std::string& root_line, int root_exit, const std::string& class_line,
                       int class_exit) {
  return "case \"$1\" in\n"
         "  -root) printf '%s\\n' '" +
         root_line + "'; exit " + std::to_string(root_exit) +
         ";;\n"
         "  -id) [ \"$2\" = 0x2a00007 ] || exit 9\n"
         "       printf '%s\\n' '" +
         class_line + "'; exit " + std::to_string(class_exit) +
         ";;\n"
         "esac\nexit 2\n";
}

std::string xdotool_stub(const std::string& output, int exit_code) {
  return "[ \"$1 $2\" = 'getactivewindow getwindowname' ] || exit 9\n"
         "printf '" +
         output + "'\nexit " + std::to_string(exit_code) + "\n";
}

class WindowWatcherX11 : public ::testing::Test {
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

TEST_F(WindowWatcherX11, ActiveWindowComesFromTheQueryWithoutStartingATool) {
  TestWindow window(dpy_, {480, 320, "pendula-editor", "PendulaEditor",
                           "notes.txt \xE2\x80\x94 Editor", std::nullopt, 31337});
  ASSERT_TRUE(window.activate());
  StubPath stubs;
  // Tripwires: any tool run leaves a mark.
  const std::string mark = (stubs.dir() / "ran").string();
  stubs.add("xprop", "echo xprop >> " + mark + "\nexit 1\n");
  stubs.add("xdotool", "echo xdotool >> " + mark + "\nexit 1\n");

  const auto info = get_current_active_window();
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->app_name, "PendulaEditor");
  EXPECT_EQ(info->title, "notes.txt \xE2\x80\x94 Editor");
  EXPECT_EQ(info->process_id, 31337u);
  EXPECT_FALSE(fs::exists(mark)) << "a tool was started on the common path";
}

TEST_F(WindowWatcherX11, SmallWindowIsLeftToTheRealTools) {
  TestWindow window(dpy_, {40, 40, "palette", "ColourPalette", "Swatches", std::nullopt, 4040});
  ASSERT_TRUE(window.activate());
  const auto info = get_current_active_window();
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->app_name, "ColourPalette");
  EXPECT_EQ(info->title, "Swatches");
  EXPECT_EQ(info->process_id, 0u) << "names from the tools carry no process id";
}

TEST_F(WindowWatcherX11, FallbackPathsWithStandInTools) {
  const std::string root_ok = "_NET_ACTIVE_WINDOW: window id # 0x2a00007";
  struct Row {
    const char* what;
    std::optional<std::string> xprop;    // script body; nullopt: not on the path
    std::optional<std::string> xdotool;  // likewise
    std::string app_name;
    std::string title;
  };
  const std::vector<Row> rows = {
      {"no tools at all", std::nullopt, std::nullopt, "Desktop Workspace", "Active Session"},
      {"xprop fails", "exit 1\n", xdotool_stub("Title", 0), "Desktop Workspace", "Active Session"},
      {"no active window", xprop_stub("_NET_ACTIVE_WINDOW: window id # 0x0", 0, "", 0),
       xdotool_stub("Title", 0), "Desktop Workspace", "Active Session"},
      {"class run exits non-zero after printing a name",
       xprop_stub(root_ok, 0, "WM_CLASS = \"i\", \"Named\"", 1), xdotool_stub("Title", 0),
       "Desktop Workspace", "Active Session"},
      {"class is only white space", xprop_stub(root_ok, 0, "WM_CLASS = \"i\", \"   \"", 0),
       xdotool_stub("Title", 0), "Desktop Workspace", "Active Session"},
      {"no xdotool", xprop_stub(root_ok, 0, "WM_CLASS = \"i\", \"  Spaced App\\n\"", 0),
       std::nullopt, "Spaced App", "Active Window"},
      {"title is only white space", xprop_stub(root_ok, 0, "WM_CLASS = \"i\", \"Files\"", 0),
       xdotool_stub("  \\n", 0), "Files", "Active Workspace"},
      {"title run fails without output", xprop_stub(root_ok, 0, "WM_CLASS = \"i\", \"Files\"", 0),
       xdotool_stub("", 1), "Files", "Active Workspace"},
      {"title kept whatever the exit status",
       xprop_stub(root_ok, 0, "WM_CLASS = \"i\", \"Files\"", 0), xdotool_stub("  Downloads \\n", 1),
       "Files", "Downloads"},
  };
  // A small active window makes the query step aside for every row.
  TestWindow window(dpy_, {40, 40, "small", "Small", "small", std::nullopt, 1});
  ASSERT_TRUE(window.activate());
  for (const auto& row : rows) {
    StubPath stubs;
    if (row.xprop) stubs.add("xprop", *row.xprop);
    if (row.xdotool) stubs.add("xdotool", *row.xdotool);
    const auto info = get_current_active_window();
    ASSERT_TRUE(info.ok()) << row.what;
    EXPECT_EQ(info->app_name, row.app_name) << row.what;
    EXPECT_EQ(info->title, row.title) << row.what;
    EXPECT_EQ(info->process_id, 0u) << row.what;
  }
}

}  // namespace
}  // namespace pendula::window_watcher
