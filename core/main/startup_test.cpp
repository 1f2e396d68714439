#include "core/main/startup.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <fstream>
#include <sstream>

#include "core/app_paths/app_paths.hpp"
#include "core/app_paths/scoped_env.hpp"
#include "pendula/settings.hpp"
#include "pendula/shell/fake.hpp"

namespace pendula::startup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app_paths::testing::ScopedEnv;
using shell::Json;
using shell::fake::FakeApp;
using shell::fake::FakeCall;
using shell::fake::FakeShell;

struct StartupFixture : ::testing::Test {
  ScopedEnv env;
  FakeShell shell;
  std::ostringstream diagnostics;
  int taps_started = 0;
  platform::InputEventSink sink = nullptr;
  int activations = 0;
  int shells_made = 0;
  int configurations_built = 0;
  std::function<Result<shell::AppConfiguration>()> build = [this] {
    ++configurations_built;
    shell::AppConfiguration config;
    config.identifier = std::string(settings::application_identifier);
    config.url_schemes = {"pendula"};
    return Result<shell::AppConfiguration>(config);
  };

  Seams seams() {
    Seams s;
    s.make_shell = [this]() -> shell::Shell* {
      ++shells_made;
      return &shell;
    };
    s.start_input_tap = [this](platform::InputEventSink given) {
      ++taps_started;
      sink = given;
    };
    s.bring_existing_instance_to_front = [this] { ++activations; };
    s.build_configuration = build;
    s.diagnostics = &diagnostics;
    s.monotonic_clock = [this] {
      return shell.app ? shell.app->virtual_runtime().now() : std::chrono::nanoseconds(0);
    };
    return s;
  }
  fs::path support_dir() const {
    return env.root() / "home/.local/share" / std::string(settings::application_identifier);
  }
  void TearDown() override { tracker::GLOBAL_IS_RUNNING = false; }
};

TEST_F(StartupFixture, AFirstStartRunsTheShellWithEverythingWiredUp) {
  std::vector<std::string> replies;
  shell.exit_code = 0;
  shell.while_running = [&](FakeApp& app, shell::AppDefinition& definition) {
    // The commands reach the tracker through the registered state.
    auto start = FakeCall::make("start_timer", Json::object());
    EXPECT_TRUE(definition.handler(start, app));
    app.virtual_runtime().run_ready();
    replies.push_back(start->reply_text().value_or("<none>"));
    app.clear_records();
    app.virtual_runtime().advance(3s);  // the tray refresher follows the clock
    auto metrics = FakeCall::make("get_tracker_metrics", Json::object());
    definition.handler(metrics, app);
    app.virtual_runtime().run_ready();
    replies.push_back(metrics->reply_value()["elapsed_seconds"].dump());
  };

  EXPECT_EQ(run(seams()), 0);
  EXPECT_EQ(shell.runs, 1);
  EXPECT_EQ(shells_made, 1);
  EXPECT_EQ(taps_started, 1);
  EXPECT_EQ(sink, &tracker::event_tap_callback);
  EXPECT_EQ(activations, 0);
  EXPECT_EQ(configurations_built, 1);
  EXPECT_EQ(diagnostics.str(), "");
  EXPECT_EQ(fs::current_path(), support_dir());
  EXPECT_TRUE(fs::exists(support_dir() / "instance.lock"));

  ASSERT_TRUE(shell.definition.has_value());
  EXPECT_TRUE(shell.definition->deep_link);
  EXPECT_NE(shell.app->state<commands::AppContext>(), nullptr);
  EXPECT_EQ(shell.configuration->url_schemes, (std::vector<std::string>{"pendula"}));
  ASSERT_TRUE(shell.setup_result.has_value());
  EXPECT_TRUE(shell.setup_result->ok());
  EXPECT_EQ(replies, (std::vector<std::string>{"null", "3"}));

  std::vector<std::string> titles;
  for (const auto& call : shell.app->tray_calls()) {
    if (call.kind == shell::fake::TrayCall::Kind::title) titles.push_back(call.value.value_or(""));
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"00:00:01", "00:00:02", "00:00:03"}));

  // The lock went with the run: the next start gets it.
  auto next = app_paths::acquire_instance_lock(support_dir() / "instance.lock");
  EXPECT_EQ(next.outcome(), app_paths::InstanceLock::Outcome::locked);
}

TEST_F(StartupFixture, SetupRegistersSchemesAndBuildsTheTray) {
  EXPECT_EQ(run(seams()), 0);
  auto journal = shell.app->journal();
  ASSERT_GE(journal.size(), 2u);
  EXPECT_EQ(journal[0], "register-schemes");
  EXPECT_EQ(journal[1], "create-tray:main");
  EXPECT_EQ(shell.app->url_handlers(), 1);
  EXPECT_EQ(shell.app->virtual_runtime().sleeping_tasks(), 1u);  // the refresher
}

TEST_F(StartupFixture, SecondInstanceActivatesTheFirstAndStops) {
  fs::create_directories(support_dir());
  auto first = app_paths::acquire_instance_lock(support_dir() / "instance.lock");
  ASSERT_EQ(first.outcome(), app_paths::InstanceLock::Outcome::locked);

  EXPECT_EQ(run(seams()), 0);
  EXPECT_EQ(activations, 1);
  // Nothing of the shell's is even built, so no thread of its own starts.
  EXPECT_EQ(shells_made, 0);
  EXPECT_EQ(shell.runs, 0);
  EXPECT_EQ(taps_started, 0);
  EXPECT_EQ(configurations_built, 0);
  EXPECT_EQ(diagnostics.str(),
            "[Pendula] Tracker is already running. Bringing the existing window forward.\n");
}

