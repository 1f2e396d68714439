#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "pendula/shell/asio_runtime.hpp"

namespace pendula::shell {
namespace {

using namespace std::chrono_literals;

// Waits for a condition the runtime's threads signal; the bound only guards
// against a hang and is never what the test measures.
struct Signal {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  std::set<std::thread::id> threads;

  void arrive() {
    std::lock_guard lock(mutex);
    ++count;
    threads.insert(std::this_thread::get_id());
    changed.notify_all();
  }
  bool wait_for_count(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 30s, [&] { return count >= n; });
  }
};

TEST(AsioRuntime, RunsTasksOnTwoWorkersAtOnce) {
  AsioRuntime runtime;
  Signal both_inside;
  Signal done;
  // Each task blocks its worker until the other task is running too: this only
  // finishes when two workers serve the runtime.
  for (int i = 0; i < 2; ++i) {
    runtime.spawn([&]() -> asio::awaitable<void> {
      both_inside.arrive();
      both_inside.wait_for_count(2);
      done.arrive();
      co_return;
    });
  }
  ASSERT_TRUE(done.wait_for_count(2));
  EXPECT_EQ(done.threads.size(), 2u);
}

TEST(AsioRuntime, SleepsAndSurvivesAFailingTask) {
  AsioRuntime runtime;
  Signal done;
  runtime.spawn([]() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  });
  runtime.spawn([&]() -> asio::awaitable<void> {
    auto before = std::chrono::steady_clock::now();
    co_await runtime.sleep(2ms);
    if (std::chrono::steady_clock::now() - before >= 2ms) done.arrive();
  });
  EXPECT_TRUE(done.wait_for_count(1));
}

TEST(AsioRuntime, DestroysSuspendedTasksOnShutdown) {
  auto marker = std::make_shared<int>(0);
  std::weak_ptr<int> watch = marker;
  {
    AsioRuntime runtime;
    Signal started;
    runtime.spawn([&runtime, &started, held = marker]() -> asio::awaitable<void> {
      started.arrive();
      co_await runtime.sleep(24h);
      ++*held;
    });
    marker.reset();
    ASSERT_TRUE(started.wait_for_count(1));
  }
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace pendula::shell
