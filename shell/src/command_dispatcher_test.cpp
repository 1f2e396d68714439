#include "pendula/shell/command_dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "pendula/shell/fake.hpp"

namespace pendula::shell {
namespace {

using namespace std::chrono_literals;
using fake::FakeApp;
using fake::FakeCall;
using Clock = std::chrono::steady_clock;

template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = 10s) {
  const auto give_up = Clock::now() + limit;
  while (Clock::now() < give_up) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

// Holds every call that enters it until opened; never longer than the safety bound.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mutex_);
    ++inside_;
    changed_.notify_all();
    changed_.wait_for(lock, 20s, [&] { return open_; });
    --inside_;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int inside() const {
    std::lock_guard lock(mutex_);
    return inside_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int inside_ = 0;
};

// A handler of test commands: "fast" and "where" take the at-once lane; "held…" commands
// wait at the gate; "slow" takes 20 ms; "throw", "throw_other" and "answer_then_throw" throw.
struct Dispatch : ::testing::Test {
  FakeApp app;
  Gate gate;
  std::atomic<int> handled{0};

  CommandHandler handler() {
    auto body = [this](const CommandCallPtr& call, App&) -> bool {
      ++handled;
      const std::string& name = call->name();
      if (name == "fast") {
        call->resolve("fast");
      } else if (name == "where") {
        call->resolve(std::hash<std::thread::id>()(std::this_thread::get_id()));
      } else if (name.starts_with("held")) {
        gate.pass();
        call->resolve(name);
      } else if (name == "slow") {
        std::this_thread::sleep_for(20ms);
        call->resolve("slow");
      } else if (name == "throw") {
        throw std::runtime_error("boom");
      } else if (name == "throw_other") {
        throw 42;
      } else if (name == "answer_then_throw") {
        call->resolve("first");
        throw std::runtime_error("late");
      } else {
        return false;
      }
      return true;
    };
    auto lanes = [](std::string_view name) {
      return name == "fast" || name == "where" || name == "unknown_fast" ? CommandLane::at_once
                                                                         : CommandLane::blocking;
    };
    return CommandHandler(body, lanes);
  }

  static std::size_t this_thread_hash() {
    return std::hash<std::thread::id>()(std::this_thread::get_id());
  }
};

TEST_F(Dispatch, AnAtOnceCallIsHandledOnTheSubmittingThreadBeforeSubmitReturns) {
  CommandDispatcher dispatcher(handler(), app);
  auto call = FakeCall::make("where");
  dispatcher.submit(call);
  ASSERT_TRUE(call->answered());
  EXPECT_EQ(call->reply_value().get<std::size_t>(), this_thread_hash());
  dispatcher.stop(1s);
}

TEST_F(Dispatch, ABlockingCallIsHandledOnAHandlerThread) {
  auto body = [](const CommandCallPtr& call, App&) {
    call->resolve(std::hash<std::thread::id>()(std::this_thread::get_id()));
    return true;
  };
  // A handler that names no lanes: every call may block.
  CommandDispatcher dispatcher(CommandHandler(body), app);
  auto call = FakeCall::make("where");
  dispatcher.submit(call);
  ASSERT_TRUE(eventually([&] { return call->answered(); }));
  EXPECT_NE(call->reply_value().get<std::size_t>(), this_thread_hash());
  EXPECT_EQ(dispatcher.stop(1s), 0u);
}

TEST_F(Dispatch, AtOnceCallsNeverWaitBehindBusyHandlerThreads) {
  CommandDispatcher dispatcher(handler(), app, {.handler_threads = 2});
  std::vector<std::shared_ptr<FakeCall>> held;
  for (const char* name : {"held-a", "held-b", "held-c"}) {
    held.push_back(FakeCall::make(name));
    dispatcher.submit(held.back());
  }
  // Both threads held, a third call waiting for one of them.
  ASSERT_TRUE(eventually([&] { return gate.inside() == 2; }));
  EXPECT_EQ(dispatcher.busy_threads(), 2u);

  for (const char* name : {"fast", "unknown_fast"}) {
    auto call = FakeCall::make(name);
    const auto asked = Clock::now();
    dispatcher.submit(call);
    EXPECT_TRUE(call->answered()) << name;
    EXPECT_LT(Clock::now() - asked, 100ms) << name;
  }
  for (auto& call : held) EXPECT_FALSE(call->answered());

  gate.open();
  for (auto& call : held) {
    ASSERT_TRUE(eventually([&] { return call->answered(); }));
    EXPECT_EQ(call->reply_value(), call->name());
  }
  EXPECT_EQ(dispatcher.stop(1s), 0u);
}

TEST_F(Dispatch, BlockingCallsRunSideBySideUpToThePoolSizeThenInOrder) {
  CommandDispatcher dispatcher(handler(), app, {.handler_threads = 3});
  std::vector<std::shared_ptr<FakeCall>> calls;
  for (const char* name : {"held-a", "held-b", "held-c", "held-d"}) {
    calls.push_back(FakeCall::make(name));
    dispatcher.submit(calls.back());
  }
  ASSERT_TRUE(eventually([&] { return gate.inside() == 3; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(gate.inside(), 3) << "a fourth call ran beside three busy threads";
  gate.open();
  for (auto& call : calls) ASSERT_TRUE(eventually([&] { return call->answered(); }));
  EXPECT_EQ(handled, 4);
  EXPECT_EQ(dispatcher.stop(1s), 0u);
}

TEST_F(Dispatch, CallsOfOneCommandRunOneAtATimeInOrderWhileOthersPassThem) {
  CommandDispatcher dispatcher(handler(), app, {.handler_threads = 3});
  auto first = FakeCall::make("held", Json{{"n", 1}});
  auto second = FakeCall::make("held", Json{{"n", 2}});
  dispatcher.submit(first);
  dispatcher.submit(second);
  ASSERT_TRUE(eventually([&] { return gate.inside() == 1; }));
  // Two threads are free, but the second call of the command waits for the first; a call
  // of another command queued behind it goes ahead.
  auto other = FakeCall::make("slow");
  dispatcher.submit(other);
  ASSERT_TRUE(eventually([&] { return other->answered(); }));
  EXPECT_EQ(gate.inside(), 1);
  EXPECT_EQ(dispatcher.busy_threads(), 1u);
  EXPECT_FALSE(second->answered());

  std::vector<int> order;
  std::mutex order_mutex;
  auto body = [&](const CommandCallPtr& call, App&) {
    std::this_thread::sleep_for(2ms);
    std::lock_guard lock(order_mutex);
    order.push_back(call->args().value("n", 0));
    call->resolve(nullptr);
    return true;
  };
  CommandDispatcher ordered(CommandHandler(body), app, {.handler_threads = 3});
  std::vector<std::shared_ptr<FakeCall>> calls;
  for (int n = 1; n <= 20; ++n) {
    calls.push_back(FakeCall::make("set_launch_at_login", Json{{"n", n}}));
    ordered.submit(calls.back());
  }
  for (auto& call : calls) ASSERT_TRUE(eventually([&] { return call->answered(); }));
  std::vector<int> expected(20);
  for (int n = 1; n <= 20; ++n) expected[n - 1] = n;
  EXPECT_EQ(order, expected);
  EXPECT_EQ(ordered.stop(1s), 0u);

  gate.open();
  ASSERT_TRUE(eventually([&] { return second->answered(); }));
  EXPECT_TRUE(first->answered());
  EXPECT_EQ(dispatcher.stop(1s), 0u);
}

TEST_F(Dispatch, EveryCallGetsExactlyOneReply) {
  CommandDispatcher dispatcher(handler(), app);
  struct Case {
    const char* name;
    std::optional<std::string> error;
    Json value;
  };
  const std::vector<Case> cases = {
      {"fast", std::nullopt, "fast"},
      {"slow", std::nullopt, "slow"},
      {"no_such_command", unknown_command_error("no_such_command"), nullptr},
      {"unknown_fast", unknown_command_error("unknown_fast"), nullptr},
      {"throw", "command throw failed: boom", nullptr},
      {"throw_other", "command throw_other failed", nullptr},
  };
  for (const auto& c : cases) {
    auto call = FakeCall::make(c.name);
    dispatcher.submit(call);
    ASSERT_TRUE(eventually([&] { return call->answered(); })) << c.name;
    std::this_thread::sleep_for(5ms);  // time for a stray second reply to show
    EXPECT_EQ(call->reply_attempts(), 1) << c.name;
    EXPECT_EQ(call->error(), c.error) << c.name;
    if (!c.error) {
      EXPECT_EQ(call->reply_value(), c.value) << c.name;
    }
  }
  // A throw after the reply leaves the reply as it was.
  auto call = FakeCall::make("answer_then_throw");
  dispatcher.submit(call);
  ASSERT_TRUE(eventually([&] { return call->reply_attempts() == 2; }));
  EXPECT_TRUE(call->succeeded());
  EXPECT_EQ(call->reply_value(), "first");
  EXPECT_EQ(dispatcher.stop(1s), 0u);
}

TEST_F(Dispatch, StopRejectsWaitingCallsAndLaterOnesAndLeavesAStuckCallRunning) {
  CommandDispatcher dispatcher(handler(), app, {.handler_threads = 1});
  auto running = FakeCall::make("held");
  dispatcher.submit(running);
  ASSERT_TRUE(eventually([&] { return gate.inside() == 1; }));
  auto waiting = FakeCall::make("slow");
  dispatcher.submit(waiting);

  const auto asked = Clock::now();
  EXPECT_EQ(dispatcher.stop(50ms), 1u) << "the held call is still running";
  EXPECT_LT(Clock::now() - asked, 1s);
  EXPECT_EQ(waiting->error(), CommandDispatcher::kQuitting);
  for (const char* name : {"fast", "slow"}) {
    auto late = FakeCall::make(name);
    dispatcher.submit(late);
    EXPECT_EQ(late->error(), CommandDispatcher::kQuitting) << name;
  }
  EXPECT_EQ(handled, 1);

  // The call left running still answers once it can.
  gate.open();
  ASSERT_TRUE(eventually([&] { return running->answered(); }));
  EXPECT_EQ(running->reply_value(), "held");
  EXPECT_EQ(dispatcher.stop(1s), 0u);
}

TEST_F(Dispatch, StopWaitsForARunningCallThatEndsWithinTheGrace) {
  CommandDispatcher dispatcher(handler(), app, {.handler_threads = 1});
  auto call = FakeCall::make("slow");
  dispatcher.submit(call);
  ASSERT_TRUE(eventually([&] { return dispatcher.busy_threads() == 1 || call->answered(); }));
  EXPECT_EQ(dispatcher.stop(5s), 0u);
  EXPECT_EQ(call->reply_value(), "slow");
}

TEST_F(Dispatch, StoppingAnIdleDispatcherTakesNoTime) {
  CommandDispatcher dispatcher(handler(), app, {.handler_threads = 4});
  const auto asked = Clock::now();
  EXPECT_EQ(dispatcher.stop(5s), 0u);
  EXPECT_LT(Clock::now() - asked, 1s);
}

TEST_F(Dispatch, ADispatcherGoneWithACallHeldDoesNotWaitForIt) {
  auto call = FakeCall::make("held");
  {
    CommandDispatcher dispatcher(handler(), app, {.handler_threads = 1});
    dispatcher.submit(call);
    ASSERT_TRUE(eventually([&] { return gate.inside() == 1; }));
  }
  gate.open();
  ASSERT_TRUE(eventually([&] { return call->answered(); }));
  EXPECT_EQ(call->reply_value(), "held");
}

TEST_F(Dispatch, CallsFromManyThreadsAreEachAnsweredOnce) {
  CommandDispatcher dispatcher(handler(), app, {.handler_threads = 3});
  constexpr int kThreads = 6, kCalls = 50;
  std::vector<std::vector<std::shared_ptr<FakeCall>>> calls(kThreads);
  std::vector<std::thread> submitters;
  for (int t = 0; t < kThreads; ++t) {
    submitters.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        auto call = FakeCall::make(i % 3 == 0 ? "fast" : i % 3 == 1 ? "no_such_command" : "throw");
        calls[t].push_back(call);
        dispatcher.submit(call);
      }
    });
  }
  for (auto& s : submitters) s.join();
  for (auto& list : calls) {
    for (auto& call : list) {
      ASSERT_TRUE(eventually([&] { return call->answered(); }));
      EXPECT_EQ(call->reply_attempts(), 1);
    }
  }
  EXPECT_EQ(dispatcher.stop(1s), 0u);
}

}  // namespace
}  // namespace pendula::shell
