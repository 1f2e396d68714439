// Launch → first drawn content, seen from the X server: starts a program and watches for the
// first moment a window of that program shows anything but one flat colour.
//
//   first_frame [--timeout-ms N] -- program [args...]
//
// Prints one line: `first_content_ms <ms> pid <pid>` (from just before the program was started,
// on CLOCK_BOOTTIME), then leaves the program running and exits; the caller ends the program.
// A window counts by its _NET_WM_PID. A blank web view (one background colour) is not
// content: a page's first text or border is.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

double boot_ms() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

long pid_of(Display* dpy, Window w, Atom wm_pid) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  long pid = -1;
  if (XGetWindowProperty(dpy, w, wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                         &after, &data) == Success &&
      data && count == 1 && format == 32)
    pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
  if (data) XFree(data);
  return pid;
}

void windows_of(Display* dpy, Window at, Atom wm_pid, long pid, std::vector<Window>& out) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(dpy, at, &root, &parent, &children, &n)) return;
  for (unsigned i = 0; i < n; ++i) {
    if (pid_of(dpy, children[i], wm_pid) == pid) out.push_back(children[i]);
    windows_of(dpy, children[i], wm_pid, pid, out);
  }
  if (children) XFree(children);
}

bool has_content(Display* dpy, Window w) {
  XWindowAttributes a{};
  if (!XGetWindowAttributes(dpy, w, &a) || a.map_state != IsViewable || a.width < 8 ||
      a.height < 8)
    return false;
  XImage* img = XGetImage(dpy, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (!img) return false;
  const unsigned long first = XGetPixel(img, 0, 0);
  bool differs = false;
  for (int y = 0; y < a.height && !differs; y += 2)
    for (int x = 0; x < a.width; x += 2)
      if (XGetPixel(img, x, y) != first) {
        differs = true;
        break;
      }
  XDestroyImage(img);
  return differs;
}

int ignore_errors(Display*, XErrorEvent*) { return 0; }  // windows come and go while we look

}  // namespace

int main(int argc, char** argv) {
  long timeout_ms = 30000;
  int at = 1;
  for (; at < argc && std::strcmp(argv[at], "--") != 0; ++at)
    if (std::strcmp(argv[at], "--timeout-ms") == 0 && at + 1 < argc) timeout_ms = std::atol(argv[++at]);
  if (at + 1 >= argc) {
    std::fprintf(stderr, "usage: first_frame [--timeout-ms N] -- program [args...]\n");
    return 2;
  }
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "first_frame: no display\n");
    return 1;
  }
  XSetErrorHandler(ignore_errors);
  const Atom wm_pid = XInternAtom(dpy, "_NET_WM_PID", False);

  const double start = boot_ms();
  const pid_t pid = fork();
  if (pid == 0) {
    // The program's own output must not hold the caller's pipes open after we report.
    if (const int null = open("/dev/null", O_WRONLY); null >= 0) {
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
    }
    execvp(argv[at + 1], argv + at + 1);
    std::perror("first_frame: exec");
    _exit(127);
  }
  while (boot_ms() - start < timeout_ms) {
    std::vector<Window> mine;
    windows_of(dpy, DefaultRootWindow(dpy), wm_pid, pid, mine);
    for (Window w : mine) {
      if (has_content(dpy, w)) {
        std::printf("first_content_ms %.1f pid %d\n", boot_ms() - start, static_cast<int>(pid));
        std::fflush(stdout);
        XCloseDisplay(dpy);
        return 0;
      }
    }
    usleep(1000);
  }
  std::fprintf(stderr, "first_frame: no content within %ld ms\n", timeout_ms);
  return 1;
}
