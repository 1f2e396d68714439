#pragma once
// Hands work to the GTK main thread in strict request order, from any thread.

#include <glib.h>

#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace pendula::shell::gtk {

class MainQueue {
 public:
  // The one queue of the process; it lives until exit, so late posts are harmless.
  static MainQueue& instance() {
    static auto* queue = new MainQueue();
    return *queue;
  }

  void post(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
    if (!scheduled_) {
      scheduled_ = true;
      // Never run inline, even on the main thread: order is first come, first served.
      g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::dispatch, this, nullptr);
    }
  }

  // The thread that runs GTK; set once by the shell before anything is posted.
  void set_main_thread() { main_thread_ = std::this_thread::get_id(); }
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

 private:
  static gboolean dispatch(gpointer self_ptr) {
    auto* self = static_cast<MainQueue*>(self_ptr);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(self->mutex_);
      batch.swap(self->queue_);
      self->scheduled_ = false;
    }
    for (auto& work : batch) work();
    return G_SOURCE_REMOVE;
  }

  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false;
  std::thread::id main_thread_;
};

}  // namespace pendula::shell::gtk
