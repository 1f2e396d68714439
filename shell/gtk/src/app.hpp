#pragma once
// The application the core sees (App), put together from the shell's components, each in
// its own file and each handed what it shares with the others:
//   life_cycle   the event loop, exit requests, and quitting without waiting for tools
//   windows      windows and views, looked up by label        (life_cycle: last window)
//   navigation   where the views may go                         (attached to each view)
//   page_events  events to the page, queued until it is ready   (windows: the main view)
//   deep_links   URL-opened notices and scheme registration     (windows, page_events)
//   tray_host    the tray item
//   web_context  web data, UI files, automation                  (windows: the driven view)
//   bridge       the relay and the page's calls                  (page_events, dispatcher)
//   command dispatch (shell/src): at-once and blocking lanes     (the handler, this App)

#include <memory>
#include <optional>

#include "bridge.hpp"
#include "deep_links.hpp"
#include "life_cycle.hpp"
#include "page_events.hpp"
#include "pendula/shell/command_dispatcher.hpp"
#include "pendula/shell/gtk_shell.hpp"
#include "tray_host.hpp"
#include "web_context.hpp"
#include "windows.hpp"

namespace pendula::shell {

struct GtkShell::Impl final : App {
  explicit Impl(const GtkShellOptions& shell_options)
      : options(shell_options),
        windows([this] { life.end_loop(); }),
        events([this] { return windows.main_view(); }),
        links(windows, events, configuration),
        trays(configuration.product_name) {}

  // ---- App (app.cpp)
  Runtime& runtime() override { return *runtime_; }
  Result<void> emit(std::string_view event, const Json& payload) override;
  std::shared_ptr<Window> get_window(std::string_view label) override {
    return windows.handle(label);
  }
  Result<void> create_tray(TrayDefinition definition) override {
    return trays.create(std::move(definition));
  }
  std::shared_ptr<Tray> tray_by_id(std::string_view id) override { return trays.by_id(id); }
  std::optional<Icon> default_window_icon() override { return configuration.default_window_icon; }
  Result<void> request_exit(int code) override { return life.request_exit(code); }
  [[noreturn]] void exit_now(int code) override {
    gtk::LifeCycle::exit_now(code, dispatcher.get());
  }
  Result<void> register_url_schemes() override { return links.register_schemes(); }
  void on_open_url(std::function<void(const Json&)> handler) override {
    links.on_open_url(std::move(handler));
  }
  std::pair<std::shared_ptr<void>, std::type_index> raw_state() override {
    return {definition.state, definition.state_type};
  }

  // ---- start-up (gtk_shell.cpp), main thread
  Result<void> build();

  // What run() was given; fixed before anything reads it.
  const GtkShellOptions& options;
  AppDefinition definition;
  AppConfiguration configuration;
  std::shared_ptr<Runtime> runtime_;

  gtk::LifeCycle life;
  gtk::Windows windows;
  gtk::PageEvents events;
  gtk::DeepLinks links;
  gtk::TrayHost trays;
  // Made by build(), in this order.
  std::unique_ptr<CommandDispatcher> dispatcher;
  std::unique_ptr<gtk::Bridge> bridge;
  gtk::WebContextSetup web_setup;
  gtk::WebContext web;
};

}  // namespace pendula::shell
