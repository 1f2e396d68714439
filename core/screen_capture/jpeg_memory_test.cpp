// Running out of memory while encoding. This program replaces operator new, so any
// allocation can be made to fail: on the threads the encoder starts, none may happen at
// all (an exception there would end the program), and on the calling thread each one in
// turn must come back as an error result.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/screen_capture/jpeg.hpp"

namespace {

std::atomic<bool> g_armed{false};
std::thread::id g_caller;
// Off the calling thread: fail every allocation. On it: how many succeed before one fails.
std::atomic<bool> g_fail_elsewhere{false};
std::atomic<long> g_caller_budget{-1};  // -1: no limit
std::atomic<long> g_refused{0};

bool refuse() {
  if (!g_armed.load(std::memory_order_relaxed)) return false;
  if (std::this_thread::get_id() != g_caller) {
    if (!g_fail_elsewhere) return false;
    ++g_refused;
    return true;
  }
  long left = g_caller_budget.load();
  if (left < 0) return false;
  if (left == 0) {
    // Just this one: what follows (the error's own text) may succeed again, as it
    // usually does once a large request has been refused.
    g_caller_budget = -1;
    ++g_refused;
    return true;
  }
  g_caller_budget = left - 1;
  return false;
}

void* allocate(std::size_t n) {
  if (refuse()) return nullptr;
  return std::malloc(n ? n : 1);
}

}  // namespace

// These are the replacements themselves: new takes from malloc and delete gives back to
// free, which GCC, seeing both inlined at a call site, takes for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return allocate(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return allocate(n);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}

namespace pendula::screen_capture {
namespace {

// Arms the allocator for one encoding on this thread and disarms it before any
// assertion looks at the result (gtest allocates too).
struct Armed {
  Armed(bool fail_elsewhere, long caller_budget) {
    g_caller = std::this_thread::get_id();
    g_fail_elsewhere = fail_elsewhere;
    g_caller_budget = caller_budget;
    g_refused = 0;
    g_armed = true;
  }
  ~Armed() { g_armed = false; }
};

struct Picture {
  static constexpr std::uint32_t kWidth = 1920, kHeight = 1080;
  std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(std::size_t{kWidth} * kHeight * 4);
  Picture() {
    unsigned seed = 5;
    for (std::size_t i = 0; i < pixels.size(); ++i) {
      seed = seed * 1103515245u + 12345u;
      pixels[i] = static_cast<std::uint8_t>((i / 4 % kWidth) / 8 + (seed >> 29));
    }
  }
  PixelsView view() const {
    return {pixels.data(), kWidth, kHeight, std::size_t{kWidth} * 4, 4, true};
  }
};

constexpr unsigned kThreads = 4;

TEST(JpegOutOfMemory, BandWorkersAllocateNothingOfTheirOwn) {
  const Picture picture;
  const auto expected = encode_jpeg(picture.view(), kJpegQuality, kThreads);
  ASSERT_TRUE(expected) << expected.error();
  std::optional<Result<std::vector<std::uint8_t>>> got;
  {
    Armed armed(/*fail_elsewhere=*/true, /*caller_budget=*/-1);
    got.emplace(encode_jpeg(picture.view(), kJpegQuality, kThreads));
  }
  ASSERT_TRUE(*got) << got->error();
  EXPECT_EQ(**got, *expected);
  EXPECT_EQ(g_refused.load(), 0) << "a band worker asked for memory";
}

TEST(JpegOutOfMemory, EveryFailedAllocationOnTheCallingThreadIsAnErrorResult) {
  const Picture picture;
  const auto expected = encode_jpeg(picture.view(), kJpegQuality, kThreads);
  ASSERT_TRUE(expected) << expected.error();
  // Let the first k allocations succeed and refuse the next, for k = 0, 1, 2, ... until
  // the encoding no longer needs to ask: each one is either an error result or (when
  // only a worker thread could not be had) the same picture.
  int errors = 0;
  bool finished = false;
  for (long k = 0; k < 10000 && !finished; ++k) {
    std::optional<Result<std::vector<std::uint8_t>>> got;
    bool threw = false;
    {
      Armed armed(/*fail_elsewhere=*/false, k);
      try {
        got.emplace(encode_jpeg(picture.view(), kJpegQuality, kThreads));
      } catch (...) {
        threw = true;
      }
    }
    ASSERT_FALSE(threw) << "an exception escaped with allocation " << k << " refused";
    finished = g_refused.load() == 0;
    if (*got) {
      EXPECT_EQ(**got, *expected) << "allocation " << k << " refused";
    } else {
      ++errors;
      EXPECT_EQ(got->error(), "Not enough memory to encode the picture") << k;
    }
  }
  EXPECT_TRUE(finished) << "the encoding never got all it asked for";
  EXPECT_GT(errors, 0);
}

}  // namespace
}  // namespace pendula::screen_capture
