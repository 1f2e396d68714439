#include "core/commands/real_services.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "core/screen_capture/base64.hpp"
#include "core/screen_capture/jpeg.hpp"
#include "core/screen_capture/preview.hpp"
#include "pendula/settings.hpp"
#include "pendula/shell/fake.hpp"

namespace pendula::commands {
namespace {

namespace fs = std::filesystem;
using shell::Json;
using shell::fake::FakeApp;
using shell::fake::FakeCall;

// The launch-at-login commands through the real binding, against a private config folder.
TEST(RealServices, LaunchAtLoginCommandsWriteTheAutostartEntry) {
  char pattern[] = "/tmp/pendula-commands-real-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  std::optional<std::string> saved_value = saved ? std::optional<std::string>(saved) : std::nullopt;
  setenv("XDG_CONFIG_HOME", pattern, 1);
  const fs::path entry =
      dir / "autostart" / (std::string(settings::application_identifier) + ".desktop");

  FakeApp app;
  auto handler = make_command_handler(real_command_services());
  auto call = [&](const char* name, const char* args) {
    auto c = FakeCall::make(name, Json::parse(args));
    EXPECT_TRUE(handler(c, app)) << name;
    EXPECT_EQ(c->reply_attempts(), 1) << name;
    return c;
  };
  struct Step {
    const char* name;
    const char* args;
    const char* reply;
    bool entry_after;
  };
  const Step steps[] = {
      {"get_launch_at_login", "{}", "false", false},
      {"set_launch_at_login", R"({"enabled": true})", "null", true},
      {"get_launch_at_login", "{}", "true", true},
      {"set_launch_at_login", R"({"enabled": false})", "null", false},
      {"get_launch_at_login", "{}", "false", false},
  };
  for (const auto& step : steps) {
    auto reply = call(step.name, step.args);
    EXPECT_EQ(reply->reply_text(), step.reply)
        << step.name << " " << step.args << ": " << reply->error().value_or("");
    EXPECT_EQ(fs::exists(entry), step.entry_after) << step.name << " " << step.args;
  }

  // A folder in the entry's place: the system's reason reaches the reply.
  fs::create_directories(entry / "inside");
  auto refused = call("set_launch_at_login", R"({"enabled": true})");
  ASSERT_TRUE(refused->error().has_value());
  EXPECT_NE(refused->error()->find(std::generic_category().message(EISDIR)), std::string::npos)
      << *refused->error();

  if (saved_value) {
    setenv("XDG_CONFIG_HOME", saved_value->c_str(), 1);
  } else {
    unsetenv("XDG_CONFIG_HOME");
  }
  fs::remove_all(dir);
}

// Without a display there is no idle counter to read and no input tap to stand in:
// the command says so rather than answer 0.
// Whichever capture the session plugged in, what it hands out can be previewed; a failed
// capture leaves nothing behind.
TEST(RealServices, EveryCaptureHandedOutCanBePreviewed) {
  screen_capture::forget_captures();
  std::vector<std::uint8_t> grey(640 * 360 * 3, 128);
  auto jpeg = screen_capture::encode_jpeg({grey.data(), 640, 360, 640 * 3, 3, false});
  ASSERT_TRUE(jpeg) << jpeg.error();
  const std::string url = screen_capture::jpeg_data_url(jpeg->data(), jpeg->size());

  CommandServices services = real_command_services();
  bool fail = false;
  services.take_screenshot = [&](bool blur) -> Result<screen_capture::CapturedScreenResult> {
    if (fail) return make_error("the portal said no");
    return screen_capture::CapturedScreenResult{url, 640, 360, blur};
  };
  keep_captures_for_preview(services);
  const std::string tail = url.substr(url.size() - 64);

  fail = true;
  ASSERT_FALSE(services.take_screenshot(false));
  EXPECT_FALSE(services.preview_screenshot(url.size(), tail, 320, 180));

  fail = false;
  auto shot = services.take_screenshot(true);
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_EQ(shot->base64_image, url);
  EXPECT_TRUE(shot->is_blurred);
  auto preview = services.preview_screenshot(url.size(), tail, 320, 180);
  ASSERT_TRUE(preview) << preview.error();
  ASSERT_TRUE(preview->has_value());
  EXPECT_EQ((*preview)->rfind("data:image/jpeg;base64,", 0), 0u);
  screen_capture::forget_captures();
}

TEST(RealServices, IdleSecondsWithoutADisplayIsTheUnavailableError) {
  const char* saved = std::getenv("DISPLAY");
  std::optional<std::string> saved_value = saved ? std::optional<std::string>(saved) : std::nullopt;
  unsetenv("DISPLAY");
  FakeApp app;
  auto handler = make_command_handler(real_command_services());
  auto c = FakeCall::make("get_idle_seconds", Json::object());
  EXPECT_TRUE(handler(c, app));
  EXPECT_EQ(c->reply_attempts(), 1);
  EXPECT_EQ(c->error(), "idle time is not available on this display");
  if (saved_value) setenv("DISPLAY", saved_value->c_str(), 1);
}

}  // namespace
}  // namespace pendula::commands
