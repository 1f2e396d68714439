#pragma once
// The tray (title, tooltip, two-item menu), its once-a-second refresher, window
// control, and the link opener with its allow-list.

#include <cstdint>
#include <functional>
#include <memory>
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

// HH:MM:SS with the hours unwrapped (100:00:00 after 100 hours).
std::string format_elapsed(std::uint64_t seconds);

// Shows the running time as the tray title (title first, then tooltip) or removes
// it. Does nothing without a tray; tray errors are ignored. Any thread.
void update_tray_timer(shell::App& app, bool running, std::uint64_t seconds);

// Shows, unminimises and focuses the window "main"; each request is made even when
// an earlier one fails. Nothing happens when there is no such window.
void focus_main_window(shell::App& app);

// Creates the tray "main" with the menu "Show Pendula", a separator, "Quit Pendula".
Result<void> setup_tray(shell::App& app);

// Mirrors the session clock into the tray title once a second, for ever. It compares
// only against the label it showed last.
asio::awaitable<void> tray_refresher(shell::App& app, std::shared_ptr<tracker::TrackerState> state);
void spawn_tray_refresher(shell::App& app, std::shared_ptr<tracker::TrackerState> state);

// ---------------------------------------------------------------- links

// Trimmed of Unicode white space, ASCII letters lowered; the form the rules check. Bytes
// that are not UTF-8 stay as they are and are never taken for white space.
std::string normalise_link(std::string_view text);
bool contains_white_space(std::string_view utf8);
// The allow-list, on a normalised link.
bool link_allowed(std::string_view normalised);

// Starts the system's link opener with the text as its only argument, not awaited.
using LinkLauncher = std::function<Result<void>(const std::string& link)>;

// Refuses links with a control character anywhere (C0, DEL, C1; NUL included) and links
// outside the allow-list with kRefusedLink; otherwise hands the text, exactly as
// received, to `launch` and reports its launch error if any.
Result<void> open_external_url(std::string_view text, const LinkLauncher& launch);

}  // namespace pendula::tray
