#include "pendula/shell/asio_runtime.hpp"

#include <exception>
#include <iostream>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace pendula::shell {

void spawn_logged(const asio::any_io_executor& executor,
                  std::function<asio::awaitable<void>()> task) {
  asio::co_spawn(executor, std::move(task), [](std::exception_ptr failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      std::cerr << "[Pendula] background task failed: " << e.what() << "\n";
    } catch (...) {
      std::cerr << "[Pendula] background task failed\n";
    }
  });
}

AsioRuntime::AsioRuntime(unsigned worker_threads) : work_(asio::make_work_guard(context_)) {
  if (worker_threads == 0) worker_threads = 1;
  workers_.reserve(worker_threads);
  for (unsigned i = 0; i < worker_threads; ++i) {
    workers_.emplace_back([this] { context_.run(); });
  }
}

AsioRuntime::~AsioRuntime() {
  work_.reset();
  context_.stop();
  for (auto& worker : workers_) worker.join();
}

asio::any_io_executor AsioRuntime::executor() {
  return context_.get_executor();
}

void AsioRuntime::spawn(std::function<asio::awaitable<void>()> task) {
  spawn_logged(context_.get_executor(), std::move(task));
}

asio::awaitable<void> AsioRuntime::sleep(std::chrono::nanoseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace pendula::shell
