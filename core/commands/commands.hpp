#pragma once
// The command handler and its table: the commands the UI layer calls.

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/screen_capture/screen_capture.hpp"
#include "core/timer/timer.hpp"
#include "core/tracker/tracker.hpp"
#include "core/tray/tray.hpp"
#include "core/window_watcher/window_watcher.hpp"
#include "pendula/platform/session.hpp"
#include "pendula/shell/shell.hpp"

namespace pendula::commands {

// The core state registered with the shell.
struct AppContext {
  std::shared_ptr<tracker::TrackerState> tracker;
};

// The services the handler commands reach outside the core; tests pass fakes.
struct CommandServices {
  std::function<Result<window_watcher::ActiveWindowInfo>()> get_current_active_window;
  std::function<Result<screen_capture::CapturedScreenResult>(bool should_blur)> take_screenshot;
  tray::LinkLauncher launch_link;
  // Launch at login: whether the program's login entry is on, and switching it.
  std::function<Result<bool>()> get_launch_at_login;
  std::function<Result<void>(bool enabled)> set_launch_at_login;
  // Whole seconds since the user's last input of any kind, as the system counts it.
  std::function<Result<std::uint64_t>()> get_idle_seconds;
  timer::WallClock wall_clock = timer::system_wall_clock();
  // What the platform measures in this session (made once at start-up).
  std::function<platform::CapabilityReport()> get_capability_report;
  // A small copy of a recent capture, named by its data URL's length and last characters,
  // cut to a box of the given size; nothing when the capture is no larger than the box.
  std::function<Result<std::optional<std::string>>(std::size_t length, std::string_view tail,
                                                   std::uint32_t width, std::uint32_t height)>
      preview_screenshot;
};

inline constexpr std::array<std::string_view, 14> kCommandNames = {
    "start_timer",           "stop_timer",         "get_tracker_metrics", "snapshot_interval",
    "get_active_app",        "take_screenshot",    "open_external_url",   "get_launch_at_login",
    "set_launch_at_login",   "get_idle_seconds",   "request_attention",   "update_tray_menu",
    "get_capability_report", "preview_screenshot",
};

// The label of the window request_attention brings forward.
inline constexpr std::string_view kMainWindowLabel = "main";

// Records as JSON text with their keys in their fixed order.
std::string to_json_text(const window_watcher::ActiveWindowInfo& info);
std::string to_json_text(const screen_capture::CapturedScreenResult& capture);

// The session commands (start_timer, stop_timer, get_tracker_metrics): they run as
// tasks of the async runtime.
bool is_task_command(std::string_view name);

// Where the shell delivers a call: the task commands, snapshot_interval (two atomic swaps),
// request_attention and update_tray_menu (requests posted to the event loop) and names outside the
// table take the at-once lane, since the handler only starts a task or answers without blocking;
// the commands that wait for a tool, the display, the login entry or a launch (capture,
// active window, launch at login, idle seconds, open link) or decode a picture (the
// capture's preview) take the blocking lane.
shell::CommandLane command_lane(std::string_view name);

// Takes charge of a call whose name is in the table (exact, case-sensitive) and
// returns true; it is then answered exactly once, the task commands possibly later
// on the runtime. Any other name: false, and no reply.
bool handle_command(const shell::CommandCallPtr& call, shell::App& app,
                    const std::shared_ptr<const CommandServices>& services);

// handle_command with command_lane as its lanes.
shell::CommandHandler make_command_handler(CommandServices services);

}  // namespace pendula::commands
