#include "core/commands/commands.hpp"
#include "core/commands/capabilities.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "core/test_support/wait_until.hpp"
#include "pendula/shell/asio_runtime.hpp"
#include "pendula/shell/command_dispatcher.hpp"
#include "pendula/shell/fake.hpp"

namespace pendula::commands {
namespace {

using namespace std::chrono_literals;
using shell::Json;
using shell::fake::FakeApp;
using shell::fake::FakeCall;

struct CommandsFixture : ::testing::Test {
  FakeApp app;
  std::shared_ptr<tracker::TrackerState> state =
      tracker::TrackerState::create([this] { return app.virtual_runtime().now(); });

  int window_queries = 0;
  std::vector<bool> captures;
  std::vector<std::string> launched;
  Result<window_watcher::ActiveWindowInfo> window_answer =
      window_watcher::ActiveWindowInfo{"Code", "main.cpp \xE2\x80\x94 pendula", 4242};
  Result<screen_capture::CapturedScreenResult> capture_answer =
      screen_capture::CapturedScreenResult{"data:image/jpeg;base64,/9j/", 1920, 1080, true};
  Result<void> launch_answer = Result<void>::success();
  // The login entry as the fake autostart folder holds it; every switch recorded.
  bool login_entry_on = false;
  std::vector<bool> login_switches;
  int login_queries = 0;
  std::optional<std::string> login_read_error;
  std::optional<std::string> login_write_error;
  bool throw_from_watcher = false;
  // The system's idle counter as the fake reads it.
  Result<std::uint64_t> idle_answer = std::uint64_t{317};
  platform::CapabilityReport capabilities;
  int idle_queries = 0;
  struct PreviewAsked {
    std::size_t length;
    std::string tail;
    std::uint32_t width, height;
    bool operator==(const PreviewAsked&) const = default;
  };
  std::vector<PreviewAsked> previews;
  Result<std::optional<std::string>> preview_answer =
      std::optional<std::string>("data:image/jpeg;base64,/9j/small");

  shell::CommandHandler handler;

  void SetUp() override {
    app.set_state(std::make_shared<AppContext>(AppContext{state}));
    ASSERT_TRUE(tray::setup_tray(app).ok());
    CommandServices services;
    services.get_current_active_window = [this]() -> Result<window_watcher::ActiveWindowInfo> {
      ++window_queries;
      if (throw_from_watcher) throw std::runtime_error("display went away");
      return window_answer;
    };
    services.take_screenshot = [this](bool blur) {
      captures.push_back(blur);
      return capture_answer;
    };
    services.launch_link = [this](const std::string& link) {
      launched.push_back(link);
      return launch_answer;
    };
    services.get_launch_at_login = [this]() -> Result<bool> {
      ++login_queries;
      if (login_read_error) return make_error(*login_read_error);
      return login_entry_on;
    };
    services.set_launch_at_login = [this](bool enabled) -> Result<void> {
      login_switches.push_back(enabled);
      if (login_write_error) return make_error(*login_write_error);
      login_entry_on = enabled;
      return Result<void>::success();
    };
    services.get_idle_seconds = [this]() -> Result<std::uint64_t> {
      ++idle_queries;
      return idle_answer;
    };
    services.get_capability_report = [this] { return capabilities; };
    services.preview_screenshot =
        [this](std::size_t length, std::string_view tail, std::uint32_t width,
               std::uint32_t height) -> Result<std::optional<std::string>> {
      previews.push_back({length, std::string(tail), width, height});
      return preview_answer;
    };
    services.wall_clock = [this]() -> std::optional<std::chrono::nanoseconds> {
      return 1'700'000'000s + app.virtual_runtime().now();  // factor 0.35 throughout
    };
    handler = make_command_handler(std::move(services));
  }
  void TearDown() override { tracker::GLOBAL_IS_RUNNING = false; }

  // Delivers a call and lets every task finish that can without time passing.
  std::shared_ptr<FakeCall> call(const std::string& name, const char* args = "{}") {
    auto c = FakeCall::make(name, Json::parse(args));
    recognised = handler(c, app);
    app.virtual_runtime().run_ready();
    return c;
  }
  bool recognised = false;

