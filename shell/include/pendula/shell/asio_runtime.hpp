#pragma once
// The production async runtime: one io_context run by a fixed pool of worker threads.

#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "pendula/shell/shell.hpp"

namespace pendula::shell {

class AsioRuntime final : public Runtime {
 public:
  explicit AsioRuntime(unsigned worker_threads = 2);
  // Stops the workers and joins them; tasks still suspended are destroyed unrun.
  ~AsioRuntime() override;
  AsioRuntime(const AsioRuntime&) = delete;
  AsioRuntime& operator=(const AsioRuntime&) = delete;

  asio::any_io_executor executor() override;
  void spawn(std::function<asio::awaitable<void>()> task) override;
  asio::awaitable<void> sleep(std::chrono::nanoseconds duration) override;

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
};

// Spawns `task` on `executor`, logging a stray exception on standard error; shared by
// every Runtime so a failing task ends alone and never takes a worker down.
void spawn_logged(const asio::any_io_executor& executor,
                  std::function<asio::awaitable<void>()> task);

}  // namespace pendula::shell
