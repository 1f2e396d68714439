#include "core/screen_capture/band_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace pendula::screen_capture {
namespace {

TEST(BandPool, RunsEveryIndexExactlyOnce) {
  for (const std::size_t count : {0u, 1u, 2u, 3u, 17u, 1000u}) {
    std::vector<std::atomic<int>> runs(count);
    run_bands(count, [&](std::size_t i) noexcept { runs[i].fetch_add(1); });
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << count << " / " << i;
  }
}

TEST(BandPool, PicturesOnSeveralThreadsShareTheWorkersWithoutNewThreads) {
  run_bands(16, [](std::size_t) noexcept {});  // the workers this machine gets
  const std::size_t workers = band_workers_started();
  EXPECT_LE(workers, 15u);
  EXPECT_LT(workers, std::max(1u, std::thread::hardware_concurrency()));

  std::atomic<long> wrong{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 6; ++c) {
    callers.emplace_back([&, c] {
      for (int round = 0; round < 200; ++round) {
        const std::size_t count = 2 + static_cast<std::size_t>((c + round) % 15);
        std::vector<std::atomic<int>> runs(count);
        run_bands(count, [&](std::size_t i) noexcept { runs[i].fetch_add(1); });
        for (auto& r : runs)
          if (r.load() != 1) ++wrong;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(band_workers_started(), workers) << "a picture started threads of its own";
}

// A picture whose bands block every worker must not hold up another one: its caller then
// does all of its own bands.
TEST(BandPool, ACallerFinishesAloneWhenEveryWorkerIsBusy) {
  run_bands(16, [](std::size_t) noexcept {});
  const std::size_t workers = band_workers_started();

  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<std::size_t> blocked{0};
  std::thread busy([&] {
    run_bands(workers + 1, [&](std::size_t) noexcept {
      ++blocked;
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return release; });
    });
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (blocked.load() < workers + 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  ASSERT_EQ(blocked.load(), workers + 1) << "the blocking picture never occupied every worker";

  std::atomic<int> done{0};
  std::thread other([&] { run_bands(8, [&](std::size_t) noexcept { ++done; }); });
  other.join();  // would hang here if the second picture waited for a worker
  EXPECT_EQ(done.load(), 8);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  busy.join();
}

}  // namespace
}  // namespace pendula::screen_capture
