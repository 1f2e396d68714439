#include "core/tray/tray.hpp"

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <optional>
#include <vector>

#include "core/text/utf8.hpp"
#include "core/url/url.hpp"
#include "pendula/settings.hpp"

namespace pendula::tray {

using shell::App;

std::string format_elapsed(std::uint64_t seconds) {
  char text[40];
  std::snprintf(text, sizeof text, "%02llu:%02llu:%02llu",
                static_cast<unsigned long long>(seconds / 3600),
                static_cast<unsigned long long>((seconds % 3600) / 60),
                static_cast<unsigned long long>(seconds % 60));
  return text;
}

void update_tray_timer(App& app, bool running, std::uint64_t seconds) {
  auto tray = app.tray_by_id(kTrayId);
  if (!tray) return;
  if (running) {
    std::string text = format_elapsed(seconds);
    (void)tray->set_title(text);
    (void)tray->set_tooltip(std::string(kRunningTooltipPrefix) + text);
  } else {
    (void)tray->set_title(std::nullopt);
    (void)tray->set_tooltip(std::string(kIdleTooltip));
  }
}

void focus_main_window(App& app) {
  auto window = app.get_window("main");
  if (!window) return;
  (void)window->show();
  (void)window->unminimize();
  (void)window->set_focus();
}

Result<void> setup_tray(App& app) {
  shell::TrayDefinition tray;
  tray.id = std::string(kTrayId);
  tray.menu = {
      shell::MenuEntry{shell::MenuEntry::Kind::item, std::string(kStatusItem),
                       std::string(kNotTracking), false},
      shell::MenuEntry{shell::MenuEntry::Kind::item, std::string(kToggleItem),
                       std::string(kStartTracking), false},
      shell::MenuEntry{shell::MenuEntry::Kind::item, "show", "Show Pendula", true},
      shell::MenuEntry{shell::MenuEntry::Kind::separator, "", "", true},
      shell::MenuEntry{shell::MenuEntry::Kind::item, "quit", "Quit Pendula", true},
  };
  tray.tooltip = std::string(kIdleTooltip);
  tray.show_menu_on_left_click = false;
  // The application outlives its tray, so the handlers may hold it by reference.
  tray.on_menu = [&app](const std::string& id) {
    if (id == "show") {
      focus_main_window(app);
    } else if (id == "quit") {
      if (!app.request_exit(0)) app.exit_now(0);
    } else if (id == kToggleItem) {
      // The page presses its own button, so every rule of the window applies. When the page
      // cannot be told, the window comes forward: the press is not lost without a trace.
      if (!app.emit(kToggleEvent, nullptr)) focus_main_window(app);
    }
  };
  tray.on_pointer = [&app](const shell::PointerEvent& event) {
    if (event.kind == shell::PointerEvent::Kind::click &&
        event.button == shell::PointerButton::left && event.state == shell::ButtonState::up) {
      focus_main_window(app);
    }
  };
  tray.icon = app.default_window_icon();
  return app.create_tray(std::move(tray));
}

// ---------------------------------------------------------------- the session line

namespace {

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Characters that show nothing themselves but reorder or hide the text around them: a name
// could otherwise make the line read as something else.
bool is_invisible_format(char32_t c) {
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || c == 0x00AD || c == 0x061C;
}

std::vector<char32_t> code_points(std::string_view bytes) {
  std::vector<char32_t> out;
  while (!bytes.empty()) {
    text::Decoded d = text::decode_one(bytes);
    out.push_back(d.valid ? d.code_point : text::kReplacementCharacter);
    bytes.remove_prefix(d.length);
  }
  return out;
}

std::string encode(const std::vector<char32_t>& cps, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count && i < cps.size(); ++i) append_utf8(out, cps[i]);
  return out;
}

// `cps` within `max` code points; a cut one loses its trailing space and ends in "…".
std::string fit(const std::vector<char32_t>& cps, std::size_t max) {
  if (cps.size() <= max) return encode(cps, cps.size());
  if (max == 0) return "";
  std::size_t keep = max - 1;
  while (keep > 0 && cps[keep - 1] == U' ') --keep;
  return encode(cps, keep) + "\u2026";
}

std::vector<char32_t> clean_line(std::string_view text) {
  std::vector<char32_t> out;
  bool space = false;
  for (char32_t c : code_points(text)) {
    if (is_invisible_format(c)) continue;
    if (text::is_control(c) || text::is_white_space(c)) {
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(U' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string menu_line(std::string_view text, std::size_t max_chars) {
  return fit(clean_line(text), max_chars);
}

std::string session_label(bool tracking, std::string_view project, std::string_view task) {
  if (!tracking) return std::string(kNotTracking);
  auto p = clean_line(project);
  auto t = clean_line(task);
  if (p.empty() && t.empty()) return std::string(kTrackingUnnamed);
  if (p.empty()) return fit(t, kMaxSessionLabel);
  if (t.empty()) return fit(p, kMaxSessionLabel);
  const std::size_t room = kMaxSessionLabel - 3;  // the separator's three characters
  // The project keeps what the task leaves, but never less than half: both stay readable.
  std::size_t for_project = p.size();
  if (p.size() + t.size() > room) {
    for_project = std::min(p.size(), std::max(room - std::min(t.size(), room), room / 2));
  }
  return fit(p, for_project) + std::string(kLabelSeparator) + fit(t, room - for_project);
}

Result<void> show_session(App& app, const SessionReport& report) {
  auto tray = app.tray_by_id(kTrayId);
  if (!tray) return make_error("there is no tray");
  auto label = session_label(report.tracking, report.project, report.task);
  if (auto r = tray->set_menu_item(kStatusItem, std::move(label), false); !r) return r;
  return tray->set_menu_item(kToggleItem,
                             std::string(report.tracking ? kStopTracking : kStartTracking),
                             report.can_toggle);
}

asio::awaitable<void> tray_refresher(App& app, std::shared_ptr<tracker::TrackerState> state) {
  std::string last_label;
  for (;;) {
    co_await app.runtime().sleep(std::chrono::seconds(1));
    tracker::ActivityMetrics metrics = co_await state->get_metrics();
    if (metrics.is_tracking) {
      std::string label = format_elapsed(metrics.elapsed_seconds);
      if (label != last_label) {
        update_tray_timer(app, true, metrics.elapsed_seconds);
        last_label = std::move(label);
      }
    } else if (!last_label.empty()) {
      update_tray_timer(app, false, 0);
      last_label.clear();
    }
  }
}

void spawn_tray_refresher(App& app, std::shared_ptr<tracker::TrackerState> state) {
  app.runtime().spawn([&app, state] { return tray_refresher(app, state); });
}

// ---------------------------------------------------------------- links

namespace {

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Scheme https, no credentials, the default port: the shape both host rules need.
std::optional<std::string> plain_https_host(std::string_view normalised) {
  if (!starts_with(normalised, "https://")) return std::nullopt;
  auto parsed = url::parse(normalised);
  if (!parsed || parsed->scheme() != "https" || parsed->has_credentials() ||
      parsed->port_number().has_value() || parsed->host_kind() != url::HostKind::domain) {
    return std::nullopt;
  }
  return parsed->hostname();
}

}  // namespace

std::string normalise_link(std::string_view link) {
  std::string out(text::trim_white_space(link));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool contains_white_space(std::string_view utf8) {
  return text::contains_white_space(utf8);
}

std::optional<std::string> loopback_login_origin(std::string_view desktop_login_url) {
  auto parsed = url::parse(desktop_login_url);
  if (!parsed || parsed->scheme() != "http" || parsed->has_credentials()) return std::nullopt;
  const std::string host = parsed->hostname();
  if (host != "127.0.0.1" && host != "[::1]" && host != "localhost") return std::nullopt;
  return parsed->origin();
}

bool link_allowed(std::string_view n) {
  return link_allowed(n, settings::desktop_login_url);
}

bool link_allowed(std::string_view n, std::string_view desktop_login_url) {
  // A build pointed at a local backend (make run, the tests) signs in on that backend's own
  // page. The origin is followed by "/", so neither another port ("…:80800") nor user info
  // ("…:8080@elsewhere") gets through.
  if (auto origin = loopback_login_origin(desktop_login_url)) {
    if (starts_with(n, *origin + "/")) return true;
  }
  const std::string site(settings::service_site_host);
  const std::string https = "https://";
  const std::string www = "https://www.";
  if (n == https + site) return true;                                                          // 1
  if (n == www + site) return true;                                                            // 2
  if (starts_with(n, https + site + "/")) return true;                                         // 3
  if (starts_with(n, www + site + "/")) return true;                                           // 4
  if (starts_with(n, https + std::string(settings::google_accounts_host) + "/")) return true;  // 5

  // The two host rules are checked on the parsed link, so that neither a longer
  // host ("accounts.google.co.evil.example") nor a path that merely mentions the
  // hosting domain ("evil.example/x.firebaseapp.com/") gets through.
  auto host = plain_https_host(n);
  if (!host) return false;
  const std::string_view stem = settings::google_accounts_country_stem;  // ends in "."
  if (starts_with(*host, stem)) {
    std::string_view label = std::string_view(*host).substr(stem.size());
    if (!label.empty() && label.find('.') == std::string_view::npos) return true;  // 6
  }
  const std::string suffix = "." + std::string(settings::firebase_hosting_domain);
  if (host->size() > suffix.size() &&
      std::string_view(*host).substr(host->size() - suffix.size()) == suffix &&
      (*host)[host->size() - suffix.size() - 1] != '.') {
    return true;  // 7
  }
  return false;
}

Result<void> open_external_url(std::string_view link, const LinkLauncher& launch) {
  // Checked on the text as received, which is what the opener gets: a NUL would cut the
  // link short on its way to the browser, and no other control character (line breaks
  // and tabs at the ends included) belongs in a link either.
  if (text::contains_control(link)) return make_error(std::string(kRefusedLink));
  std::string normalised = normalise_link(link);
  if (normalised.empty() || contains_white_space(normalised) || !link_allowed(normalised)) {
    return make_error(std::string(kRefusedLink));
  }
  return launch(std::string(link));
}

}  // namespace pendula::tray
