#pragma once
// Delivers command calls to the handler in the lane the handler names for each call
// (CommandLane): "at once" calls straight away on the submitting thread, blocking ones on a
// small, fixed pool of handler threads. Blocking calls of different commands run side by
// side; calls of one command run one at a time, in the order they came (two captures never
// overlap, and two switches of a setting land in order). A shell feeds every call of the
// page through one.
//
// Exactly one reply per call: a handler that throws is answered with "command X failed: …",
// one that does not recognise the name with the shell's unknown-command error, and a call
// that is still waiting when dispatch stops with kQuitting.

#include <chrono>
#include <cstddef>
#include <memory>

#include "pendula/shell/shell.hpp"

namespace pendula::shell {

class CommandDispatcher {
 public:
  struct Options {
    // Blocking calls that may run side by side; more wait for a free thread.
    unsigned handler_threads = 3;
  };

  // `app` must outlive every handler thread, including ones stop() leaves running.
  CommandDispatcher(CommandHandler handler, App& app);
  CommandDispatcher(CommandHandler handler, App& app, Options options);
  // Stops without waiting, if stop() was not called.
  ~CommandDispatcher();
  CommandDispatcher(const CommandDispatcher&) = delete;
  CommandDispatcher& operator=(const CommandDispatcher&) = delete;

  // Any thread. An "at once" call has been handed to the handler when this returns; a
  // blocking one is queued for the next free handler thread.
  void submit(CommandCallPtr call);

  // Ends dispatch: queued calls, and any submitted from now on, are rejected with
  // kQuitting. Then waits up to `grace` for the handler threads to finish the calls they
  // are running and end; one that does not is left to end on its own (the threads are
  // detached, and each holds what it needs). Returns how many were still running.
  std::size_t stop(std::chrono::milliseconds grace);

  // Handler threads running a call now.
  std::size_t busy_threads() const;

  static constexpr const char* kQuitting = "the program is quitting";

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Hands one call to the handler, turning a throw or an unrecognised name into an error
// reply: the one funnel every call of a shell passes through.
void deliver_call(const CommandHandler& handler, const CommandCallPtr& call, App& app) noexcept;

}  // namespace pendula::shell
