#pragma once
// The event loop's life and the program's end. The loop runs until an exit request or the
// last window closing; then quitting waits for no helper tool: calls still queued for a
// handler thread are answered, the tools of running ones are ended (the process runner's
// SIGTERM, then SIGKILL), and a handler thread that still has not finished is left behind.

#include <atomic>
#include <chrono>

#include "pendula/shell/command_dispatcher.hpp"
#include "pendula/shell/result.hpp"

namespace pendula::shell::gtk {

class LifeCycle {
 public:
  // How long quitting gives the running tools after SIGTERM, and then the handler threads
  // to answer once their tools are gone. Together well under a second.
  static constexpr std::chrono::milliseconds kToolGrace{200};
  static constexpr std::chrono::milliseconds kHandlerGrace{300};

  // Main thread: from here on exit requests reach the loop.
  void start() { running_ = true; }
  // Main thread: runs the GTK loop, unless it has been asked to end already.
  void run_loop();
  // Main thread: ends the loop (the last window closed).
  void end_loop();
  // Any thread: the loop ends with `code`; an error when it is not running.
  Result<void> request_exit(int code);
  bool running() const { return running_; }
  int exit_code() const { return exit_code_; }

  // Main thread, once the loop has ended (or will never run): see above.
  static void finish(CommandDispatcher* dispatcher);
  // The same, faster, then the process ends at once.
  [[noreturn]] static void exit_now(int code, CommandDispatcher* dispatcher);

 private:
  std::atomic<bool> running_{false};
  std::atomic<int> exit_code_{0};
};

}  // namespace pendula::shell::gtk
