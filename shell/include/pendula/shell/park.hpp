#pragma once
// Parking a coroutine until some other party resumes it: the building block of the
// asynchronous lock and of the virtual clock used in tests.

#include <memory>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace pendula::shell {

// A one-shot token for a parked coroutine. resume() posts the coroutine back onto
// its own executor, so it may be called from any thread and never runs the
// coroutine inline. Dropping the token unresumed destroys the parked coroutine.
class Wakeup {
 public:
  Wakeup() = default;
  template <class Handler>
  explicit Wakeup(Handler handler) : box_(std::make_unique<Box<Handler>>(std::move(handler))) {}

  explicit operator bool() const { return box_ != nullptr; }
  void resume() {
    if (auto box = std::move(box_)) box->resume();
  }

 private:
  struct BoxBase {
    virtual ~BoxBase() = default;
    virtual void resume() = 0;
  };
  template <class Handler>
  struct Box final : BoxBase {
    explicit Box(Handler h) : handler(std::move(h)) {}
    void resume() override {
      auto executor = asio::get_associated_executor(handler);
      asio::post(executor, std::move(handler));
    }
    Handler handler;
  };
  std::unique_ptr<BoxBase> box_;
};

// Suspends the calling coroutine and hands its Wakeup to `enlist`, which runs after
// the suspension; the coroutine continues once the Wakeup is resumed.
template <class Enlist>
asio::awaitable<void> park(Enlist enlist) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [&enlist](auto handler) { enlist(Wakeup(std::move(handler))); }, asio::use_awaitable);
}

}  // namespace pendula::shell
