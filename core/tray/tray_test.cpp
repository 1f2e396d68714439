#include "core/tray/tray.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <tuple>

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
  // Until the page reports, the session line says nothing runs and nothing can be started.
  using K = shell::MenuEntry::Kind;
  const std::vector<std::tuple<K, std::string, std::string, bool>> expected = {
      {K::item, "status", "Not tracking", false}, {K::item, "toggle", "Start Tracking", false},
      {K::item, "show", "Show Pendula", true},    {K::separator, "", "", true},
      {K::item, "quit", "Quit Pendula", true},
  };
  std::vector<std::tuple<K, std::string, std::string, bool>> menu;
  for (const auto& e : def->menu) menu.emplace_back(e.kind, e.id, e.text, e.enabled);
  EXPECT_EQ(menu, expected);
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
  def.on_menu("status");
  def.on_menu("Toggle");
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

TEST(SetupTray, TheToggleAsksThePageOnceItHasReported) {
  FakeApp app;
  ASSERT_TRUE(setup_tray(app).ok());
  app.clear_records();
  // Before the page has said anything the item is disabled: a click does not reach the core.
  EXPECT_FALSE(app.activate_menu_item("toggle"));
  EXPECT_FALSE(app.activate_menu_item("status"));
  EXPECT_TRUE(app.journal().empty());

  ASSERT_TRUE(show_session(app, {false, "Atlas", "", true}).ok());
  app.clear_records();
  EXPECT_TRUE(app.activate_menu_item("toggle"));
  EXPECT_EQ(app.journal(), (std::vector<std::string>{"emit:tray_toggle"}));
  EXPECT_TRUE(app.events().at(0).payload.is_null());

  // A page that cannot be told: the window comes forward instead.
  app.fail_emit = true;
  app.clear_records();
  EXPECT_TRUE(app.activate_menu_item("toggle"));
  EXPECT_EQ(app.journal(), (std::vector<std::string>{"emit:tray_toggle", "window:main:show",
                                                     "window:main:unminimize",
                                                     "window:main:set_focus"}));
}

TEST(ShowSession, TheLineAndTheToggleFollowTheReport) {
  struct Case {
    SessionReport report;
    std::string line;
    std::string toggle;
    bool enabled;
  };
  const Case cases[] = {
      {{false, "Atlas", "Design", true}, "Not tracking", "Start Tracking", true},
      {{false, "", "", false}, "Not tracking", "Start Tracking", false},
      {{true, "Atlas", "Design", true}, "Atlas \u00B7 Design", "Stop Tracking", true},
      {{true, "Atlas", "", true}, "Atlas", "Stop Tracking", true},
      {{true, "Atlas", "Design", false}, "Atlas \u00B7 Design", "Stop Tracking", false},
      {{true, "snake_case_app", "fix_it", true}, "snake_case_app \u00B7 fix_it", "Stop Tracking",
       true},
  };
  FakeApp app;
  ASSERT_TRUE(setup_tray(app).ok());
  for (const auto& c : cases) {
    ASSERT_TRUE(show_session(app, c.report).ok()) << c.line;
    auto menu = app.tray_menu();
    ASSERT_EQ(menu.size(), 5u);
    EXPECT_EQ(std::tie(menu[0].id, menu[0].text, menu[0].enabled),
              std::make_tuple(std::string("status"), c.line, false));
    EXPECT_EQ(std::tie(menu[1].id, menu[1].text, menu[1].enabled),
              std::make_tuple(std::string("toggle"), c.toggle, c.enabled))
        << c.line;
    // The rest of the menu stays as it was made.
    EXPECT_EQ(menu[2].text, "Show Pendula");
    EXPECT_EQ(menu[4].text, "Quit Pendula");
  }
  FakeApp trayless;
  EXPECT_FALSE(show_session(trayless, {true, "Atlas", "", true}).ok());
  FakeApp refusing;
  refusing.fail_tray_updates = true;
  ASSERT_TRUE(setup_tray(refusing).ok());
  EXPECT_FALSE(show_session(refusing, {true, "Atlas", "", true}).ok());
}

