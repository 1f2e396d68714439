#include "core/commands/commands.hpp"

#include "core/commands/capabilities.hpp"
#include "core/screen_capture/preview.hpp"

#include <exception>

#include <nlohmann/json.hpp>

namespace pendula::commands {

using shell::CommandCallPtr;
using shell::Json;

std::string to_json_text(const window_watcher::ActiveWindowInfo& info) {
  nlohmann::ordered_json j;
  j["app_name"] = info.app_name;
  j["title"] = info.title;
  j["process_id"] = info.process_id;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string to_json_text(const screen_capture::CapturedScreenResult& capture) {
  nlohmann::ordered_json j;
  j["base64_image"] = capture.base64_image;
  j["width"] = capture.width;
  j["height"] = capture.height;
  j["is_blurred"] = capture.is_blurred;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

std::string failure_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return std::string("internal error: ") + e.what();
  } catch (...) {
    return "internal error";
  }
}

// The shell's error when the core state is missing: a start-up fault, never a crash.
std::shared_ptr<AppContext> context_of(shell::App& app) {
  return app.state<AppContext>();
}
constexpr const char* kNoContext = "the tracker state is not registered with the shell";
constexpr const char* kNoLoginEntry = "launch at login is not available on this system";
constexpr const char* kNoIdleClock = "idle time is not available on this display";
constexpr const char* kNoMainWindow = "the main window is not open";

template <class Arg>
bool reject_on_error(const CommandCallPtr& call, const Result<Arg>& arg) {
  if (arg.ok()) return false;
  call->reject(arg.error());
  return true;
}

// A text argument that may be left out: absent and null are "".
Result<std::string> optional_text_arg(const shell::CommandCall& call, std::string_view key) {
  const Json& args = call.args();
  auto it = args.is_object() ? args.find(std::string(key)) : args.end();
  if (!args.is_object() || it == args.end() || it->is_null()) return std::string();
  return shell::required_string_arg(call, key);
}

// A side of the preview box in device pixels: a whole number the picture code takes.
Result<std::uint32_t> box_side_arg(const shell::CommandCall& call, std::string_view key) {
  auto side = shell::required_u64_arg(call, key);
  if (!side) return make_error(side.error());
  if (*side < 1 || *side > screen_capture::kMaxPreviewSide)
    return make_error("invalid args `" + std::string(key) + "` for command `" + call.name() +
                      "`: expected 1 to " + std::to_string(screen_capture::kMaxPreviewSide) +
                      " pixels");
  return static_cast<std::uint32_t>(*side);
}

// update_tray_menu: what the page's start/stop button would do now, for the tray's items.
Result<tray::SessionReport> session_report(const shell::CommandCall& call) {
  auto tracking = shell::required_bool_arg(call, "tracking");
  if (!tracking) return make_error(tracking.error());
  auto project = optional_text_arg(call, "project");
  if (!project) return make_error(project.error());
  auto task = optional_text_arg(call, "task");
  if (!task) return make_error(task.error());
  auto can_toggle = shell::required_bool_arg(call, "canToggle");
  if (!can_toggle) return make_error(can_toggle.error());
  return tray::SessionReport{*tracking, std::move(*project), std::move(*task), *can_toggle};
}

asio::awaitable<void> run_task_command(CommandCallPtr call, shell::App& app,
                                       timer::WallClock wall_clock) {
  std::exception_ptr failure;
  try {
    const std::string& name = call->name();
    if (name == "start_timer") {
      auto interval = shell::optional_u64_arg(*call, "intervalSeconds");
      if (reject_on_error(call, interval)) co_return;
      auto base = shell::optional_u64_arg(*call, "baseElapsedSeconds");
      if (reject_on_error(call, base)) co_return;
      auto context = context_of(app);
      if (!context) {
        call->reject(kNoContext);
        co_return;
      }
      co_await timer::start_timer(app, context->tracker, *interval, *base, wall_clock);
      call->resolve(Json());
    } else if (name == "stop_timer") {
      auto context = context_of(app);
      if (!context) {
        call->reject(kNoContext);
        co_return;
      }
      std::uint64_t total = co_await timer::stop_timer(app, context->tracker);
      call->resolve(Json(total));
    } else {  // get_tracker_metrics
      auto context = context_of(app);
      if (!context) {
        call->reject(kNoContext);
        co_return;
      }
      auto metrics = co_await timer::get_tracker_metrics(context->tracker);
      call->resolve_json_text(tracker::to_json_text(metrics));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && !call->answered()) call->reject(failure_text(failure));
}

void run_handler_command(const CommandCallPtr& call, shell::App& app,
                         const CommandServices& services) {
  const std::string& name = call->name();
  if (name == "snapshot_interval") {
    auto context = context_of(app);
    if (!context) return call->reject(kNoContext);
    auto counts = timer::snapshot_interval(*context->tracker);
    call->resolve(Json::array({counts[0], counts[1]}));
  } else if (name == "get_active_app") {
    if (!services.get_current_active_window) return call->reject("no window watcher available");
    auto info = services.get_current_active_window();
    if (!info) return call->reject(info.error());
    call->resolve_json_text(to_json_text(*info));
  } else if (name == "take_screenshot") {
    auto should_blur = shell::required_bool_arg(*call, "shouldBlur");
    if (!should_blur) return call->reject(should_blur.error());
    if (!services.take_screenshot) return call->reject("no screen capture available");
    auto capture = services.take_screenshot(*should_blur);
    if (!capture) return call->reject(capture.error());
    call->resolve_json_text(to_json_text(*capture));
  } else if (name == "preview_screenshot") {
    auto length = shell::required_u64_arg(*call, "length");
    if (!length) return call->reject(length.error());
    auto tail = shell::required_string_arg(*call, "tail");
    if (!tail) return call->reject(tail.error());
    auto width = box_side_arg(*call, "width");
    if (!width) return call->reject(width.error());
    auto height = box_side_arg(*call, "height");
    if (!height) return call->reject(height.error());
    if (!services.preview_screenshot) return call->reject("no screen capture available");
    auto preview = services.preview_screenshot(*length, *tail, *width, *height);
    if (!preview) return call->reject(preview.error());
    call->resolve(*preview ? Json(**preview) : Json());
  } else if (name == "get_launch_at_login") {
    if (!services.get_launch_at_login) return call->reject(kNoLoginEntry);
    auto enabled = services.get_launch_at_login();
    if (!enabled) return call->reject(enabled.error());
    call->resolve(Json(*enabled));
  } else if (name == "set_launch_at_login") {
    auto enabled = shell::required_bool_arg(*call, "enabled");
    if (!enabled) return call->reject(enabled.error());
    if (!services.set_launch_at_login) return call->reject(kNoLoginEntry);
    auto written = services.set_launch_at_login(*enabled);
    if (!written) return call->reject(written.error());
    call->resolve(Json());
  } else if (name == "get_idle_seconds") {
    if (!services.get_idle_seconds) return call->reject(kNoIdleClock);
    auto seconds = services.get_idle_seconds();
    if (!seconds) return call->reject(seconds.error());
    call->resolve(Json(*seconds));
  } else if (name == "request_attention") {
    auto window = app.get_window(kMainWindowLabel);
    if (!window) return call->reject(kNoMainWindow);
    auto asked = window->request_attention();
    if (!asked) return call->reject(asked.error());
    call->resolve(Json());
  } else if (name == "get_capability_report") {
    if (!services.get_capability_report) return call->reject("no capability report available");
    call->resolve_json_text(to_json_text(services.get_capability_report()));
  } else if (name == "update_tray_menu") {
    auto report = session_report(*call);
    if (!report) return call->reject(report.error());
    auto shown = tray::show_session(app, *report);
    if (!shown) return call->reject(shown.error());
    call->resolve(Json());
  } else {  // open_external_url
    auto url = shell::required_string_arg(*call, "url");
    if (!url) return call->reject(url.error());
    tray::LinkLauncher launch = services.launch_link;
    if (!launch) {
      launch = [](const std::string&) -> Result<void> {
        return make_error("no link opener available");
      };
    }
    auto opened = tray::open_external_url(*url, launch);
    if (!opened) return call->reject(opened.error());
    call->resolve(Json());
  }
}

}  // namespace

bool is_task_command(std::string_view name) {
  return name == "start_timer" || name == "stop_timer" || name == "get_tracker_metrics";
}

shell::CommandLane command_lane(std::string_view name) {
  const bool blocking = name == "get_active_app" || name == "take_screenshot" ||
                        name == "preview_screenshot" || name == "open_external_url" ||
                        name == "get_launch_at_login" || name == "set_launch_at_login" ||
                        name == "get_idle_seconds";
  return blocking ? shell::CommandLane::blocking : shell::CommandLane::at_once;
}

bool handle_command(const CommandCallPtr& call, shell::App& app,
                    const std::shared_ptr<const CommandServices>& services) {
  const std::string& name = call->name();
  bool known = false;
  for (auto command : kCommandNames) known = known || command == name;
  if (!known) return false;

  if (is_task_command(name)) {
    timer::WallClock wall_clock =
        services->wall_clock ? services->wall_clock : timer::system_wall_clock();
    app.runtime().spawn(
        [call, &app, wall_clock] { return run_task_command(call, app, wall_clock); });
    return true;
  }
  try {
    run_handler_command(call, app, *services);
  } catch (...) {
    if (!call->answered()) call->reject(failure_text(std::current_exception()));
  }
  return true;
}

shell::CommandHandler make_command_handler(CommandServices services) {
  auto shared = std::make_shared<const CommandServices>(std::move(services));
  return shell::CommandHandler(
      [shared](const CommandCallPtr& call, shell::App& app) {
        return handle_command(call, app, shared);
      },
      command_lane);
}

}  // namespace pendula::commands
