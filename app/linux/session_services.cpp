#include "app/linux/session_services.hpp"

#include <memory>
#include <mutex>
#include <optional>

#include "core/screen_capture/capture_pipeline.hpp"
#include "core/window_watcher/decision.hpp"
#include "pendula/platform/idle.hpp"
#include "pendula/platform/wayland/desktop_bus.hpp"
#include "pendula/platform/wayland/libinput_tap.hpp"
#include "pendula/platform/wayland/wlroots.hpp"
#include "platform/linux/session/session.hpp"

namespace pendula::app {
namespace {

using platform::Coverage;
using platform::linux_session::SessionKind;
using ScreenUser = std::function<Result<void>(const platform::ScreenView&)>;

std::string not_measured(const char* what, const platform::CapabilityState& state) {
  return std::string(what) + " is not measured in this session: " + state.reason;
}

// The capture pipeline after the grab is the one of every other path.
Result<screen_capture::CapturedScreenResult> encode_grab(
    const std::function<Result<void>(const ScreenUser&)>& grab, bool should_blur) {
  Result<screen_capture::CapturedScreenResult> result = make_error("Failed to construct image buffer");
  auto grabbed = grab([&](const platform::ScreenView& v) -> Result<void> {
    result = screen_capture::encode_result({v.data, v.width, v.height, v.stride, 4, v.bgrx},
                                           should_blur);
    return {};
  });
  if (!grabbed) return make_error(grabbed.error());
  return result;
}

platform::wayland::DesktopIdleMonitor& desktop_idle() {
  static platform::wayland::DesktopIdleMonitor monitor;
  return monitor;
}

}  // namespace

SessionServices plug_session_services(commands::CommandServices& services,
                                      std::ostream& diagnostics) {
  namespace ls = platform::linux_session;
  namespace wl = platform::wayland;
  const auto environment = ls::SessionEnvironment::from_process();
  const ls::SessionChoice choice = ls::choose_session(environment);
  if (!choice.warning.empty()) diagnostics << "[Pendula] " << choice.warning << "\n";

  ls::SessionOffers offers;
  offers.x_display = !environment.x_display.empty();
  const bool wlroots_like = choice.kind == SessionKind::wlroots || choice.kind == SessionKind::wayland;
  const bool desktop_bus = choice.kind == SessionKind::gnome || choice.kind == SessionKind::kde;
  if (choice.kind != SessionKind::x11) {
    const auto access = wl::check_input_device_access();
    offers.input_devices_readable = access.access == wl::InputDeviceAccess::available;
    offers.input_devices_reason = access.reason;
  }
  if (wlroots_like && environment.wayland_display.empty()) {
    // A Wayland session whose socket was kept from us: libwayland would guess one.
    offers.compositor_error = "WAYLAND_DISPLAY is not set";
  } else if (wlroots_like) {
    // Connecting now also starts the compositor's idle count from start-up.
    auto globals = wl::shared_wlroots_client().globals();
    offers.compositor_connected = globals.ok();
    if (globals) {
      offers.screencopy = globals->screencopy && globals->shm && globals->outputs > 0;
      offers.foreign_toplevel = globals->foreign_toplevel;
      if (globals->seat && globals->ext_idle_notify) {
        offers.idle_protocol = "ext-idle-notify-v1";
      } else if (globals->seat && globals->kde_idle) {
        offers.idle_protocol = "org_kde_kwin_idle";
      }
    } else {
      offers.compositor_error = globals.error();
    }
  }
  if (desktop_bus) {
    auto source = desktop_idle().detect();
    if (source) {
      offers.desktop_idle = wl::idle_source_name(*source);
    } else {
      offers.desktop_idle_error = source.error();
    }
  }

  SessionServices session;
  session.report = ls::decide_capabilities(choice, offers);
  session.gdk_backends = choice.kind == SessionKind::x11 ? "x11" : "wayland,x11";
  diagnostics << ls::describe_report(session.report);
  diagnostics.flush();
  const platform::CapabilityReport report = session.report;
  services.get_capability_report = [report] { return report; };
  if (choice.kind == SessionKind::x11) {
    session.start_input_tap = [](platform::InputEventSink sink) { platform::start_input_tap(sink); };
    return session;
  }

  // Input counts.
  if (report.input_counts.coverage == Coverage::measured) {
    session.start_input_tap = [&diagnostics](platform::InputEventSink sink) {
      static std::unique_ptr<wl::LibinputTap> tap;
      auto started = wl::LibinputTap::start(sink);
      if (started) {
        tap = std::move(*started);
        diagnostics << "[Pendula] Counting input through libinput on " << tap->device_count()
                    << " devices.\n";
        return;
      }
      // The devices went away since the check: XWayland's clients are better than none.
      diagnostics << "[Pendula] libinput could not count: " << started.error()
                  << "; counting X11 applications only.\n";
      platform::start_input_tap(sink);
    };
  } else if (report.input_counts.coverage == Coverage::partial) {
    session.start_input_tap = [](platform::InputEventSink sink) { platform::start_input_tap(sink); };
  } else {
    session.start_input_tap = [](platform::InputEventSink) {};
  }

  // Idle time.
  const auto& idle = report.idle_time;
  if (idle.coverage == Coverage::measured && wlroots_like) {
    services.get_idle_seconds = [] { return wl::shared_wlroots_client().idle_seconds(); };
  } else if (idle.coverage == Coverage::measured) {
    services.get_idle_seconds = [] { return desktop_idle().idle_seconds(); };
  } else if (idle.coverage == Coverage::unavailable) {
    services.get_idle_seconds = [idle]() -> Result<std::uint64_t> {
      return make_error(not_measured("idle time", idle));
    };
  }  // partial: the X11 counter, as under X11

  // The active window.
  const auto& window = report.active_window;
  if (window.coverage == Coverage::measured) {
    services.get_current_active_window = []() -> Result<window_watcher::ActiveWindowInfo> {
      std::optional<window_watcher::QueryAnswer> answer;
      if (auto front = wl::shared_wlroots_client().front_window()) {
        answer = window_watcher::QueryAnswer{front->app_name, front->title, front->process_id};
      }
      // The X tools would only name an XWayland window: none stands in here.
      const window_watcher::ToolRunner none = [] { return std::optional<window_watcher::ToolRun>(); };
      return window_watcher::decide_active_window(answer, none, none);
    };
  } else if (window.coverage == Coverage::unavailable) {
    services.get_current_active_window = [window]() -> Result<window_watcher::ActiveWindowInfo> {
      return make_error(not_measured("the active window", window));
    };
  }

  // Screenshots.
  const auto& shots = report.screenshots;
  if (shots.coverage == Coverage::measured && wlroots_like) {
    services.take_screenshot = [](bool should_blur) {
      return encode_grab(
          [](const ScreenUser& use) { return wl::shared_wlroots_client().grab_output(use); },
          should_blur);
    };
  } else if (shots.coverage == Coverage::measured) {
    services.take_screenshot = [](bool should_blur) {
      return encode_grab([](const ScreenUser& use) { return wl::portal_screenshot(use); },
                         should_blur);
    };
  } else if (shots.coverage == Coverage::unavailable) {
    services.take_screenshot = [shots](bool) -> Result<screen_capture::CapturedScreenResult> {
      return make_error(not_measured("the screen", shots));
    };
  }
  return session;
}

}  // namespace pendula::app
