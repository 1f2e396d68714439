// A small program over the GTK shell with a command handler of its own, so the shell's
// bridge, events, windows and tray can be driven end to end without the core.
//   pendula-shell-test-app [--automation] [links...]
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "config/embed/embedded_ui.hpp"
#include "pendula/shell/gtk_shell.hpp"

using namespace pendula::shell;

namespace {

const std::thread::id g_main_thread = std::this_thread::get_id();

bool handle(const CommandCallPtr& call, App& app) {
  const std::string& name = call->name();
  const Json& args = call->args();
  if (name == "echo") {
    call->resolve(args);
  } else if (name == "echo_text") {
    // A record written as JSON text keeps its key order on the way to the page.
    call->resolve_json_text(R"({"zeta":1,"alpha":2,"mid":[3,{"b":1,"a":2}]})");
  } else if (name == "fail") {
    auto text = required_string_arg(*call, "text");
    call->reject(text ? *text : text.error());
  } else if (name == "thread" || name == "thread_at_once") {
    call->resolve(Json{{"on_main_thread", std::this_thread::get_id() == g_main_thread}});
  } else if (name == "echo_at_once") {
    call->resolve(args);
  } else if (name == "emit") {
    auto event = required_string_arg(*call, "event");
    if (!event) {
      call->reject(event.error());
      return true;
    }
    auto r = app.emit(*event, args.value("payload", Json()));
    r ? call->resolve(nullptr) : call->reject(r.error());
  } else if (name == "tray") {
    auto tray = app.tray_by_id("main");
    if (!tray) {
      call->reject("no tray");
      return true;
    }
    if (args.contains("title")) {
      (void)tray->set_title(
          args["title"].is_null() ? std::nullopt : std::optional(args["title"].get<std::string>()));
    }
    if (args.contains("tooltip")) (void)tray->set_tooltip(args["tooltip"].get<std::string>());
    call->resolve(nullptr);
  } else if (name == "tray_item") {
    auto tray = app.tray_by_id("main");
    auto id = required_string_arg(*call, "id");
    auto text = required_string_arg(*call, "text");
    auto enabled = required_bool_arg(*call, "enabled");
    if (!tray || !id || !text || !enabled) {
      call->reject(!tray ? "no tray" : !id ? id.error() : !text ? text.error() : enabled.error());
      return true;
    }
    auto r = tray->set_menu_item(*id, *text, *enabled);
    r ? call->resolve(nullptr) : call->reject(r.error());
  } else if (name == "later") {
    // Answered from another thread after the handler has returned.
    std::thread([call] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      call->resolve("late");
      call->resolve("ignored second reply");
    }).detach();
  } else if (name == "wait_for_file") {
    // Holds a handler thread, as a long capture would, until the file appears.
    auto path = required_string_arg(*call, "path");
    if (!path) {
      call->reject(path.error());
      return true;
    }
    for (int i = 0; i < 1000 && !std::filesystem::exists(*path); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    call->resolve(std::filesystem::exists(*path));
  } else if (name == "drop") {
    // Taken but never answered: the shell must still settle the page's promise.
  } else if (name == "throw") {
    throw std::runtime_error("boom");
  } else {
    return false;
  }
  return true;
}

// The lanes: the two *_at_once commands are answered at once on the main thread; every
// other call may block and goes to a handler thread.
CommandLane lane(std::string_view name) {
  return name == "thread_at_once" || name == "echo_at_once" ? CommandLane::at_once
                                                            : CommandLane::blocking;
}

void focus_main(App& app) {
  if (auto w = app.get_window("main")) {
    (void)w->show();
    (void)w->unminimize();
    (void)w->set_focus();
  }
}

}  // namespace

int main(int argc, char** argv) {
  GtkShellOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--automation") {
      options.automation = true;
    } else {
      options.startup_links.push_back(a);
    }
  }
  // Web data where the program keeps it: below the user's data folder.
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home)
    options.web_data_directory = std::string(data_home) + "/app.pendula.shelltest/webdata";
  options.web_process_extensions = PENDULA_TEST_WEB_PROCESS_EXTENSIONS;
  GtkShell shell(options);

  AppDefinition def;
  def.handler = CommandHandler(handle, lane);
  def.setup = [](App& app) -> pendula::Result<void> {
    // Emitted before the page can listen: must be queued, not lost.
    (void)app.emit("early", Json{{"n", 1}});
    (void)app.emit("early", Json{{"n", 2}});
    app.on_open_url([&app](const Json& payload) {
      focus_main(app);
      (void)app.emit("test-open-url", payload);
    });
    TrayDefinition tray;
    tray.id = "main";
    tray.tooltip = "Pendula Tracker";
    tray.show_menu_on_left_click = false;
    // The tracker's menu: a session line and its toggle (both disabled until told), then
    // Show, a separator and Quit.
    tray.menu = {{MenuEntry::Kind::item, "status", "Not tracking", false},
                 {MenuEntry::Kind::item, "toggle", "Start Tracking", false},
                 {MenuEntry::Kind::item, "show", "Show Pendula", true},
                 {MenuEntry::Kind::separator, "", "", true},
                 {MenuEntry::Kind::item, "quit", "Quit Pendula", true}};
    tray.icon = app.default_window_icon();
    tray.on_menu = [&app](const std::string& id) {
      // Every activation the handler sees, for the tests to compare with what they clicked.
      (void)app.emit("test-menu", Json(id));
      if (id == "show") focus_main(app);
      if (id == "quit" && !app.request_exit(0)) app.exit_now(0);
    };
    tray.on_pointer = [&app](const PointerEvent& e) {
      if (e.kind == PointerEvent::Kind::click && e.button == PointerButton::left &&
          e.state == ButtonState::up)
        focus_main(app);
    };
    if (auto r = app.create_tray(std::move(tray)); !r) std::cerr << "tray: " << r.error() << "\n";
    return {};
  };

  AppConfiguration config;
  config.identifier = "app.pendula.shelltest";
  config.product_name = "Pendula";
  config.version = "1.0.0";
  WindowDefinition w;
  w.label = "main";
  w.title = "Pendula Tracker";
  w.width = 380;
  w.height = 620;
  w.min_width = 340;
  w.min_height = 520;
  w.max_width = 480;
  w.max_height = 800;
  config.windows = {w};
  config.url_schemes = {"pendula"};
  config.files = pendula::embed::embedded_ui_files();
  config.default_window_icon = pendula::embed::embedded_window_icon();

  auto result = shell.run(std::move(def), std::move(config));
  if (!result) {
    std::cerr << "[Pendula] Running the application failed: " << result.error() << "\n";
    return 101;
  }
  return *result;
}
