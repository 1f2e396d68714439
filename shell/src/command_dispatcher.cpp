#include "pendula/shell/command_dispatcher.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace pendula::shell {

void deliver_call(const CommandHandler& handler, const CommandCallPtr& call, App& app) noexcept {
  try {
    const bool taken = handler && handler(call, app);
    if (!taken && !call->answered()) call->reject(unknown_command_error(call->name()));
  } catch (const std::exception& e) {
    call->reject("command " + call->name() + " failed: " + e.what());
  } catch (...) {
    call->reject("command " + call->name() + " failed");
  }
}

// Shared with the handler threads, so a thread left running after stop() still has it.
struct CommandDispatcher::State {
  State(CommandHandler h, App& a) : handler(std::move(h)), app(a) {}

  const CommandHandler handler;
  App& app;

  mutable std::mutex mutex;
  std::condition_variable work;  // a call was queued or finished, or dispatch stopped
  std::condition_variable idle;  // a handler thread finished a call or ended
  std::deque<CommandCallPtr> queue;
  std::multiset<std::string> running;  // names of the calls being handled now
  bool stopped = false;
  std::size_t live = 0;  // handler threads not yet ended

  // The oldest queued call whose command is not running already: calls of one command
  // are handled one at a time and in order, those of different commands side by side.
  std::deque<CommandCallPtr>::iterator next_call() {
    return std::find_if(queue.begin(), queue.end(),
                        [&](const CommandCallPtr& c) { return !running.contains(c->name()); });
  }

  void serve() {
    std::unique_lock lock(mutex);
    for (;;) {
      work.wait(lock, [&] { return queue.empty() ? stopped : next_call() != queue.end(); });
      if (queue.empty()) break;  // stopped, and nothing left
      const auto next = next_call();
      CommandCallPtr call = std::move(*next);
      queue.erase(next);
      const auto slot = running.insert(call->name());
      lock.unlock();
      deliver_call(handler, call, app);
      call.reset();  // the reply (or its absence) settles here, not at the next call
      lock.lock();
      running.erase(slot);
      work.notify_all();  // a call of the same command may be waiting for this one
      idle.notify_all();
    }
    --live;
    idle.notify_all();
  }
};

CommandDispatcher::CommandDispatcher(CommandHandler handler, App& app)
    : CommandDispatcher(std::move(handler), app, Options{}) {}

CommandDispatcher::CommandDispatcher(CommandHandler handler, App& app, Options options)
    : state_(std::make_shared<State>(std::move(handler), app)) {
  const unsigned count = options.handler_threads == 0 ? 1 : options.handler_threads;
  state_->live = count;
  for (unsigned i = 0; i < count; ++i) {
    // Detached from the start: each holds the state, and stop() waits on `live`, so no
    // thread is ever joined while it may still be inside a handler that never returns.
    std::thread([state = state_] { state->serve(); }).detach();
  }
}

CommandDispatcher::~CommandDispatcher() {
  stop(std::chrono::milliseconds(0));
}

void CommandDispatcher::submit(CommandCallPtr call) {
  if (!call) return;
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    if (s.stopped) {
      call->reject(kQuitting);
      return;
    }
  }
  if (s.handler.lane(call->name()) == CommandLane::at_once) {
    deliver_call(s.handler, call, s.app);
    return;
  }
  {
    std::lock_guard lock(s.mutex);
    if (!s.stopped) {
      s.queue.push_back(std::move(call));
      s.work.notify_one();
      return;
    }
  }
  call->reject(kQuitting);
}

std::size_t CommandDispatcher::stop(std::chrono::milliseconds grace) {
  State& s = *state_;
  std::deque<CommandCallPtr> waiting;
  std::unique_lock lock(s.mutex);
  if (!s.stopped) {
    s.stopped = true;
    waiting.swap(s.queue);
    s.work.notify_all();
  }
  lock.unlock();
  for (auto& call : waiting) call->reject(kQuitting);
  waiting.clear();
  lock.lock();
  s.idle.wait_for(lock, grace, [&] { return s.live == 0; });
  return s.live;
}

std::size_t CommandDispatcher::busy_threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->running.size();
}

}  // namespace pendula::shell
