#pragma once
// The tray (title, tooltip, the menu with the session's line and its start/stop item), its
// once-a-second refresher, window control, and the link opener with its allow-list.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/tracker/tracker.hpp"
#include "pendula/shell/result.hpp"
#include "pendula/shell/shell.hpp"

namespace pendula::tray {

inline constexpr std::string_view kTrayId = "main";
inline constexpr std::string_view kIdleTooltip = "Pendula Tracker";
inline constexpr std::string_view kRunningTooltipPrefix = "Pendula \u00B7 ";
inline constexpr std::string_view kRefusedLink = "That link cannot be opened from the tracker.";

// The menu's session part, above "Show Pendula": a disabled line saying what runs, and the
// item that starts or stops it. Both wait for the page's first report: until then nothing
// can be started from the tray.
inline constexpr std::string_view kStatusItem = "status";
inline constexpr std::string_view kToggleItem = "toggle";
inline constexpr std::string_view kNotTracking = "Not tracking";
inline constexpr std::string_view kStartTracking = "Start Tracking";
inline constexpr std::string_view kStopTracking = "Stop Tracking";
// The line for a session whose project has no name (nothing else to say about it).
inline constexpr std::string_view kTrackingUnnamed = "Tracking";
inline constexpr std::string_view kLabelSeparator = " \u00B7 ";
// Characters (code points) of the session line at most, the ellipsis included.
inline constexpr std::size_t kMaxSessionLabel = 60;
// The event the toggle item sends the page, which presses its own start/stop button.
inline constexpr std::string_view kToggleEvent = "tray_toggle";

// HH:MM:SS with the hours unwrapped (100:00:00 after 100 hours).
std::string format_elapsed(std::uint64_t seconds);

// Shows the running time as the tray title (title first, then tooltip) or removes
// it. Does nothing without a tray; tray errors are ignored. Any thread.
void update_tray_timer(shell::App& app, bool running, std::uint64_t seconds);

// Shows, unminimises and focuses the window "main"; each request is made even when
// an earlier one fails. Nothing happens when there is no such window.
void focus_main_window(shell::App& app);

// Creates the tray "main" with the menu: the session line ("Not tracking"), "Start Tracking"
// (disabled until the page reports), "Show Pendula", a separator, "Quit Pendula".
Result<void> setup_tray(shell::App& app);

// Outside text (names from the backend) made fit for one menu line: valid UTF-8; white space,
// line breaks and control characters as single spaces (none at the ends); the invisible
// characters that reorder or hide text dropped; at most `max_chars` code points, a cut one
// ending in "…".
std::string menu_line(std::string_view text, std::size_t max_chars);

// "Not tracking" when no session runs; otherwise "<project> · <task>", or the project alone
// without a task, within kMaxSessionLabel characters (a long project leaves the task room).
std::string session_label(bool tracking, std::string_view project, std::string_view task);

// What the page says about its start/stop button.
struct SessionReport {
  bool tracking = false;
  std::string project;  // the chosen project's name, "" when none
  std::string task;     // the chosen task's name, "" when none
  bool can_toggle = false;  // the window's button takes a press now
};

// Shows the report in the tray's session line and toggle item. An error when there is no
// tray or it refuses the change.
Result<void> show_session(shell::App& app, const SessionReport& report);

// Mirrors the session clock into the tray title once a second, for ever. It compares
// only against the label it showed last.
asio::awaitable<void> tray_refresher(shell::App& app, std::shared_ptr<tracker::TrackerState> state);
void spawn_tray_refresher(shell::App& app, std::shared_ptr<tracker::TrackerState> state);

// ---------------------------------------------------------------- links

// Trimmed of Unicode white space, ASCII letters lowered; the form the rules check. Bytes
// that are not UTF-8 stay as they are and are never taken for white space.
std::string normalise_link(std::string_view text);
bool contains_white_space(std::string_view utf8);
// The allow-list, on a normalised link, with the build's desktop-login page.
bool link_allowed(std::string_view normalised);
// The same with a given desktop-login page: when it is an http page on this machine
// (127.0.0.1, [::1] or localhost), links on its origin pass too, so that a build pointed at a
// local backend can open that backend's sign-in page. An https page adds nothing.
bool link_allowed(std::string_view normalised, std::string_view desktop_login_url);
// "http://<loopback host>[:port]" of such a page, or nullopt.
std::optional<std::string> loopback_login_origin(std::string_view desktop_login_url);

// Starts the system's link opener with the text as its only argument, not awaited.
using LinkLauncher = std::function<Result<void>(const std::string& link)>;

// Refuses links with a control character anywhere (C0, DEL, C1; NUL included) and links
// outside the allow-list with kRefusedLink; otherwise hands the text, exactly as
// received, to `launch` and reports its launch error if any.
Result<void> open_external_url(std::string_view text, const LinkLauncher& launch);

}  // namespace pendula::tray
