#pragma once
// Waiting in tests for work that finishes on other threads. A wait that never ends would
// only be ended by ctest's timeout, which says nothing about what was awaited; this one
// gives up after `timeout` and names the state that never came.
//
//   ASSERT_TRUE(wait_until([&] { return call->answered(); }, 10s, "the stop_timer reply"));

#include <gtest/gtest.h>

#include <chrono>
#include <string_view>
#include <thread>

namespace pendula::test_support {

template <class Done>
::testing::AssertionResult wait_until(Done&& done, std::chrono::milliseconds timeout,
                                      std::string_view what) {
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return ::testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() >= give_up) {
      return ::testing::AssertionFailure()
             << "gave up after " << timeout.count() << " ms waiting for " << what;
    }
    // Short naps rather than a hot spin: the threads being waited for may share the cores.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace pendula::test_support
