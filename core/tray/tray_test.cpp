#include "core/tray/tray.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "pendula/settings.hpp"
#include "pendula/shell/fake.hpp"

namespace pendula::tray {
namespace {

using namespace std::chrono_literals;
using shell::fake::ExitNow;
using shell::fake::FakeApp;
using shell::fake::TrayCall;
using Kind = TrayCall::Kind;

TEST(FormatElapsed, HoursAreNotWrapped) {
  struct Case {
    std::uint64_t seconds;
    const char* text;
  };
  const Case cases[] = {
      {0, "00:00:00"},
      {59, "00:00:59"},
      {60, "00:01:00"},
      {3599, "00:59:59"},
      {3600, "01:00:00"},
      {3725, "01:02:05"},
      {86399, "23:59:59"},
      {86400, "24:00:00"},
      {359999, "99:59:59"},
      {360000, "100:00:00"},
      {std::numeric_limits<std::uint64_t>::max(), "5124095576030431:00:15"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_elapsed(c.seconds), c.text) << c.seconds;
}

TEST(UpdateTrayTimer, TitleBeforeTooltip) {
  FakeApp app;
  update_tray_timer(app, true, 5);  // no tray yet: nothing, no crash
  EXPECT_TRUE(app.tray_calls().empty());

  ASSERT_TRUE(setup_tray(app).ok());
  struct Case {
    bool running;
    std::uint64_t seconds;
    std::vector<TrayCall> calls;
  };
  const Case cases[] = {
      {true, 3725, {{Kind::title, "01:02:05"}, {Kind::tooltip, "Pendula \u00B7 01:02:05"}}},
      {true, 0, {{Kind::title, "00:00:00"}, {Kind::tooltip, "Pendula \u00B7 00:00:00"}}},
      {true, 360000, {{Kind::title, "100:00:00"}, {Kind::tooltip, "Pendula \u00B7 100:00:00"}}},
      {false, 3725, {{Kind::title, std::nullopt}, {Kind::tooltip, "Pendula Tracker"}}},
      {false, 0, {{Kind::title, std::nullopt}, {Kind::tooltip, "Pendula Tracker"}}},
  };
  for (const auto& c : cases) {
    app.clear_records();
    update_tray_timer(app, c.running, c.seconds);
    EXPECT_EQ(app.tray_calls(), c.calls) << c.running << " " << c.seconds;
  }
  // A tray that refuses the title still gets the tooltip.
  app.fail_tray_updates = true;
  app.clear_records();
  update_tray_timer(app, true, 61);
  EXPECT_EQ(app.tray_calls().size(), 2u);
}

TEST(SetupTray, BuildsTheMenuAndTray) {
  FakeApp app;
  app.icon = shell::Icon{1, 1, {1, 2, 3, 4}};
  ASSERT_TRUE(setup_tray(app).ok());
  auto def = app.tray_definition();
  ASSERT_TRUE(def.has_value());
  EXPECT_EQ(def->id, "main");
  EXPECT_EQ(def->tooltip, "Pendula Tracker");
  EXPECT_FALSE(def->show_menu_on_left_click);
  ASSERT_EQ(def->menu.size(), 3u);
  EXPECT_EQ(def->menu[0].id, "show");
  EXPECT_EQ(def->menu[0].text, "Show Pendula");
  EXPECT_TRUE(def->menu[0].enabled);
  EXPECT_EQ(def->menu[1].kind, shell::MenuEntry::Kind::separator);
  EXPECT_EQ(def->menu[2].id, "quit");
  EXPECT_EQ(def->menu[2].text, "Quit Pendula");
  ASSERT_TRUE(def->icon.has_value());
  EXPECT_EQ(def->icon->rgba, (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_TRUE(app.tray_calls().empty());  // idle: no title set

  FakeApp no_icon;
  ASSERT_TRUE(setup_tray(no_icon).ok());
  EXPECT_FALSE(no_icon.tray_definition()->icon.has_value());

  FakeApp broken;
  broken.fail_tray_creation = true;
  EXPECT_FALSE(setup_tray(broken).ok());
  EXPECT_EQ(broken.tray_by_id("main"), nullptr);
}

TEST(SetupTray, MenuActions) {
  FakeApp app;
  ASSERT_TRUE(setup_tray(app).ok());
  auto def = *app.tray_definition();

  def.on_menu("show");
  EXPECT_EQ(app.window_calls(),
            (std::vector<std::string>{"main:show", "main:unminimize", "main:set_focus"}));
  app.clear_records();
  def.on_menu("other");
  def.on_menu("Quit");
  EXPECT_TRUE(app.journal().empty());

  def.on_menu("quit");
  EXPECT_EQ(app.exit_requests(), (std::vector<int>{0}));

  // When the exit request cannot reach the event loop the process ends at once.
  app.fail_exit_request = true;
  try {
    def.on_menu("quit");
    ADD_FAILURE() << "expected an immediate exit";
  } catch (const ExitNow& exit) {
    EXPECT_EQ(exit.code, 0);
  }
}

TEST(SetupTray, OnlyALeftButtonReleaseFocusesTheWindow) {
  using shell::ButtonState;
  using shell::PointerButton;
  using shell::PointerEvent;
  struct Case {
    PointerEvent event;
    bool focuses;
  };
  const Case cases[] = {
      {{PointerEvent::Kind::click, PointerButton::left, ButtonState::up}, true},
      {{PointerEvent::Kind::click, PointerButton::left, ButtonState::down}, false},
      {{PointerEvent::Kind::click, PointerButton::right, ButtonState::up}, false},
      {{PointerEvent::Kind::click, PointerButton::middle, ButtonState::up}, false},
      {{PointerEvent::Kind::double_click, PointerButton::left, ButtonState::up}, false},
      {{PointerEvent::Kind::enter, PointerButton::left, ButtonState::up}, false},
      {{PointerEvent::Kind::move, PointerButton::left, ButtonState::up}, false},
      {{PointerEvent::Kind::leave, PointerButton::left, ButtonState::up}, false},
  };
  FakeApp app;
  ASSERT_TRUE(setup_tray(app).ok());
  auto def = *app.tray_definition();
  for (const auto& c : cases) {
    app.clear_records();
    def.on_pointer(c.event);
    EXPECT_EQ(!app.window_calls().empty(), c.focuses)
        << static_cast<int>(c.event.kind) << static_cast<int>(c.event.button)
        << static_cast<int>(c.event.state);
  }
}

TEST(FocusMainWindow, MakesEveryRequestAndToleratesNoWindow) {
  FakeApp app;
  app.fail_window_calls = true;
  focus_main_window(app);
  EXPECT_EQ(app.window_calls(),
            (std::vector<std::string>{"main:show", "main:unminimize", "main:set_focus"}));
  FakeApp windowless;
  windowless.has_main_window = false;
  focus_main_window(windowless);
  EXPECT_TRUE(windowless.journal().empty());
}

struct RefresherFixture : ::testing::Test {
  FakeApp app;
  std::shared_ptr<tracker::TrackerState> state =
      tracker::TrackerState::create([this] { return app.virtual_runtime().now(); });
  void SetUp() override {
    ASSERT_TRUE(setup_tray(app).ok());
    spawn_tray_refresher(app, state);
    app.virtual_runtime().run_ready();
  }
  void TearDown() override { tracker::GLOBAL_IS_RUNNING = false; }
  void run(std::function<asio::awaitable<void>()> body) {
    shell::fake::finish_now(app.virtual_runtime(), std::move(body));
  }
  std::vector<std::string> titles() {
    std::vector<std::string> out;
    for (const auto& call : app.tray_calls()) {
      if (call.kind == Kind::title) out.push_back(call.value.value_or("<removed>"));
    }
    return out;
  }
};

TEST_F(RefresherFixture, FollowsTheClockOncePerSecondAndClearsAfterAStop) {
  app.virtual_runtime().advance(5s);
  EXPECT_TRUE(app.tray_calls().empty());  // idle: no tray calls at all

  run([&] { return state->start(0); });
  app.virtual_runtime().advance(3s);
  EXPECT_EQ(titles(), (std::vector<std::string>{"00:00:01", "00:00:02", "00:00:03"}));
  EXPECT_EQ(app.tray_calls().back(), (TrayCall{Kind::tooltip, "Pendula \u00B7 00:00:03"}));

  // A stop that does not touch the tray itself: the refresher removes the title
  // within a second, once.
  app.clear_records();
  run([&]() -> asio::awaitable<void> { co_await state->stop(); });
  app.virtual_runtime().advance(1s);
  EXPECT_EQ(app.tray_calls(), (std::vector<TrayCall>{{Kind::title, std::nullopt},
                                                     {Kind::tooltip, "Pendula Tracker"}}));
  app.clear_records();
  app.virtual_runtime().advance(30s);
  EXPECT_TRUE(app.tray_calls().empty());
}

TEST_F(RefresherFixture, ShowsLongSessionsUnwrapped) {
  run([&] { return state->start(359998); });
  app.virtual_runtime().advance(2s);
  EXPECT_EQ(titles(), (std::vector<std::string>{"99:59:59", "100:00:00"}));
}

TEST_F(RefresherFixture, ComparesOnlyWithItsOwnLastLabel) {
  run([&] { return state->start(0); });
  app.virtual_runtime().advance(1s);
  // A direct update elsewhere (as start_timer makes) does not change what the
  // refresher compares with: it shows the next second as usual and nothing twice.
  update_tray_timer(app, true, 0);
  app.clear_records();
  app.virtual_runtime().advance(500ms);
  EXPECT_TRUE(app.tray_calls().empty());
  app.virtual_runtime().advance(500ms);
  EXPECT_EQ(titles(), (std::vector<std::string>{"00:00:02"}));
}

// ---------------------------------------------------------------- links

std::string with_hosts(std::string text) {
  auto replace = [&](const std::string& key, std::string_view value) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) {
      text.replace(at, key.size(), value);
    }
  };
  replace("{site}", settings::service_site_host);
  replace("{google}", settings::google_accounts_host);
  replace("{stem}", settings::google_accounts_country_stem);  // ends in "."
  replace("{firebase}", settings::firebase_hosting_domain);
  return text;
}

TEST(OpenExternalUrl, AllowList) {
  struct Case {
    const char* link;
    bool allowed;
  };
  const Case cases[] = {
      {"https://{site}/help/", true},
      {"HTTPS://{site}/HELP/", true},
      {" https://{site}/help/", true},
      {"\u00A0https://{site}/help/\u3000", true},  // Unicode white space trimmed
      {"https://{site}", true},
      {"https://www.{site}", true},
      {"https://www.{site}/developers/", true},
      {"https://{google}/o/oauth2/auth?x=1", true},
      {"https://{stem}uk/signin", true},
      {"https://{stem}jp", true},
      {"https://my-app.{firebase}/__/auth/handler", true},
      {"https://a.b.{firebase}/", true},
      {"https://x.{firebase}:443/", true},  // the default port, written out
      {"http://{site}/help/", false},
      {"https://{site}.evil.example/", false},
      {"https://{site}?x", false},
      {"https://{site}/he lp/", false},
      {"https://{site}/a\u00A0b", false},
      {"https://{site}/\r\nx", false},
      {"", false},
      {"   \t", false},
      {"https://{google}.evil.example/", false},
      {"https://{stem}evil.example/", false},
      {"https://{stem}uk.evil.example/", false},
      {"https://{stem}/", false},
      {"https://{stem}uk@evil.example/", false},
      {"https://evil.example/x.{firebase}/", false},
      {"https://evil.example/.{firebase}/", false},
      {"https://evil.example/?next=https://{stem}uk/", false},
      {"https://user:pw@x.{firebase}/", false},
      {"https://x.{firebase}:8443/", false},
      {"http://x.{firebase}/", false},
      {"https://{firebase}/", false},
      {"https://evil{firebase}/", false},
      {"\xC0\xA0https://{site}/help/", false},     // an overlong space is not trimmed
      {"https://{site}/help/\xE0\x80\xA0", true},  // nor taken for a space inside
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
  };
  for (const auto& c : cases) {
    std::string link = with_hosts(c.link);
    std::vector<std::string> launched;
    auto result = open_external_url(link, [&](const std::string& text) -> Result<void> {
      launched.push_back(text);
      return {};
    });
    EXPECT_EQ(result.ok(), c.allowed) << link;
    if (c.allowed) {
      // The opener gets the text as received: neither trimmed nor lowered.
      EXPECT_EQ(launched, (std::vector<std::string>{link})) << link;
    } else {
      EXPECT_EQ(result.error(), "That link cannot be opened from the tracker.") << link;
      EXPECT_TRUE(launched.empty()) << link;
    }
  }
}

TEST(OpenExternalUrl, RefusesAControlCharacterAnywhereInTheLink) {
  using namespace std::string_literals;
  const std::string nul("\0", 1);
  // Each of these is inserted at the front, in the path and at the end of a link that
  // passes on its own.
  const std::pair<const char*, std::string> controls[] = {
      {"NUL", nul},           {"U+0001", "\x01"},        {"tab", "\t"},
      {"line feed", "\n"},    {"carriage return", "\r"}, {"U+001F", "\x1F"},
      {"DEL", "\x7F"},        {"U+0080", "\xC2\x80"},    {"next line (U+0085)", "\xC2\x85"},
      {"U+009F", "\xC2\x9F"},
  };
  const std::string good = with_hosts("https://{site}/help/");
  const std::size_t path_at = good.size() - 5;  // inside "help"
  for (const auto& [name, control] : controls) {
    const std::string links[] = {
        control + good,
        good.substr(0, path_at) + control + good.substr(path_at),
        good + control,
        good + control + "https://evil.example/",
    };
    for (const std::string& link : links) {
      std::vector<std::string> launched;
      auto result = open_external_url(link, [&](const std::string& text) -> Result<void> {
        launched.push_back(text);
        return {};
      });
      if (result.ok()) {
        ADD_FAILURE() << name << " at " << link.find(control) << " was accepted";
        continue;
      }
      EXPECT_EQ(result.error(), "That link cannot be opened from the tracker.") << name;
      EXPECT_TRUE(launched.empty()) << name;
    }
  }
  // Neighbours that are not controls still pass: no-break space (U+00A0) trimmed, and
  // U+00A1, U+007E inside the path.
  for (const std::string& link :
       {"\u00A0"s + good, good.substr(0, path_at) + "\u00A1~" + good.substr(path_at)}) {
    std::vector<std::string> launched;
    auto result = open_external_url(link, [&](const std::string& text) -> Result<void> {
      launched.push_back(text);
      return {};
    });
    EXPECT_TRUE(result.ok()) << link;
    EXPECT_EQ(launched, (std::vector<std::string>{link}));
  }
}

TEST(OpenExternalUrl, ReportsTheLaunchError) {
  auto result = open_external_url(with_hosts("https://{site}/"), [](const std::string&) {
    return Result<void>(make_error("No such file or directory"));
  });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "No such file or directory");
}

TEST(NormaliseLink, TrimsUnicodeSpaceAndLowersAsciiOnly) {
  EXPECT_EQ(normalise_link("\u2003 HTTPS://Ex.COM/ÄÖ \u2029"), "https://ex.com/ÄÖ");
  EXPECT_EQ(normalise_link("\xFF"), "\xFF");  // invalid UTF-8 stays, is not space
  EXPECT_EQ(normalise_link("\xC0\xA0X\xE0\x80\xA0"), "\xC0\xA0x\xE0\x80\xA0");
  EXPECT_FALSE(contains_white_space("a\xE2\x80"));
  EXPECT_TRUE(contains_white_space("a\u0085b"));
}

}  // namespace
}  // namespace pendula::tray