std::size_t code_point_count(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

TEST(MenuLine, OutsideTextBecomesOneShortLine) {
  using namespace std::string_literals;
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  };
  const Case cases[] = {
      {"Atlas", 60, "Atlas"},
      {"  Atlas\n\r\n  rebuild\t(phase 2) ", 60, "Atlas rebuild (phase 2)"},
      {"a\x01" "b\x7F\u0085" "c\x1B" "[31md", 60, "a b c [31md"},
      {"one\u2028two\u2029three\u00A0four", 60, "one two three four"},
      {"evil\u202Egnp.exe\u2066x\u2069\u200B\uFEFF", 60, "evilgnp.exex"},
      {"Caf\xC3\xA9 \xFF\xC0\xAF", 60, "Caf\u00E9 \uFFFD\uFFFD\uFFFD"},
      {"_under_score_", 60, "_under_score_"},  // mnemonics are the shell's to escape
      {"abcdefghij", 10, "abcdefghij"},
      {"abcdefghijk", 10, "abcdefghi\u2026"},
      {"abcd efghijk", 6, "abcd\u2026"},  // no space before the ellipsis
      {"\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9", 4, "\u00E9\u00E9\u00E9\u2026"},  // never half a character
      {"\x00\n\t", 60, ""},
      {""s, 60, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(menu_line(c.in, c.max), c.out) << c.in;
  EXPECT_EQ(menu_line("a\0b"s, 60), "a b");
}

TEST(SessionLabel, FitsProjectAndTaskInOneLine) {
  const std::string p50(50, 'p'), t50(50, 't'), t20(20, 't'), p80(80, 'p');
  struct Case {
    bool tracking;
    std::string project, task, label;
  };
  const Case cases[] = {
      {false, "Atlas", "Design", "Not tracking"},
      {true, "Atlas", "Design", "Atlas \u00B7 Design"},
      {true, "Atlas", "", "Atlas"},
      {true, "", "Design", "Design"},
      {true, "", "", "Tracking"},
      {true, "  \n", "\t", "Tracking"},
      {true, "Atlas\nrebuild", "Design\r\n", "Atlas rebuild \u00B7 Design"},
      {true, p80, "", std::string(59, 'p') + "\u2026"},
      {true, p50, t20, std::string(36, 'p') + "\u2026 \u00B7 " + t20},
      {true, p50, t50, std::string(27, 'p') + "\u2026 \u00B7 " + std::string(28, 't') + "\u2026"},
      {true, "Atlas", p80, "Atlas \u00B7 " + std::string(51, 'p') + "\u2026"},
  };
  for (const auto& c : cases) {
    std::string label = session_label(c.tracking, c.project, c.task);
    EXPECT_EQ(label, c.label) << c.project << " / " << c.task;
    EXPECT_LE(code_point_count(label), kMaxSessionLabel) << label;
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

TEST(LinkAllowed, ALocalBackendsOwnOriginPassesOnlyForALoopbackLoginPage) {
  struct Case {
    const char* login;
    const char* link;
    bool allowed;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8123/auth/desktop-login", "http://127.0.0.1:8123/auth/desktop-login?x=1", true},
      {"http://127.0.0.1:8123/auth/desktop-login", "http://127.0.0.1:8123/", true},
      {"http://127.0.0.1:8123/auth/desktop-login", "http://127.0.0.1:8124/auth/desktop-login", false},
      {"http://127.0.0.1:8123/auth/desktop-login", "http://127.0.0.1:81234/", false},
      {"http://127.0.0.1:8123/auth/desktop-login", "http://127.0.0.1/auth/desktop-login", false},
      {"http://127.0.0.1:8123/auth/desktop-login", "http://127.0.0.2:8123/auth/desktop-login", false},
      {"http://127.0.0.1:8123/auth/desktop-login", "http://localhost:8123/auth/desktop-login", false},
      {"http://127.0.0.1:8123/auth/desktop-login", "https://127.0.0.1:8123/auth/desktop-login", false},
      {"http://127.0.0.1:8123/auth/desktop-login", "http://127.0.0.1:8123@evil.example/auth/desktop-login", false},
      {"http://127.0.0.1:8123/auth/desktop-login", "http://127.0.0.1:8123", false},
      {"http://127.0.0.1:8123/auth/desktop-login", "http://127.0.0.1:8123.evil.example/", false},
      {"http://[::1]:9000/auth/desktop-login", "http://[::1]:9000/auth/desktop-login", true},
      {"http://[::1]:9000/auth/desktop-login", "http://[::2]:9000/auth/desktop-login", false},
      {"http://localhost:9000/auth/desktop-login", "http://localhost:9000/auth/desktop-login", true},
      {"http://LOCALHOST:9000/auth/desktop-login", "http://localhost:9000/x", true},
      {"http://localhost/auth/desktop-login", "http://localhost/auth/desktop-login", true},
      {"http://localhost/auth/desktop-login", "http://localhost:80/auth/desktop-login", false},
      // Not a page on this machine, or not plain http: the rule adds nothing.
      {"https://pendula.app/auth/desktop-login", "https://{site}/auth/desktop-login", true},
      {"https://pendula.app/auth/desktop-login", "http://127.0.0.1:8123/auth/desktop-login", false},
      {"https://127.0.0.1:8123/auth/desktop-login", "https://127.0.0.1:8123/auth/desktop-login", false},
      {"http://dev.example:8123/auth/desktop-login", "http://dev.example:8123/auth/desktop-login", false},
      {"http://u:p@127.0.0.1:8123/auth/desktop-login", "http://127.0.0.1:8123/auth/desktop-login", false},
      {"", "http://127.0.0.1:8123/", false},
  };
  for (const auto& c : cases) {
    std::string link = with_hosts(c.link);
    EXPECT_EQ(link_allowed(normalise_link(link), c.login), c.allowed) << c.login << " " << link;
  }
  EXPECT_EQ(loopback_login_origin("http://127.0.0.1:8123/auth/desktop-login"), "http://127.0.0.1:8123");
  EXPECT_EQ(loopback_login_origin(settings::desktop_login_url).has_value(),
            std::string_view(settings::desktop_login_url).starts_with("http://"))
      << settings::desktop_login_url;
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
