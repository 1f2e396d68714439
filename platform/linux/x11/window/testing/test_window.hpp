#pragma once
// Test helper: a real top-level X window with chosen properties, mapped and made the
// window manager's active window through xdotool (the window manager's own path).
// Include after gtest: Xlib's macros clash with its names.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

namespace pendula::testing {

struct WindowSetup {
  unsigned width = 300;
  unsigned height = 200;
  std::optional<std::string> instance = "pendula-probe";
  std::optional<std::string> wm_class = "PendulaProbe";
  std::optional<std::string> net_wm_name;  // UTF-8
  std::optional<std::string> wm_name;      // STRING (ISO 8859-1 bytes)
  std::optional<unsigned long> net_wm_pid;
};

class TestWindow {
 public:
  TestWindow(Display* dpy, const WindowSetup& setup) : dpy_(dpy) {
    const int screen = DefaultScreen(dpy_);
    win_ = XCreateSimpleWindow(dpy_, RootWindow(dpy_, screen), 100, 100, setup.width, setup.height,
                               0, BlackPixel(dpy_, screen), WhitePixel(dpy_, screen));
    XSizeHints hints{};
    hints.flags = PSize | PMinSize | PPosition;
    hints.width = hints.min_width = static_cast<int>(setup.width);
    hints.height = hints.min_height = static_cast<int>(setup.height);
    hints.x = hints.y = 100;
    XSetWMNormalHints(dpy_, win_, &hints);
    if (setup.wm_class) {
      std::string value = setup.instance.value_or("") + '\0' + *setup.wm_class + '\0';
      set_bytes("WM_CLASS", XA_STRING, value);
    }
    if (setup.net_wm_name) set_bytes("_NET_WM_NAME", atom("UTF8_STRING"), *setup.net_wm_name);
    if (setup.wm_name) set_bytes("WM_NAME", XA_STRING, *setup.wm_name);
    if (setup.net_wm_pid) {
      const long pid = static_cast<long>(*setup.net_wm_pid);
      XChangeProperty(dpy_, win_, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&pid), 1);
    }
    XMapRaised(dpy_, win_);
    XSync(dpy_, False);
  }
  ~TestWindow() {
    XDestroyWindow(dpy_, win_);
    XSync(dpy_, False);
  }
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  Window id() const { return win_; }

  // Asks the window manager to activate the window and waits (bounded) until the root
  // window says it is active.
  bool activate() {
    for (int attempt = 0; attempt < 50; ++attempt) {
      run_xdotool_activate();
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
      while (std::chrono::steady_clock::now() < give_up) {
        if (active_window() == win_) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    return false;
  }

  Window active_window() {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    Window result = 0;
    if (XGetWindowProperty(dpy_, DefaultRootWindow(dpy_), atom("_NET_ACTIVE_WINDOW"), 0, 1, False,
                           XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
        data != nullptr && count == 1) {
      result = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data != nullptr) XFree(data);
    return result;
  }

 private:
  Atom atom(const char* name) { return XInternAtom(dpy_, name, False); }

  void set_bytes(const char* name, Atom type, const std::string& value) {
    XChangeProperty(dpy_, win_, atom(name), type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(value.data()),
                    static_cast<int>(value.size()));
  }

  void run_xdotool_activate() {
    const std::string id = std::to_string(win_);
    const pid_t pid = fork();
    if (pid == 0) {
      execlp("xdotool", "xdotool", "windowactivate", id.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }

  Display* dpy_;
  Window win_ = 0;
};

}  // namespace pendula::testing
