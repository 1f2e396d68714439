// take_screenshot when there is no X server to capture: the tool path fails first (its
// notice goes to standard error) and the command fails with the direct path's error.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/screen_capture/capture_pipeline.hpp"
#include "core/screen_capture/screen_capture.hpp"

namespace pendula::screen_capture {
namespace {

TEST(ScreenCaptureWithoutDisplay, FailsWithTheDisplayErrorAfterTheToolNotice) {
  // A display number nobody serves, and a tool that cannot exist.
  setenv("DISPLAY", ":987654", 1);
  setenv(kCaptureToolVariable, "/nonexistent/pendula-capture-tool", 1);
  for (bool blur : {false, true}) {
    testing::internal::CaptureStderr();
    auto r = take_screenshot(blur);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Cannot open X display \":987654\"");
    EXPECT_EQ(err,
              "[Crewloom OS ScreenCapture] Native macOS capture notice: Failed to execute "
              "screencapture: No such file or directory, falling back to cross-platform "
              "engine...\n");
  }
  unsetenv(kCaptureToolVariable);
}

TEST(ScreenCaptureWithoutDisplay, ToolCommandComesFromTheSettingOrDefaultsToScrot) {
  struct Case {
    const char* setting;  // nullptr: unset
    std::vector<std::string> command;
  };
  const Case cases[] = {
      {nullptr, {"scrot", "-z", "-o", "-q", "75"}},
      {"", {"scrot", "-z", "-o", "-q", "75"}},
      {"   ", {"scrot", "-z", "-o", "-q", "75"}},
      {"grim -t jpeg -q 75", {"grim", "-t", "jpeg", "-q", "75"}},
      // No shell: quotes and metacharacters are plain argument text.
      {"tool 'a b' ;rm", {"tool", "'a", "b'", ";rm"}},
  };
  for (const auto& c : cases) {
    if (c.setting)
      setenv(kCaptureToolVariable, c.setting, 1);
    else
      unsetenv(kCaptureToolVariable);
    EXPECT_EQ(capture_tool_command(), c.command) << (c.setting ? c.setting : "(unset)");
  }
  unsetenv(kCaptureToolVariable);
}

}  // namespace
}  // namespace pendula::screen_capture
