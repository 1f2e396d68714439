#include "core/screen_capture/band_pool.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace pendula::screen_capture {
namespace {

// One call of run_bands. It lives on the caller's stack and is linked into the pool's list
// while workers may take indices from it, so taking part costs no allocation.
struct Job {
  void (*fn)(void*, std::size_t) noexcept;
  void* context;
  std::size_t count;
  std::atomic<std::size_t> next{0};
  std::size_t finished = 0;  // under the pool's lock
  unsigned users = 0;        // workers inside the job, under the pool's lock
  Job* link = nullptr;
};

class Pool {
 public:
  // Never destroyed: a capture may still be running on a thread the program leaves
  // behind at exit, and its workers must not find their lock gone.
  // Built in static room: the first picture may come when memory is already short.
  static Pool& instance() noexcept {
    alignas(Pool) static unsigned char room[sizeof(Pool)];
    static Pool* pool = new (room) Pool();
    return *pool;
  }

  void run(Job& job) noexcept {
    grow(job.count - 1);
    {
      std::lock_guard lock(mutex_);
      job.link = jobs_;
      jobs_ = &job;
    }
    wake_.notify_all();
    std::size_t done = take_part(job);
    std::unique_lock lock(mutex_);
    job.finished += done;
    // Out of the list first, so no worker enters it again; then wait for those inside.
    unlink(job);
    settled_.wait(lock, [&] { return job.finished == job.count && job.users == 0; });
  }

  std::size_t started() noexcept {
    std::lock_guard lock(mutex_);
    return workers_;
  }

 private:
  Pool() noexcept {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    limit_ = std::min<std::size_t>(cores - 1, kMostWorkers);
  }

  static constexpr std::size_t kMostWorkers = 15;

  static std::size_t take_part(Job& job) noexcept {
    std::size_t done = 0;
    for (std::size_t i; (i = job.next.fetch_add(1, std::memory_order_relaxed)) < job.count; ++done)
      job.fn(job.context, i);
    return done;
  }

  void grow(std::size_t wanted) noexcept {
    std::lock_guard lock(mutex_);
    wanted = std::min(wanted, limit_);
    while (workers_ < wanted) {
      try {
        std::thread(&Pool::serve, this).detach();
      } catch (const std::exception&) {
        limit_ = workers_;  // no thread (or no memory) to spare: the callers do the rest
        return;
      }
      ++workers_;
    }
  }

  void unlink(Job& job) noexcept {
    for (Job** at = &jobs_; *at; at = &(*at)->link) {
      if (*at == &job) {
        *at = job.link;
        return;
      }
    }
  }

  // A job that still has an index nobody took, if any.
  Job* open_job() noexcept {
    for (Job* job = jobs_; job; job = job->link)
      if (job->next.load(std::memory_order_relaxed) < job->count) return job;
    return nullptr;
  }

  void serve() noexcept {
    std::unique_lock lock(mutex_);
    for (;;) {
      Job* job = nullptr;
      wake_.wait(lock, [&] { return (job = open_job()) != nullptr; });
      ++job->users;
      lock.unlock();
      const std::size_t done = take_part(*job);
      lock.lock();
      job->finished += done;
      --job->users;
      if (job->finished == job->count && job->users == 0) settled_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable settled_;
  Job* jobs_ = nullptr;
  std::size_t workers_ = 0;
  std::size_t limit_ = 0;
};

}  // namespace

void run_bands(std::size_t count, void (*fn)(void*, std::size_t) noexcept, void* context) noexcept {
  if (count == 0) return;
  if (count == 1) {
    fn(context, 0);
    return;
  }
  Job job;
  job.fn = fn;
  job.context = context;
  job.count = count;
  Pool::instance().run(job);
}

std::size_t band_workers_started() noexcept {
  return Pool::instance().started();
}

}  // namespace pendula::screen_capture
