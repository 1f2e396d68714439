// Measures the in-process active-window query on the current display:
//   scripts/with-display --wm -- build/<dir>/platform/linux/x11/window/pendula_linux_window_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "pendula/platform/active_window.hpp"
#include "testing/test_window.hpp"

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 2000;
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  // A window of our own to be the active one, with every property the query reads.
  pendula::testing::TestWindow window(
      dpy, {640, 480, "bench", "PendulaBench", "Bench window title", std::nullopt, 4242});
  if (!window.activate()) {
    std::fprintf(stderr, "could not activate the bench window\n");
    return 1;
  }
  (void)pendula::platform::query_front_window();  // connect once
  std::vector<double> us;
  int ok = 0;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = pendula::platform::query_front_window();
    const auto t1 = std::chrono::steady_clock::now();
    ok += r.ok() ? 1 : 0;
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(us.begin(), us.end());
  std::printf(
      "query_front_window: %d runs, %d answered; median %.1f us, p99 %.1f us, max %.1f us\n", runs,
      ok, us[us.size() / 2], us[us.size() * 99 / 100], us.back());
  return 0;
}
