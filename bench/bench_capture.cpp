// The whole capture, unblurred and blurred: our direct path (MIT-SHM grab -> JPEG ->
// data URL) against the tool path, i.e. running scrot and reading its file, on X
// screens of each benchmark size. Each size gets its own Xvfb, started here, with the
// desktop-like picture painted on its root window.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/bench_common.hpp"
#include "core/screen_capture/capture_pipeline.hpp"

extern char** environ;

namespace {

namespace sc = pendula::screen_capture;

void paint(Display* d) {
  const int screen = DefaultScreen(d);
  const int w = DisplayWidth(d, screen), h = DisplayHeight(d, screen);
  auto rgbx = pendula::bench::desktop_picture(w, h, 4);
  // R,G,B,X -> the server's B,G,R,X.
  for (std::size_t i = 0; i < rgbx.size(); i += 4) std::swap(rgbx[i], rgbx[i + 2]);
  XImage* img = XCreateImage(d, DefaultVisual(d, screen), 24, ZPixmap, 0,
                             reinterpret_cast<char*>(rgbx.data()), static_cast<unsigned>(w),
                             static_cast<unsigned>(h), 32, w * 4);
  GC gc = XCreateGC(d, RootWindow(d, screen), 0, nullptr);
  XPutImage(d, RootWindow(d, screen), gc, img, 0, 0, 0, 0, static_cast<unsigned>(w),
            static_cast<unsigned>(h));
  XSync(d, False);
  img->data = nullptr;  // owned by the vector
  XDestroyImage(img);
  XFreeGC(d, gc);
}

void capture(benchmark::State& state, bool tool, bool blur) {
  for (auto _ : state) {
    auto r = tool ? sc::capture_with_tool(blur) : sc::capture_direct(blur);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->base64_image.data());
  }
}

// Starts Xvfb at the given size; returns its pid and sets DISPLAY.
pid_t start_xvfb(const pendula::bench::ScreenSize& s) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const std::string screen = pendula::bench::join({s.name(), "x24"});
  const std::string fd = std::to_string(fds[1]);
  const char* argv[] = {"Xvfb",         "-displayfd", fd.c_str(), "-screen",  "0",
                        screen.c_str(), "-nolisten",  "tcp",      "-noreset", nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, "Xvfb", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
    return -1;
  close(fds[1]);
  char buf[32] = {0};
  const ssize_t n = read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  if (n <= 0) return -1;
  const std::string display = pendula::bench::join({":", std::string(buf, strcspn(buf, "\n"))});
  setenv("DISPLAY", display.c_str(), 1);
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* size = std::getenv("PENDULA_BENCH_SCREEN")) {
    // Child: one screen, already running.
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
      std::fprintf(stderr, "bench_capture: cannot open display\n");
      return 1;
    }
    paint(d);
    for (bool blur : {false, true}) {
      const std::string tail = pendula::bench::join({blur ? "/blurred/" : "/sharp/", size});
      benchmark::RegisterBenchmark(pendula::bench::join({"capture/ours", tail}).c_str(), capture,
                                   false, blur)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Repetitions(3);
      benchmark::RegisterBenchmark(pendula::bench::join({"capture/scrot", tail}).c_str(), capture,
                                   true, blur)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Repetitions(3);
    }
    const int rc = pendula::bench::run_with_ratios(argc, argv, {"scrot"});
    XCloseDisplay(d);
    return rc;
  }
  // Parent: one child run per screen size, each on its own Xvfb.
  unsetenv(sc::kCaptureToolVariable);
  int status_all = 0;
  for (const auto& s : pendula::bench::screen_sizes()) {
    const pid_t xvfb = start_xvfb(s);
    if (xvfb < 0) {
      std::fprintf(stderr, "bench_capture: cannot start Xvfb for %s\n", s.name().c_str());
      return 1;
    }
    setenv("PENDULA_BENCH_SCREEN", s.name().c_str(), 1);
    std::fflush(stdout);
    pid_t child = -1;
    if (posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, environ) == 0) {
      int status = 0;
      waitpid(child, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) status_all = 1;
    } else {
      status_all = 1;
    }
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
  }
  return status_all;
}
