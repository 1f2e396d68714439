#pragma once
// A single-permit lock that runtime tasks await instead of blocking a worker thread.

#include <deque>
#include <mutex>

#include <asio/awaitable.hpp>

#include "pendula/shell/park.hpp"

namespace pendula::tracker {

class AsyncMutex {
 public:
  // Holds the permit when it returns. Waiters are served first come, first served.
  asio::awaitable<void> lock() {
    {
      std::lock_guard guard(mutex_);
      if (!locked_) {
        locked_ = true;
        co_return;
      }
    }
    co_await shell::park([this](shell::Wakeup wakeup) {
      std::unique_lock guard(mutex_);
      if (!locked_) {  // released while this task was parking
        locked_ = true;
        guard.unlock();
        wakeup.resume();
        return;
      }
      waiters_.push_back(std::move(wakeup));
    });
  }

  // Hands the permit straight to the next waiter, if any.
  void unlock() {
    shell::Wakeup next;
    {
      std::lock_guard guard(mutex_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next.resume();
  }

  bool try_lock() {
    std::lock_guard guard(mutex_);
    if (locked_) return false;
    locked_ = true;
    return true;
  }

 private:
  std::mutex mutex_;
  bool locked_ = false;
  std::deque<shell::Wakeup> waiters_;
};

}  // namespace pendula::tracker
