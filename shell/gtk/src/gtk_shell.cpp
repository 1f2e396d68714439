// GtkShell: start-up, the event loop and the end of the program (the components it puts
// together are listed in app.hpp).
#include "pendula/shell/gtk_shell.hpp"

#include <gtk/gtk.h>

#include <cstdlib>
#include <iostream>

#include "app.hpp"
#include "keyboard_state.hpp"
#include "main_queue.hpp"
#include "navigation.hpp"
#include "pendula/shell/asio_runtime.hpp"

namespace pendula::shell {

namespace {

// Blocking calls that may run side by side: a long capture, a window query and a link
// launch at once, with none of them holding up the others.
constexpr unsigned kHandlerThreads = 3;

}  // namespace

Result<void> GtkShell::Impl::build() {
  dispatcher = std::make_unique<CommandDispatcher>(definition.handler, *this,
                                                   CommandDispatcher::Options{kHandlerThreads});
  bridge = std::make_unique<gtk::Bridge>(options.startup_links, events, *dispatcher);

  web_setup.data_directory = options.web_data_directory;
  web_setup.extensions_directory = options.web_process_extensions;
  web_setup.automation = options.automation;
  web_setup.configuration = &configuration;
  web_setup.automated_view = [this] { return windows.main_view(); };
  auto made = gtk::make_web_context(web_setup);
  if (!made) return make_error(made.error());
  web = *made;
  if (auto installed = bridge->install(web.content_manager); !installed) return installed;

  gtk::ViewSetup views;
  views.context = web.context;
  views.content_manager = web.content_manager;
  views.automation = options.automation;
  views.icon = configuration.default_window_icon;
  views.attach = [this](WebKitWebView* view, const std::string& home) {
    gtk::guard_navigation(view, home);
    events.watch(view);
  };
  for (const auto& def : configuration.windows) windows.create(def, views);
  return {};
}

GtkShell::GtkShell(GtkShellOptions options)
    : options_(std::move(options)), impl_(std::make_shared<Impl>(options_)) {}

GtkShell::~GtkShell() {
  if (impl_->dispatcher) impl_->dispatcher->stop(std::chrono::milliseconds(0));
  // Runtime tasks (the tray refresher) and handler threads left running hold the
  // application for the life of the process: keep it alive.
  new std::shared_ptr<Impl>(impl_);
}

void GtkShell::open_urls(std::vector<std::string> links) {
  impl_->links.open(std::move(links));
}

Result<int> GtkShell::run(AppDefinition definition, AppConfiguration configuration) {
  Impl& app = *impl_;
  app.definition = std::move(definition);
  app.configuration = std::move(configuration);
  gtk::MainQueue::instance().set_main_thread();
  app.runtime_ = options_.runtime ? options_.runtime : std::make_shared<AsioRuntime>(2);

  gdk_set_allowed_backends(options_.gdk_backends.empty() ? "x11" : options_.gdk_backends.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    return make_error(options_.gdk_backends.find("wayland") == std::string::npos
                          ? "GTK could not open a display (is DISPLAY set?)"
                          : "GTK could not open a display (is WAYLAND_DISPLAY or DISPLAY set?)");
  }
  gtk::ask_only_for_lock_changes(gdk_display_get_default());
  if (auto built = app.build(); !built) {
    gtk::LifeCycle::finish(app.dispatcher.get());
    return make_error(built.error());
  }

  app.life.start();
  if (options_.on_started) options_.on_started(*this);
  if (app.definition.setup) {
    if (auto set = app.definition.setup(app); !set) {
      app.life.end_loop();
      gtk::LifeCycle::finish(app.dispatcher.get());
      return make_error("setup failed: " + set.error());
    }
  }
  app.links.setup_done();
  // The loop may already have been asked to end (e.g. the last window closed in setup).
  app.life.run_loop();
  gtk::LifeCycle::finish(app.dispatcher.get());
  return app.life.exit_code();
}

}  // namespace pendula::shell