TEST_F(StartupFixture, ALeftoverLockFileDoesNotBlock) {
  fs::create_directories(support_dir());
  std::ofstream(support_dir() / "instance.lock") << "stale";
  EXPECT_EQ(run(seams()), 0);
  EXPECT_EQ(shell.runs, 1);
  std::ifstream in(support_dir() / "instance.lock");
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "stale");
}

TEST_F(StartupFixture, AnUnwritableLocationRunsWithoutTheLock) {
  std::ofstream(env.root() / "a-file").put('x');
  ScopedEnv::set("XDG_DATA_HOME", (env.root() / "a-file").string());
  EXPECT_EQ(run(seams()), 0);
  EXPECT_EQ(shell.runs, 1);
  EXPECT_EQ(fs::current_path(), env.root() / "home");
  EXPECT_EQ(diagnostics.str(),
            "[Pendula] Could not create instance lock (file open or create error). Continuing "
            "without it.\n");
}

TEST_F(StartupFixture, WithoutHomeEverythingLivesBelowTheTemporaryDirectory) {
  ScopedEnv::unset("HOME");
  EXPECT_EQ(run(seams()), 0);
  fs::path dir = env.root() / "tmp/.local/share" / std::string(settings::application_identifier);
  EXPECT_EQ(fs::current_path(), dir);
  EXPECT_TRUE(fs::exists(dir / "instance.lock"));
}

TEST_F(StartupFixture, FailuresEndWithStatus101) {
  struct Case {
    std::function<void(Seams&)> arrange;
    std::string message;
    int runs;
  };
  const Case cases[] = {
      {[](Seams& s) {
         s.build_configuration = [] {
           return Result<shell::AppConfiguration>(make_error("bad window size"));
         };
       },
       "[Pendula] error while building the application context: bad window size\n", 0},
      {[](Seams& s) {
         s.build_configuration = []() -> Result<shell::AppConfiguration> {
           throw std::runtime_error("asset table is corrupt");
         };
       },
       "[Pendula] error while building the application context: asset table is corrupt\n", 0},
      {[this](Seams&) { shell.fail_to_start = "cannot open display"; },
       "[Pendula] error while running the application: cannot open display\n", 1},
  };
  for (const auto& c : cases) {
    shell.runs = 0;
    shell.fail_to_start.reset();
    diagnostics.str("");
    Seams s = seams();
    c.arrange(s);
    EXPECT_EQ(run(std::move(s)), 101);
    EXPECT_EQ(diagnostics.str(), c.message);
    EXPECT_EQ(shell.runs, c.runs);
  }
}

TEST_F(StartupFixture, TheEventLoopsExitCodeIsReturned) {
  shell.exit_code = 3;
  EXPECT_EQ(run(seams()), 3);
}

TEST_F(StartupFixture, ATrayFailureIsReportedAndStartUpGoesOn) {
  auto state = tracker::TrackerState::create();
  FakeApp app;
  app.fail_tray_creation = true;
  std::ostringstream log;
  auto setup = make_setup_action(state, &log);
  EXPECT_TRUE(setup(app).ok());
  EXPECT_EQ(log.str(),
            "[Pendula] Could not create menu bar tray: the tray host is not available\n");
  app.virtual_runtime().run_ready();
  EXPECT_EQ(app.virtual_runtime().sleeping_tasks(), 1u);  // the refresher runs anyway
  app.virtual_runtime().advance(5s);
  EXPECT_TRUE(app.tray_calls().empty());
}

TEST(ForwardOpenedUrls, FocusesThenEmitsTheSerialisedLinks) {
  auto state = tracker::TrackerState::create();
  FakeApp app;
  std::ostringstream log;
  ASSERT_TRUE(make_setup_action(state, &log)(app).ok());
  app.clear_records();

  app.deliver_open_url(Json::parse(
      R"(["pendula://auth/callback#access_token=abc", "HTTPS://Example.COM:443/a b?x=1"])"));
  EXPECT_EQ(app.journal(),
            (std::vector<std::string>{"window:main:show", "window:main:unminimize",
                                      "window:main:set_focus", "emit:pendula-oauth-callback"}));
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_EQ(app.events()[0].payload, Json::parse(R"(["pendula://auth/callback#access_token=abc",
                            "https://example.com/a%20b?x=1"])"));

  // Emission failures are ignored; without a window the event still goes out.
  app.clear_records();
  app.fail_emit = true;
  app.has_main_window = false;
  app.deliver_open_url(Json::parse(R"(["pendula://auth/callback?error=denied"])"));
  EXPECT_EQ(app.journal(), (std::vector<std::string>{"emit:pendula-oauth-callback"}));
}

TEST(ForwardOpenedUrls, DropsUnreadablePayloads) {
  FakeApp app;
  for (const char* payload :
       {R"({"urls": ["pendula://x"]})", R"("pendula://x")", "null", "[1]", R"(["pendula://x", 42])",
        R"(["not a url"])", R"(["pendula://ok", "http://[::1"])"}) {
    forward_opened_urls(app, Json::parse(payload));
    EXPECT_TRUE(app.journal().empty()) << payload;
  }
}

TEST(BuildOnLargeStack, RunsOnAnotherThreadWithEightMebibytes) {
  pthread_t caller = pthread_self();
  std::size_t stack = 0;
  bool other_thread = false;
  auto result = build_on_large_stack([&]() -> Result<shell::AppConfiguration> {
    other_thread = !pthread_equal(caller, pthread_self());
    pthread_attr_t attributes;
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
    shell::AppConfiguration config;
    config.product_name = "Pendula";
    return config;
  });
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->product_name, "Pendula");
  EXPECT_TRUE(other_thread);
  EXPECT_GE(stack, kConfigurationStackBytes);
}

}  // namespace
}  // namespace pendula::startup
