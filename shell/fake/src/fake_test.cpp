#include <gtest/gtest.h>

#include "pendula/shell/fake.hpp"

namespace pendula::shell::fake {
namespace {

using namespace std::chrono_literals;

asio::awaitable<void> sleeper(Runtime& rt, std::chrono::nanoseconds d, std::string tag,
                              std::vector<std::pair<std::string, std::chrono::nanoseconds>>& log,
                              VirtualRuntime& clock) {
  co_await rt.sleep(d);
  log.emplace_back(tag, clock.now());
}

TEST(VirtualRuntime, WakesSleepersInDeadlineOrderAtTheirDeadlines) {
  VirtualRuntime rt;
  std::vector<std::pair<std::string, std::chrono::nanoseconds>> log;
  rt.spawn([&] { return sleeper(rt, 5s, "five", log, rt); });
  rt.spawn([&] { return sleeper(rt, 2s, "two", log, rt); });
  rt.spawn([&] { return sleeper(rt, 2s, "two-again", log, rt); });
  rt.spawn([&] { return sleeper(rt, 9s, "nine", log, rt); });
  rt.run_ready();
  EXPECT_EQ(rt.sleeping_tasks(), 4u);
  EXPECT_TRUE(log.empty());

  rt.advance(1999ms);
  EXPECT_TRUE(log.empty());
  rt.advance(4s);  // now 5.999 s
  using Entry = std::pair<std::string, std::chrono::nanoseconds>;
  std::vector<Entry> expected{{"two", 2s}, {"two-again", 2s}, {"five", 5s}};
  EXPECT_EQ(log, expected);
  EXPECT_EQ(rt.now(), 5999ms);
  rt.advance(1h);
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log.back(), Entry("nine", 9s));
  EXPECT_EQ(rt.sleeping_tasks(), 0u);
}

TEST(VirtualRuntime, ChainedSleepsWithinOneAdvanceEachSeeTheirOwnTime) {
  VirtualRuntime rt;
  std::vector<std::chrono::nanoseconds> wakes;
  rt.spawn([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      co_await rt.sleep(3s);
      wakes.push_back(rt.now());
    }
  });
  rt.advance(10s);
  EXPECT_EQ(wakes, (std::vector<std::chrono::nanoseconds>{3s, 6s, 9s}));
}

TEST(FakeCall, KeepsOnlyTheFirstReplyButCountsEveryAttempt) {
  auto call = FakeCall::make("x");
  EXPECT_FALSE(call->answered());
  call->resolve_json_text(R"({"b":1,"a":2})");
  call->reject("late");
  EXPECT_TRUE(call->succeeded());
  EXPECT_EQ(call->reply_text(), R"({"b":1,"a":2})");
  EXPECT_FALSE(call->error().has_value());
  EXPECT_EQ(call->reply_attempts(), 2);
}

TEST(FakeShell, RunsSetupWithTheManagedStateAndReportsTheExitCode) {
  FakeShell shell;
  shell.exit_code = 7;
  AppDefinition def;
  def.manage(std::make_shared<int>(41));
  int seen = 0;
  def.setup = [&](App& app) -> Result<void> {
    seen = *app.state<int>() + 1;
    EXPECT_EQ(app.state<double>(), nullptr);
    return {};
  };
  auto result = shell.run(std::move(def), AppConfiguration{});
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, 7);
  EXPECT_EQ(seen, 42);

  FakeShell broken;
  broken.fail_to_start = "no display";
  auto failed = broken.run(AppDefinition{}, AppConfiguration{});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "no display");
}

}  // namespace
}  // namespace pendula::shell::fake