  std::size_t ticks() {
    std::size_t n = 0;
    for (const auto& e : app.events()) n += e.name == "screenshot_tick";
    return n;
  }
  bool nothing_ran() {
    return !state->running() && app.tray_calls().empty() && captures.empty() && launched.empty() &&
           window_queries == 0 && login_switches.empty() && login_queries == 0 &&
           idle_queries == 0 && previews.empty() && app.window_calls().empty() &&
           app.virtual_runtime().sleeping_tasks() == 0;
  }
};

TEST_F(CommandsFixture, UnknownNamesAreHandedBackUnanswered) {
  for (const char* name : {"Start_Timer",
                           "START_TIMER",
                           "start_timer ",
                           " stop_timer",
                           "",
                           "stop",
                           "get_active_app2",
                           "takeScreenshot",
                           "shell:startup_links",
                           "Get_Launch_At_Login",
                           "set_launch_at_login ",
                           "setLaunchAtLogin",
                           "launch_at_login",
                           "get_launch_at_login\n",
                           "Get_Idle_Seconds",
                           "getIdleSeconds",
                           "get_idle_second",
                           "idle_seconds",
                           "request_attention ",
                           "requestAttention",
                           "Request_Attention",
                           "shell:request_attention",
                           "Update_Tray_Menu",
                           "updateTrayMenu",
                           "update_tray_menu "}) {
    auto c = call(name, R"({"shouldBlur": true, "url": "https://pendula.app/", "enabled": true})");
    EXPECT_FALSE(recognised) << name;
    EXPECT_EQ(c->reply_attempts(), 0) << name;
  }
  EXPECT_TRUE(nothing_ran());
}

TEST_F(CommandsFixture, EveryCommandIsAnsweredExactlyOnce) {
  for (auto name : kCommandNames) {
    auto c = call(std::string(name),
                  R"({"shouldBlur": false, "url": "https://pendula.app/", "enabled": false,
                      "tracking": false, "canToggle": false, "length": 30, "tail": "/9j/",
                      "width": 308, "height": 174})");
    EXPECT_TRUE(recognised) << name;
    EXPECT_EQ(c->reply_attempts(), 1) << name;
    EXPECT_TRUE(c->succeeded()) << name << ": " << c->error().value_or("");
  }
}

TEST_F(CommandsFixture, ArgumentErrorsNameKeyAndCommandAndNothingRuns) {
  struct Case {
    const char* name;
    const char* args;
    const char* error;
  };
  const Case cases[] = {
      {"start_timer", R"({"intervalSeconds": -5})",
       "invalid args `intervalSeconds` for command `start_timer`: expected a non-negative integer"},
      {"start_timer", R"({"intervalSeconds": 1.5})",
       "invalid args `intervalSeconds` for command `start_timer`: expected a non-negative integer"},
      {"start_timer", R"({"intervalSeconds": "180"})",
       "invalid args `intervalSeconds` for command `start_timer`: expected a non-negative integer"},
      {"start_timer", R"({"intervalSeconds": true})",
       "invalid args `intervalSeconds` for command `start_timer`: expected a non-negative integer"},
      {"start_timer", R"({"baseElapsedSeconds": -1})",
       "invalid args `baseElapsedSeconds` for command `start_timer`: expected a non-negative "
       "integer"},
      {"start_timer", R"({"intervalSeconds": 60, "baseElapsedSeconds": 0.5})",
       "invalid args `baseElapsedSeconds` for command `start_timer`: expected a non-negative "
       "integer"},
      {"start_timer", R"({"baseElapsedSeconds": "x", "intervalSeconds": -1})",
       "invalid args `intervalSeconds` for command `start_timer`: expected a non-negative integer"},
      {"take_screenshot", R"({})",
       "invalid args `shouldBlur` for command `take_screenshot`: missing required key"},
      {"take_screenshot", R"({"shouldBlur": "true"})",
       "invalid args `shouldBlur` for command `take_screenshot`: expected a boolean"},
      {"take_screenshot", R"({"shouldBlur": 1})",
       "invalid args `shouldBlur` for command `take_screenshot`: expected a boolean"},
      {"take_screenshot", R"({"shouldBlur": null})",
       "invalid args `shouldBlur` for command `take_screenshot`: expected a boolean"},
      {"preview_screenshot", R"({"tail": "x", "width": 10, "height": 10})",
       "invalid args `length` for command `preview_screenshot`: missing required key"},
      {"preview_screenshot", R"({"length": 10, "tail": 5, "width": 10, "height": 10})",
       "invalid args `tail` for command `preview_screenshot`: expected a string"},
      {"preview_screenshot", R"({"length": 10, "tail": "x", "width": 0, "height": 10})",
       "invalid args `width` for command `preview_screenshot`: expected 1 to 4096 pixels"},
      {"preview_screenshot", R"({"length": 10, "tail": "x", "width": 10, "height": 4097})",
       "invalid args `height` for command `preview_screenshot`: expected 1 to 4096 pixels"},
      {"preview_screenshot", R"({"length": 10, "tail": "x", "width": 10.5, "height": 10})",
       "invalid args `width` for command `preview_screenshot`: expected a non-negative integer"},
      {"open_external_url", R"({})",
       "invalid args `url` for command `open_external_url`: missing required key"},
      {"open_external_url", R"({"url": 42})",
       "invalid args `url` for command `open_external_url`: expected a string"},
      {"open_external_url", R"({"url": null})",
       "invalid args `url` for command `open_external_url`: expected a string"},
      {"set_launch_at_login", R"({})",
       "invalid args `enabled` for command `set_launch_at_login`: missing required key"},
      {"set_launch_at_login", R"({"Enabled": true})",
       "invalid args `enabled` for command `set_launch_at_login`: missing required key"},
      {"set_launch_at_login", R"({"enabled": "true"})",
       "invalid args `enabled` for command `set_launch_at_login`: expected a boolean"},
      {"set_launch_at_login", R"({"enabled": 1})",
       "invalid args `enabled` for command `set_launch_at_login`: expected a boolean"},
      {"set_launch_at_login", R"({"enabled": null})",
       "invalid args `enabled` for command `set_launch_at_login`: expected a boolean"},
  };
  for (const auto& c : cases) {
    auto reply = call(c.name, c.args);
    EXPECT_TRUE(recognised);
    EXPECT_EQ(reply->reply_attempts(), 1) << c.name << " " << c.args;
    EXPECT_EQ(reply->error(), c.error) << c.name << " " << c.args;
  }
  EXPECT_TRUE(nothing_ran());
}

TEST_F(CommandsFixture, AbsentAndNullOptionalsMeanNotGiven) {
  for (const char* args : {R"({})", R"({"intervalSeconds": null, "baseElapsedSeconds": null})",
                           R"({"unexpected": [1, 2], "intervalSeconds": null})"}) {
    app.clear_records();
    auto c = call("start_timer", args);
    ASSERT_TRUE(c->succeeded()) << args << ": " << c->error().value_or("");
    EXPECT_EQ(c->reply_text(), "null");
    EXPECT_TRUE(state->running());
    EXPECT_EQ(app.tray_calls().front().value, "00:00:00") << args;
    call("stop_timer");
  }
  // The default interval 180: the first tick 2 + 63 s after the start.
  app.clear_records();
  call("start_timer");
  app.virtual_runtime().advance(64s);
  EXPECT_EQ(ticks(), 0u);
  app.virtual_runtime().advance(1s);
  EXPECT_EQ(ticks(), 1u);
}

TEST_F(CommandsFixture, SessionCommandsReplyWithTheirValues) {
  auto started = call("start_timer", R"({"intervalSeconds": 600, "baseElapsedSeconds": 120})");
  EXPECT_EQ(started->reply_text(), "null");
  EXPECT_EQ(app.tray_calls().front().value, "00:02:00");
  app.virtual_runtime().advance(65s);
  for (int i = 0; i < 12; ++i) tracker::event_tap_callback(tracker::kLeftMouseDown);
  for (int i = 0; i < 40; ++i) tracker::event_tap_callback(tracker::kKeyDown);

  // 52 events over 185 s: 52 / (185 / 60) * 2.2 = 37.1 -> 37
  EXPECT_EQ(call("get_tracker_metrics")->reply_text(),
            R"({"is_tracking":true,"elapsed_seconds":185,"idle_seconds":0,)"
            R"("mouse_events_count":12,"keyboard_events_count":40,"activity_score":37})");
  EXPECT_EQ(call("snapshot_interval")->reply_text(), "[12,40]");
  EXPECT_EQ(call("snapshot_interval")->reply_text(), "[0,0]");
  EXPECT_EQ(call("stop_timer")->reply_text(), "185");
  EXPECT_EQ(call("stop_timer")->reply_text(), "0");
}

TEST_F(CommandsFixture, HandlerCommandsAnswerRecordsInKeyOrder) {
  auto active = call("get_active_app", R"({"unexpected": true})");
  EXPECT_EQ(active->reply_text(),
            R"({"app_name":"Code","title":"main.cpp — pendula","process_id":4242})");

  auto shot = call("take_screenshot", R"({"shouldBlur": true})");
  EXPECT_EQ(shot->reply_text(),
            R"({"base64_image":"data:image/jpeg;base64,/9j/","width":1920,"height":1080,)"
            R"("is_blurred":true})");
  call("take_screenshot", R"({"shouldBlur": false})");
  EXPECT_EQ(captures, (std::vector<bool>{true, false}));

  auto opened = call("open_external_url", R"({"url": " HTTPS://Pendula.app/help/"})");
  EXPECT_EQ(opened->reply_text(), "null");
  EXPECT_EQ(launched, (std::vector<std::string>{" HTTPS://Pendula.app/help/"}));
}

TEST_F(CommandsFixture, APreviewIsTheCopysTextOrNullAndNamesTheCaptureAsAsked) {
  auto small = call("preview_screenshot",
                    R"({"length": 312345, "tail": "Q/9k=", "width": 308, "height": 174})");
  EXPECT_EQ(small->reply_text(), R"("data:image/jpeg;base64,/9j/small")");
  EXPECT_EQ(previews, (std::vector<PreviewAsked>{{312345, "Q/9k=", 308, 174}}));

  // No larger than the box: the page shows the capture itself.
  preview_answer = std::optional<std::string>();
  EXPECT_EQ(call("preview_screenshot", R"({"length": 9, "tail": "x", "width": 4096, "height": 1})")
                ->reply_text(),
            "null");

  preview_answer = make_error("no recent capture has that name");
  auto gone =
      call("preview_screenshot", R"({"length": 9, "tail": "x", "width": 10, "height": 10})");
  EXPECT_FALSE(gone->succeeded());
  EXPECT_EQ(gone->error().value_or(""), "no recent capture has that name");
}

TEST_F(CommandsFixture, FailuresBecomeErrorReplies) {
  struct Case {
    std::function<void()> arrange;
    const char* name;
    const char* args;
    std::string error;
  };
  const Case cases[] = {
      {[] {}, "open_external_url", R"({"url": "https://evil.example/"})",
       "That link cannot be opened from the tracker."},
      {[&] { launch_answer = make_error("No such file or directory"); }, "open_external_url",
       R"({"url": "https://pendula.app/"})", "No such file or directory"},
      {[&] { capture_answer = make_error("Failed to capture the screen"); }, "take_screenshot",
       R"({"shouldBlur": false})", "Failed to capture the screen"},
      {[&] { window_answer = make_error("no frontmost window"); }, "get_active_app", "{}",
       "no frontmost window"},
      {[&] { throw_from_watcher = true; }, "get_active_app", "{}",
       "internal error: display went away"},
      {[&] { login_read_error = "could not read /home/u/.config/autostart/x: Is a directory"; },
       "get_launch_at_login", "{}", "could not read /home/u/.config/autostart/x: Is a directory"},
      {[&] { login_write_error = "could not write in /ro/autostart: Read-only file system"; },
       "set_launch_at_login", R"({"enabled": true})",
       "could not write in /ro/autostart: Read-only file system"},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto reply = call(c.name, c.args);
    EXPECT_EQ(reply->reply_attempts(), 1) << c.name;
    EXPECT_EQ(reply->error(), c.error) << c.name;
  }
}

TEST_F(CommandsFixture, LaunchAtLoginReadsAndSwitchesTheEntry) {
  struct Step {
    const char* name;
    const char* args;
    const char* reply;
  };
  const Step steps[] = {
      {"get_launch_at_login", "{}", "false"},
      {"set_launch_at_login", R"({"enabled": true})", "null"},
      {"get_launch_at_login", R"({"enabled": false})", "true"},  // its arguments are ignored
      {"set_launch_at_login", R"({"enabled": true, "extra": [1]})", "null"},
      {"set_launch_at_login", R"({"enabled": false})", "null"},
      {"get_launch_at_login", "{}", "false"},
  };
  for (const auto& step : steps) {
    auto reply = call(step.name, step.args);
    EXPECT_TRUE(recognised) << step.name;
    EXPECT_EQ(reply->reply_attempts(), 1) << step.name;
    EXPECT_EQ(reply->reply_text(), step.reply)
        << step.name << " " << step.args << ": " << reply->error().value_or("");
  }
  EXPECT_EQ(login_switches, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(login_queries, 3);
}

TEST_F(CommandsFixture, IdleSecondsAnswerTheSystemsWholeSecondsAsANumber) {
  struct Row {
    std::uint64_t seconds;
    const char* args;
    const char* reply;
  };
  const Row rows[] = {
      {0, "{}", "0"},  // "just now" is 0, distinct from an error reply
      {317, "{}", "317"},
      {301, R"({"unexpected": [1], "seconds": -1})", "301"},  // its arguments are ignored
      {18446744073709551615ull, "{}", "18446744073709551615"},
  };
  for (const auto& row : rows) {
    idle_answer = row.seconds;
    auto reply = call("get_idle_seconds", row.args);
    EXPECT_TRUE(recognised);
    EXPECT_EQ(reply->reply_attempts(), 1);
    EXPECT_EQ(reply->reply_text(), row.reply) << reply->error().value_or("");
    EXPECT_TRUE(reply->reply_value().is_number_unsigned()) << row.reply;
  }
  EXPECT_EQ(idle_queries, 4);
  EXPECT_TRUE(app.window_calls().empty());
  EXPECT_FALSE(state->running());
}

TEST_F(CommandsFixture, TheCapabilityReportIsAnsweredWithItsNotice) {
  using platform::Coverage;
  struct Row {
    Coverage input, idle, window, screenshots;
    const char* notice;
  };
  const Row rows[] = {
      {Coverage::measured, Coverage::measured, Coverage::measured, Coverage::measured, ""},
      {Coverage::partial, Coverage::measured, Coverage::measured, Coverage::measured,
       "Partly measured: input counts."},
      {Coverage::partial, Coverage::unavailable, Coverage::unavailable, Coverage::partial,
       "Not measured in this session: idle time, active window. Partly measured: input counts, "
       "screenshots."},
  };
  for (const auto& row : rows) {
    capabilities = platform::CapabilityReport{"wlroots",
                                              "sway",
                                              {row.input, "from libinput"},
                                              {row.idle, "idle \"why\""},
                                              {row.window, "w"},
                                              {row.screenshots, "s"}};
    auto reply = call("get_capability_report", R"({"ignored": 1})");
    EXPECT_TRUE(recognised);
    EXPECT_EQ(reply->reply_attempts(), 1);
    ASSERT_TRUE(reply->succeeded()) << reply->error().value_or("");
    const Json j = reply->reply_value();
    EXPECT_EQ(j["session"], "wlroots");
    EXPECT_EQ(j["desktop"], "sway");
    EXPECT_EQ(j["input_counts"]["coverage"], commands::coverage_name(row.input));
    EXPECT_EQ(j["input_counts"]["reason"], "from libinput");
    EXPECT_EQ(j["idle_time"]["coverage"], commands::coverage_name(row.idle));
    EXPECT_EQ(j["idle_time"]["reason"], "idle \"why\"");
    EXPECT_EQ(j["active_window"]["coverage"], commands::coverage_name(row.window));
    EXPECT_EQ(j["screenshots"]["coverage"], commands::coverage_name(row.screenshots));
    EXPECT_EQ(j["notice"], row.notice);
  }
  EXPECT_EQ(std::string(commands::coverage_name(platform::Coverage::partial)), "partial");
  EXPECT_EQ(std::string(commands::coverage_name(platform::Coverage::unavailable)), "unavailable");
  EXPECT_EQ(std::string(commands::coverage_name(platform::Coverage::measured)), "measured");
}

TEST_F(CommandsFixture, RequestAttentionAsksTheMainWindowOnceAndAnswersNull) {
  auto reply = call("request_attention", R"({"unexpected": true})");
  EXPECT_TRUE(recognised);
  EXPECT_EQ(reply->reply_attempts(), 1);
  EXPECT_EQ(reply->reply_text(), "null") << reply->error().value_or("");
  EXPECT_EQ(app.window_calls(), (std::vector<std::string>{"main:request_attention"}));
  call("request_attention");
  EXPECT_EQ(app.window_calls(),
            (std::vector<std::string>{"main:request_attention", "main:request_attention"}));
  EXPECT_EQ(idle_queries, 0);
  EXPECT_TRUE(app.tray_calls().empty());
}

TEST_F(CommandsFixture, IdleAndAttentionFailuresBecomeErrorReplies) {
  idle_answer = make_error("idle time is not available on this display");
  auto idle = call("get_idle_seconds");
  EXPECT_EQ(idle->reply_attempts(), 1);
  EXPECT_FALSE(idle->succeeded());
  EXPECT_EQ(idle->error(), "idle time is not available on this display");

  app.fail_window_calls = true;
  auto refused = call("request_attention");
  EXPECT_EQ(refused->reply_attempts(), 1);
  EXPECT_EQ(refused->error(), "window refused request_attention");

  app.fail_window_calls = false;
  app.has_main_window = false;
  auto closed = call("request_attention");
  EXPECT_EQ(closed->reply_attempts(), 1);
  EXPECT_EQ(closed->error(), "the main window is not open");
  EXPECT_EQ(app.window_calls(), (std::vector<std::string>{"main:request_attention"}));
}

TEST_F(CommandsFixture, UpdateTrayMenuShowsTheSessionInTheTray) {
  struct Row {
    const char* args;
    const char* line;
    const char* toggle;
    bool enabled;
  };
  const Row rows[] = {
      {R"({"tracking": false, "project": "Atlas", "task": "Design", "canToggle": true})",
       "Not tracking", "Start Tracking", true},
      {R"({"tracking": true, "project": "Atlas", "task": "Design", "canToggle": true})",
       "Atlas \u00B7 Design", "Stop Tracking", true},
      {R"({"tracking": true, "project": "Atlas", "task": null, "canToggle": false})", "Atlas",
       "Stop Tracking", false},
      {R"({"tracking": true, "project": "A_b\n\u202Ec", "canToggle": true, "extra": 1})", "A_b c",
       "Stop Tracking", true},
      {R"({"tracking": false, "canToggle": false})", "Not tracking", "Start Tracking", false},
  };
  for (const auto& row : rows) {
    auto reply = call("update_tray_menu", row.args);
    EXPECT_TRUE(recognised);
    EXPECT_EQ(reply->reply_attempts(), 1);
    EXPECT_EQ(reply->reply_text(), "null") << row.args << " " << reply->error().value_or("");
    auto menu = app.tray_menu();
    ASSERT_EQ(menu.size(), 5u);
    EXPECT_EQ(menu[0].text, row.line) << row.args;
    EXPECT_FALSE(menu[0].enabled);
    EXPECT_EQ(menu[1].text, row.toggle) << row.args;
    EXPECT_EQ(menu[1].enabled, row.enabled) << row.args;
  }
  EXPECT_TRUE(app.tray_calls().empty());  // title and tooltip are the clock's
  EXPECT_FALSE(state->running());
}

TEST_F(CommandsFixture, UpdateTrayMenuWithBadArgumentsIsAnErrorReplyAndChangesNothing) {
  const char* bad[] = {
      "{}",
      R"({"tracking": "true", "canToggle": true})",
      R"({"tracking": 1, "canToggle": true})",
      R"({"tracking": true})",
      R"({"tracking": true, "canToggle": null})",
      R"({"tracking": true, "canToggle": true, "project": 42})",
      R"({"tracking": true, "canToggle": true, "project": "Atlas", "task": ["x"]})",
      R"({"tracking": true, "canToggle": true, "project": {"name": "Atlas"}})",
      "[]",
      "null",
  };
  for (const char* args : bad) {
    auto reply = call("update_tray_menu", args);
    EXPECT_TRUE(recognised) << args;
    EXPECT_EQ(reply->reply_attempts(), 1) << args;
    EXPECT_FALSE(reply->succeeded()) << args;
    EXPECT_TRUE(reply->error().has_value() && !reply->error()->empty()) << args;
  }
  EXPECT_TRUE(app.menu_updates().empty());

  FakeApp trayless;
  auto c =
      FakeCall::make("update_tray_menu", Json::parse(R"({"tracking": true, "canToggle": true})"));
  EXPECT_TRUE(handler(c, trayless));
  EXPECT_EQ(c->reply_attempts(), 1);
  EXPECT_EQ(c->error(), "there is no tray");
}

TEST(CommandsWithoutServices, IdleSecondsIsTheUnavailableErrorNotACrash) {
  FakeApp app;
  auto handler = make_command_handler(CommandServices{});
  auto c = FakeCall::make("get_idle_seconds", Json::object());
  EXPECT_TRUE(handler(c, app));
  EXPECT_EQ(c->reply_attempts(), 1);
  EXPECT_EQ(c->error(), "idle time is not available on this display");
}

TEST(CommandsWithoutServices, LaunchAtLoginIsAnErrorNotACrash) {
  FakeApp app;
  auto handler = make_command_handler(CommandServices{});
  for (const char* name : {"get_launch_at_login", "set_launch_at_login"}) {
    auto c = FakeCall::make(name, Json::parse(R"({"enabled": true})"));
    EXPECT_TRUE(handler(c, app)) << name;
    EXPECT_EQ(c->reply_attempts(), 1) << name;
    EXPECT_TRUE(c->error().has_value() && !c->error()->empty()) << name;
  }
}

TEST_F(CommandsFixture, MissingStateIsAnErrorNotACrash) {
  app.set_state(std::shared_ptr<void>(), std::type_index(typeid(void)));
  for (const char* name :
       {"start_timer", "stop_timer", "get_tracker_metrics", "snapshot_interval"}) {
    auto reply = call(name);
    EXPECT_EQ(reply->reply_attempts(), 1) << name;
    EXPECT_TRUE(reply->error().has_value()) << name;
  }
  EXPECT_FALSE(state->running());
}

TEST(CommandLanes, OnlyTheCommandsThatWaitForTheSystemTakeTheBlockingLane) {
  using shell::CommandLane;
  const std::vector<std::pair<std::string_view, CommandLane>> table = {
      {"start_timer", CommandLane::at_once},
      {"stop_timer", CommandLane::at_once},
      {"get_tracker_metrics", CommandLane::at_once},
      {"snapshot_interval", CommandLane::at_once},
      {"request_attention", CommandLane::at_once},
      {"update_tray_menu", CommandLane::at_once},
      {"get_capability_report", CommandLane::at_once},
      {"get_active_app", CommandLane::blocking},
      {"take_screenshot", CommandLane::blocking},
      {"open_external_url", CommandLane::blocking},
      {"get_launch_at_login", CommandLane::blocking},
      {"set_launch_at_login", CommandLane::blocking},
      {"get_idle_seconds", CommandLane::blocking},
      {"preview_screenshot", CommandLane::blocking},
      // Not in the table: handed back at once, without waiting for a thread.
      {"Take_Screenshot", CommandLane::at_once},
      {"", CommandLane::at_once},
  };
  EXPECT_EQ(table.size() - 2, kCommandNames.size());
  const auto handler = make_command_handler(CommandServices{});
  for (const auto& [name, lane] : table) {
    EXPECT_EQ(command_lane(name), lane) << name;
    EXPECT_EQ(handler.lane(name), lane) << name;
    EXPECT_EQ(is_task_command(name),
              name == "start_timer" || name == "stop_timer" || name == "get_tracker_metrics")
        << name;
  }
}

TEST(RecordJson, InvalidUtf8TitlesStillSerialise) {
  window_watcher::ActiveWindowInfo info{"App", "bad \xFF byte", 1};
  EXPECT_EQ(to_json_text(info),
            "{\"app_name\":\"App\",\"title\":\"bad \xEF\xBF\xBD byte\","
            "\"process_id\":1}");
}

}  // namespace
}  // namespace pendula::commands

namespace pendula::commands {
namespace {

// The production runtime with its clock compressed: tasks run on the same worker
// threads and timers, but every sleep lasts 1/kCompression of what was asked. The
// capture schedulers then tick every 50 ms instead of every 10 s, fast enough to
// watch them in a unit test.
class CompressedAsioRuntime final : public shell::Runtime {
 public:
  static constexpr int kCompression = 200;
  explicit CompressedAsioRuntime(unsigned worker_threads) : inner_(worker_threads) {}

  asio::any_io_executor executor() override { return inner_.executor(); }
  void spawn(std::function<asio::awaitable<void>()> task) override {
    inner_.spawn(std::move(task));
  }
  asio::awaitable<void> sleep(std::chrono::nanoseconds duration) override {
    return inner_.sleep(duration / kCompression);
  }

 private:
  shell::AsioRuntime inner_;
};

std::size_t screenshot_ticks(const FakeApp& app) {
  std::size_t ticks = 0;
  for (const auto& event : app.events()) ticks += event.name == timer::kScreenshotTickEvent;
  return ticks;
}

// The production runtime: task commands answered from two worker threads while
// handler commands run on the delivering threads, all against one tracker. Once the
// storm of starts and stops is over, a stop and two quick restarts must leave exactly one
// capture scheduler ticking: every start spawns one, and an older one still asleep at
// the last start must retire when it wakes rather than tick alongside the newest.
TEST(CommandsOnTheAsioRuntime, ConcurrentCallsAreEachAnsweredOnce) {
  using test_support::wait_until;
  constexpr unsigned kWorkers = 2;
  auto app = std::make_shared<FakeApp>();
  auto runtime = std::make_shared<CompressedAsioRuntime>(kWorkers);
  app->use_runtime(runtime);
  // The app holds the only reference and drops it before the app itself goes, also when
  // an assertion ends the test early: the workers may still be emitting into the app.
  runtime.reset();
  struct RuntimeFirst {
    FakeApp& app;
    ~RuntimeFirst() {
      app.use_runtime(nullptr);
      tracker::GLOBAL_IS_RUNNING = false;
    }
  } runtime_first{*app};
  auto state = tracker::TrackerState::create();
  app->set_state(std::make_shared<AppContext>(AppContext{state}));
  ASSERT_TRUE(tray::setup_tray(*app).ok());
  auto handler = make_command_handler(CommandServices{});

  constexpr int kThreads = 4;
  constexpr int kCallsPerThread = 200;
  const char* names[] = {"start_timer", "get_tracker_metrics", "snapshot_interval", "stop_timer"};
  // An interval of 10 s is the shortest, and with it every capture delay is exactly 10 s.
  const char* args = R"({"intervalSeconds": 10})";
  std::vector<std::shared_ptr<FakeCall>> calls[kThreads];
  std::vector<std::thread> delivering;
  for (int t = 0; t < kThreads; ++t) {
    delivering.emplace_back([&, t] {
      for (int i = 0; i < kCallsPerThread; ++i) {
        auto c = FakeCall::make(names[(i + t) % 4], Json::parse(args));
        EXPECT_TRUE(handler(c, *app));
        calls[t].push_back(std::move(c));
      }
    });
  }
  for (auto& thread : delivering) thread.join();
  auto all_answered = [&] {
    for (auto& list : calls) {
      for (auto& c : list) {
        if (!c->answered()) return false;
      }
    }
    return true;
  };
  ASSERT_TRUE(wait_until(all_answered, 30s, "a reply to every concurrent call"));
  for (auto& list : calls) {
    for (auto& c : list) {
      EXPECT_EQ(c->reply_attempts(), 1) << c->name();
      EXPECT_TRUE(c->succeeded()) << c->name() << ": " << c->error().value_or("");
    }
  }

  auto call_and_wait = [&](const char* name) -> ::testing::AssertionResult {
    auto c = FakeCall::make(name, Json::parse(args));
    handler(c, *app);
    auto replied =
        wait_until([&] { return c->answered(); }, 10s, std::string("the ") + name + " reply");
    if (!replied) return replied;
    if (!c->succeeded())
      return ::testing::AssertionFailure() << name << ": " << c->error().value_or("");
    return ::testing::AssertionSuccess();
  };
  // After the storm, a stop and then a start, a stop and a start in quick succession: the
  // first of those starts' schedulers is normally still in its warm-up at the second start,
  // so at least one scheduler besides the newest is there to be retired.
  ASSERT_TRUE(call_and_wait("stop_timer"));
  ASSERT_FALSE(state->running());
  const std::size_t ticks_before = screenshot_ticks(*app);
  const auto restarted = std::chrono::steady_clock::now();
  constexpr std::size_t kStartsSinceTheStop = 2;
  ASSERT_TRUE(call_and_wait("start_timer"));
  ASSERT_TRUE(call_and_wait("stop_timer"));
  ASSERT_TRUE(call_and_wait("start_timer"));
  ASSERT_TRUE(state->running());

  // One scheduler's first tick comes after the warm-up and one delay, then one per delay;
  // sleeps never end early, so by any moment it has ticked at most this often. A retired
  // scheduler's tick can still land when its check-then-emit straddles a change: one in
  // flight on each worker thread as the storm's stop took effect, and one per later start
  // in the moment between the tracker starting and the generation moving on.
  const auto warm_up =
      std::chrono::nanoseconds(timer::kSchedulerWarmUp) / CompressedAsioRuntime::kCompression;
  const auto delay = std::chrono::nanoseconds(10s) / CompressedAsioRuntime::kCompression;
  auto most_ticks_of_one_scheduler = [&](std::chrono::steady_clock::time_point at) {
    const auto since = at - restarted;
    const auto own = since < warm_up ? 0 : static_cast<std::size_t>((since - warm_up) / delay);
    return own + kWorkers + kStartsSinceTheStop;
  };
  // Long enough that even one extra scheduler, doubling the pace, outgrows the allowance.
  constexpr std::size_t kTicksToWatch = 16;
  std::size_t ticks = 0;
  std::size_t allowed = 0;
  EXPECT_TRUE(wait_until(
      [&] {
        ticks = screenshot_ticks(*app) - ticks_before;
        // The clock is read after the count, so the allowance is never too small.
        allowed = most_ticks_of_one_scheduler(std::chrono::steady_clock::now());
        return ticks >= kTicksToWatch || ticks > allowed;
      },
      30s, "16 screenshot ticks of the newest capture scheduler"));
  EXPECT_LE(ticks, allowed)
      << "screenshot ticks came faster than one capture scheduler ticks: more than one is alive";

  // Ends with a stop so the schedulers finish.
  EXPECT_TRUE(call_and_wait("stop_timer"));
}

// Holds the services that wait for the system until opened (never past the safety bound).
class ServiceGate {
 public:
  void pass() {
    std::unique_lock lock(mutex_);
    ++inside_;
    changed_.notify_all();
    changed_.wait_for(lock, 20s, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int entered() const {
    std::lock_guard lock(mutex_);
    return inside_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int inside_ = 0;
};

// The shell's dispatcher in front of the real handler and the production runtime: with
// every handler thread held by a capture or a window query that does not end, and more
// of them queued, the session commands and the interval snapshot still answer at once.
TEST(CommandsOnTheAsioRuntime, SessionCommandsAnswerWhileEveryHandlerThreadIsHeld) {
  using test_support::wait_until;
  auto app = std::make_shared<FakeApp>();
  app->use_runtime(std::make_shared<shell::AsioRuntime>(2));
  struct RuntimeFirst {
    FakeApp& app;
    ~RuntimeFirst() {
      app.use_runtime(nullptr);
      tracker::GLOBAL_IS_RUNNING = false;
    }
  } runtime_first{*app};
  auto state = tracker::TrackerState::create();
  app->set_state(std::make_shared<AppContext>(AppContext{state}));
  ASSERT_TRUE(tray::setup_tray(*app).ok());

  auto gate = std::make_shared<ServiceGate>();
  CommandServices services;
  services.take_screenshot = [gate](bool) -> Result<screen_capture::CapturedScreenResult> {
    gate->pass();
    return screen_capture::CapturedScreenResult{"data:image/jpeg;base64,/9j/", 1, 1, false};
  };
  services.get_current_active_window = [gate]() -> Result<window_watcher::ActiveWindowInfo> {
    gate->pass();
    return window_watcher::ActiveWindowInfo{"Code", "t", 1};
  };
  shell::CommandDispatcher dispatcher(make_command_handler(std::move(services)), *app,
                                      {.handler_threads = 2});

  std::vector<std::shared_ptr<FakeCall>> held;
  for (const char* name : {"take_screenshot", "get_active_app", "take_screenshot"}) {
    held.push_back(FakeCall::make(name, Json{{"shouldBlur", false}}));
    dispatcher.submit(held.back());
  }
  ASSERT_TRUE(wait_until([&] { return gate->entered() == 2; }, 10s, "both handler threads held"));

  for (const char* name :
       {"start_timer", "get_tracker_metrics", "snapshot_interval", "stop_timer"}) {
    auto call = FakeCall::make(name, Json::object());
    const auto asked = std::chrono::steady_clock::now();
    dispatcher.submit(call);
    ASSERT_TRUE(
        wait_until([&] { return call->answered(); }, 10s, std::string("the ") + name + " reply"));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 100ms) << name << " waited";
    EXPECT_TRUE(call->succeeded()) << name << ": " << call->error().value_or("");
  }
  for (auto& call : held) EXPECT_FALSE(call->answered()) << call->name();

  gate->open();
  for (auto& call : held) {
    ASSERT_TRUE(wait_until([&] { return call->answered(); }, 10s, "the held " + call->name()));
    EXPECT_TRUE(call->succeeded()) << call->name();
    EXPECT_EQ(call->reply_attempts(), 1);
  }
  EXPECT_EQ(dispatcher.stop(5s), 0u);
}

// Quitting with a capture still running: calls waiting for a handler thread are answered
// with the quitting error at once, and the session commands are not held up by it either.
TEST(CommandsOnTheAsioRuntime, StoppingDispatchAnswersEveryWaitingCall) {
  using test_support::wait_until;
  FakeApp app;
  auto gate = std::make_shared<ServiceGate>();
  CommandServices services;
  services.take_screenshot = [gate](bool) -> Result<screen_capture::CapturedScreenResult> {
    gate->pass();
    return make_error("ended");
  };
  shell::CommandDispatcher dispatcher(make_command_handler(std::move(services)), app,
                                      {.handler_threads = 1});
  auto running = FakeCall::make("take_screenshot", Json{{"shouldBlur", true}});
  auto waiting = FakeCall::make("take_screenshot", Json{{"shouldBlur", true}});
  dispatcher.submit(running);
  dispatcher.submit(waiting);
  ASSERT_TRUE(wait_until([&] { return gate->entered() == 1; }, 10s, "the capture to start"));
  EXPECT_EQ(dispatcher.stop(10ms), 1u);
  EXPECT_EQ(waiting->error(), shell::CommandDispatcher::kQuitting);
  gate->open();
  ASSERT_TRUE(wait_until([&] { return running->answered(); }, 10s, "the running capture's reply"));
  EXPECT_EQ(running->error(), "ended");
  EXPECT_EQ(dispatcher.stop(5s), 0u);
}

}  // namespace
}  // namespace pendula::commands
