// The X tool runs behind the window watcher's fallback.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>

#include "pendula/platform/active_window.hpp"

extern char** environ;

namespace pendula::platform {
namespace {

constexpr std::size_t kMaxOutput = 1 << 20;  // a window name, not a file: keep the first MiB

std::int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// xprop writes non-printable bytes of a string as C escapes; undo them.
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out.push_back(s[i]);
      continue;
    }
    const char e = s[++i];
    if (e >= '0' && e <= '7') {
      int value = 0;
      std::size_t digits = 0;
      while (digits < 3 && i < s.size() && s[i] >= '0' && s[i] <= '7') {
        value = value * 8 + (s[i] - '0');
        ++i;
        ++digits;
      }
      --i;
      out.push_back(static_cast<char>(value));
    } else if (e == 'n') {
      out.push_back('\n');
    } else if (e == 't') {
      out.push_back('\t');
    } else {
      out.push_back(e);  // \\ and \" and anything else stand for themselves
    }
  }
  return out;
}

}  // namespace

std::optional<ToolOutput> run_tool(const std::string& program, const std::vector<std::string>& args,
                                   int timeout_ms) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  SpawnActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int spawned =
      posix_spawnp(&pid, program.c_str(), actions.get(), nullptr, argv.data(), environ);
  close(pipe_fds[1]);
  if (spawned != 0) {
    close(pipe_fds[0]);
    return std::nullopt;
  }

  ToolOutput out;
  const std::int64_t deadline = now_ms() + timeout_ms;
  bool timed_out = false;
  char buffer[4096];
  for (;;) {
    const std::int64_t left = deadline - now_ms();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd pfd{pipe_fds[0], POLLIN, 0};
    const int ready = poll(&pfd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;  // re-check the deadline
    const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of output
    const std::size_t room = kMaxOutput - std::min(kMaxOutput, out.standard_output.size());
    out.standard_output.append(buffer, std::min(room, static_cast<std::size_t>(n)));
  }
  close(pipe_fds[0]);

  // The output is closed; give the process what is left of the time to exit.
  int status = 0;
  for (;;) {
    if (timed_out || now_ms() >= deadline) {
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      out.success = false;
      return out;
    }
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) {
      // Reaped elsewhere (SIGCHLD ignored process-wide): the status is lost, the output
      // stands.
      out.success = true;
      return out;
    }
    const timespec pause{0, 200'000};
    nanosleep(&pause, nullptr);
  }
  out.success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return out;
}

std::optional<std::uint32_t> parse_xprop_window_id(const std::string& xprop_output) {
  // "_NET_ACTIVE_WINDOW: window id # 0x1e00004" (the type in parentheses without -notype)
  const std::size_t hash = xprop_output.find('#');
  if (hash == std::string::npos) return std::nullopt;
  std::size_t i = hash + 1;
  while (i < xprop_output.size() && xprop_output[i] == ' ') ++i;
  if (xprop_output.compare(i, 2, "0x") != 0) return std::nullopt;
  i += 2;
  std::uint32_t id = 0;
  const char* begin = xprop_output.data() + i;
  const char* end = xprop_output.data() + xprop_output.size();
  const auto [ptr, ec] = std::from_chars(begin, end, id, 16);
  if (ec != std::errc() || ptr == begin) return std::nullopt;
  if (ptr != end && std::isxdigit(static_cast<unsigned char>(*ptr))) return std::nullopt;
  return id;
}

std::optional<std::string> parse_xprop_wm_class(const std::string& xprop_output) {
  // WM_CLASS = "instance", "Class"   (xprop quotes each string and escapes inside them)
  const std::size_t eq = xprop_output.find('=');
  if (eq == std::string::npos) return std::nullopt;
  std::vector<std::string> strings;
  std::size_t i = eq + 1;
  while (i < xprop_output.size()) {
    const std::size_t open = xprop_output.find('"', i);
    if (open == std::string::npos) break;
    std::size_t close = open + 1;
    while (close < xprop_output.size() && xprop_output[close] != '"') {
      close += xprop_output[close] == '\\' ? 2 : 1;
    }
    if (close >= xprop_output.size()) break;
    strings.push_back(unescape(std::string_view(xprop_output).substr(open + 1, close - open - 1)));
    i = close + 1;
  }
  if (strings.empty()) return std::nullopt;
  return strings.size() >= 2 ? strings[1] : strings[0];
}

std::optional<ToolOutput> run_front_app_name_tool() {
  const auto active = run_tool("xprop", {"-root", "-notype", "_NET_ACTIVE_WINDOW"});
  if (!active) return std::nullopt;
  const auto id = active->success ? parse_xprop_window_id(active->standard_output) : std::nullopt;
  if (!id || *id == 0) return ToolOutput{false, {}};

  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%x", *id);
  const auto wm_class = run_tool("xprop", {"-id", hex, "-notype", "WM_CLASS"});
  if (!wm_class) return std::nullopt;
  return ToolOutput{wm_class->success,
                    parse_xprop_wm_class(wm_class->standard_output).value_or(std::string())};
}

std::optional<ToolOutput> run_front_window_title_tool() {
  return run_tool("xdotool", {"getactivewindow", "getwindowname"});
}

}  // namespace pendula::platform
