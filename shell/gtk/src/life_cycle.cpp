#include "life_cycle.hpp"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "main_queue.hpp"
#include "pendula/platform/process.hpp"

namespace pendula::shell::gtk {

void LifeCycle::run_loop() {
  if (running_) gtk_main();
  running_ = false;
}

void LifeCycle::end_loop() {
  // Before the loop has started (the last window closed during setup) it is enough that
  // run_loop will not start it.
  if (running_.exchange(false) && gtk_main_level() > 0) gtk_main_quit();
}

Result<void> LifeCycle::request_exit(int code) {
  if (!running_) return make_error("the event loop is not running");
  MainQueue::instance().post([this, code] {
    exit_code_ = code;
    end_loop();
  });
  return {};
}

void LifeCycle::finish(CommandDispatcher* dispatcher) {
  // Calls still waiting for a thread are answered, and no new ones start.
  if (dispatcher) dispatcher->stop(std::chrono::milliseconds(0));
  // The tools the running calls wait for are ended and reaped; none starts from now on.
  if (const auto left = platform::process_runner().end_all(kToolGrace); left != 0)
    std::cerr << "[Pendula] " << left << " helper tool(s) did not end at quit.\n";
  // Their calls now answer (with the tools' failure) and the threads end.
  if (dispatcher) {
    if (const auto left = dispatcher->stop(kHandlerGrace); left != 0)
      std::cerr << "[Pendula] Quitting without waiting for " << left << " running command(s).\n";
  }
}

void LifeCycle::exit_now(int code, CommandDispatcher* dispatcher) {
  if (dispatcher) dispatcher->stop(std::chrono::milliseconds(0));
  platform::process_runner().end_all(kToolGrace);
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

}  // namespace pendula::shell::gtk
