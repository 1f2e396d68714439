#pragma once
// The threads that share a picture's bands (blur, JPEG, Base64). They are started once, on
// first need, and live as long as the process: a thread started per capture would leave
// its own malloc arena behind each time, and the program's memory would creep up by the
// hour.

#include <cstddef>
#include <memory>
#include <type_traits>

namespace pendula::screen_capture {

// Runs `fn(context, i)` for every i in [0, count) and returns when all have run. The
// calling thread takes part, and runs whatever no worker has taken, so the work finishes
// even when no worker can be had (none could be started, or all are busy with another
// picture). At most `count - 1` workers join in. Neither this function nor the workers
// allocate once the workers exist; `fn` must not throw.
void run_bands(std::size_t count, void (*fn)(void* context, std::size_t index) noexcept,
               void* context) noexcept;

template <class Work>
void run_bands(std::size_t count, Work&& work) noexcept {
  using W = std::remove_reference_t<Work>;
  run_bands(
      count, [](void* context, std::size_t index) noexcept { (*static_cast<W*>(context))(index); },
      const_cast<void*>(static_cast<const void*>(std::addressof(work))));
}

// How many workers the pool has started so far (for tests and benchmarks).
std::size_t band_workers_started() noexcept;

}  // namespace pendula::screen_capture
