// ProcessRunner: helper programs run to their end, each in a process group of its own,
// and every run in progress ended at once when the program quits.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "pendula/platform/engine_environment.hpp"
#include "pendula/platform/process.hpp"

namespace pendula::platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// After the program has exited, how long its output may still take to arrive. Only a
// process that left the run's group can hold a pipe open that long.
constexpr milliseconds kDrainLimit{200};
// Without a pollable process descriptor, how often an exit is looked for.
constexpr milliseconds kExitPollStep{5};

std::string system_text(int err) {
  return std::strerror(err);
}

class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Descriptor() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Descriptor read, write;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read.reset(fds[0]);
    write.reset(fds[1]);
    return true;
  }
};

// A descriptor that becomes readable when the child exits (Linux 5.3+); empty without.
Descriptor open_process_descriptor(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return Descriptor(static_cast<int>(fd));
#endif
  (void)pid;
  return Descriptor();
}

// Whether the child has exited, leaving it unreaped.
bool has_exited(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return errno == ECHILD;  // reaped by someone else: gone
  return info.si_pid == pid;
}

// One output of the run: kept up to its limit, the rest read and dropped.
struct Output {
  Descriptor fd;
  std::string* text = nullptr;
  std::size_t limit = 0;

  // Reads what is there; false once the writers have all gone.
  bool read_some() {
    char buffer[65536];
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) {
      fd.reset();
      return false;
    }
    const std::size_t room = limit - std::min(limit, text->size());
    text->append(buffer, std::min(room, static_cast<std::size_t>(n)));
    return true;
  }
};

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attributes_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attributes() { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

void quote_into(std::string& out, const std::string& text) {
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  out += '"';
}

// Signals the whole process group of a run. Only called while its leader is unreaped,
// so the group's id cannot have been handed to anyone else.
void signal_run(pid_t pid, int signal) {
  ::kill(-pid, signal);
}

}  // namespace

std::string ProcessOutcome::describe() const {
  std::string out;
  if (cancelled)
    out = "ended because the program is quitting";
  else if (timed_out)
    out = "killed after the time limit";
  else if (exited)
    out = "exit status: " + std::to_string(exit_code);
  else if (signal != 0)
    out = "signal: " + std::to_string(signal) + " (" + strsignal(signal) + ")";
  else
    out = "exit status unknown";
  out += ", stdout: ";
  quote_into(out, standard_output);
  out += ", stderr: ";
  quote_into(out, standard_error);
  return out;
}

Result<ProcessOutcome> ProcessRunner::run(const std::vector<std::string>& argv,
                                          const RunOptions& options) {
  if (argv.empty() || argv[0].empty()) return make_error(system_text(ENOENT));
  Pipe out, err;
  if (!out.open() || (options.collect_error && !err.open())) return make_error(system_text(errno));

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(setup.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(setup.actions(), out.write.get(), STDOUT_FILENO);
  if (options.collect_error)
    posix_spawn_file_actions_adddup2(setup.actions(), err.write.get(), STDERR_FILENO);
  else
    posix_spawn_file_actions_addopen(setup.actions(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The tool gets nothing else of ours: no sockets, no display connections.
  posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3);
  // A group of its own, so that ending the run ends what it started too; the signal
  // state of whichever thread of ours asked is not the tool's business.
  posix_spawnattr_setflags(setup.attributes(),
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(setup.attributes(), 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(setup.attributes(), &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM})
    sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(setup.attributes(), &defaults);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  auto env = child_environment();
  pid_t pid = -1;
  {
    std::lock_guard lock(mutex_);
    if (ended_) return make_error(kQuitting);
    // Spawned and registered in one step: end_all never misses a run that has started.
    const int rc = posix_spawnp(&pid, args[0], setup.actions(), setup.attributes(), args.data(),
                                env.data());
    if (rc != 0) return make_error(system_text(rc));
    runs_.emplace(pid, Entry{});
  }
  out.write.reset();
  err.write.reset();

  ProcessOutcome outcome;
  Output outputs[2] = {{std::move(out.read), &outcome.standard_output, options.output_limit},
                       {std::move(err.read), &outcome.standard_error, options.error_limit}};
  const Descriptor exit_fd = open_process_descriptor(pid);
  const auto deadline = Clock::now() + options.time_limit;
  // A plain flag beside the instant rather than an optional: GCC's optimiser takes the
  // optional's payload for uninitialised here and the build treats that warning as an error.
  bool kill_armed = false;
  Clock::time_point kill_at{};
  bool exited = false;

  while (!exited) {
    const auto now = Clock::now();
    if (!outcome.timed_out && now >= deadline) {
      outcome.timed_out = true;
      signal_run(pid, SIGTERM);
      kill_at = now + options.kill_grace;
      kill_armed = true;
    }
    if (kill_armed && now >= kill_at) {
      signal_run(pid, SIGKILL);
      kill_armed = false;
    }
    auto next = outcome.timed_out ? now + milliseconds(1000) : deadline;
    if (kill_armed) next = std::min(next, kill_at);
    if (!exit_fd) next = std::min(next, now + kExitPollStep);
    const auto wait = std::chrono::ceil<milliseconds>(next - now).count();

    pollfd fds[3];
    int count = 0;
    int output_slot[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
      if (!outputs[i].fd) continue;
      output_slot[i] = count;
      fds[count++] = {outputs[i].fd.get(), POLLIN, 0};
    }
    const int exit_slot = exit_fd ? count : -1;
    if (exit_fd) fds[count++] = {exit_fd.get(), POLLIN, 0};
    const int ready = ::poll(fds, static_cast<nfds_t>(count), static_cast<int>(std::max<long long>(wait, 0)));
    if (ready < 0 && errno != EINTR) {
      // Nothing left to wait on here: fall back to looking for the exit.
      exited = has_exited(pid);
      if (!exited) ::usleep(1000);
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (output_slot[i] >= 0 && (fds[output_slot[i]].revents & (POLLIN | POLLHUP | POLLERR)))
        outputs[i].read_some();
    }
    exited = exit_slot >= 0 ? (fds[exit_slot].revents & POLLIN) != 0 : has_exited(pid);
  }

  // Whatever the run started and left behind goes with it: the leader is a zombie, so
  // its group id is still ours to signal.
  bool cancelled = false;
  {
    std::lock_guard lock(mutex_);
    auto entry = runs_.find(pid);
    cancelled = entry != runs_.end() && entry->second.cancelled;
    if (entry != runs_.end()) entry->second.exited = true;
  }
  signal_run(pid, SIGKILL);
  const auto drain_until = Clock::now() + kDrainLimit;
  for (;;) {
    pollfd fds[2];
    Output* sources[2];
    int count = 0;
    for (auto& o : outputs) {
      if (!o.fd) continue;
      sources[count] = &o;
      fds[count++] = {o.fd.get(), POLLIN, 0};
    }
    if (count == 0) break;
    const auto left = std::chrono::ceil<milliseconds>(drain_until - Clock::now()).count();
    if (left <= 0) break;
    if (::poll(fds, static_cast<nfds_t>(count), static_cast<int>(left)) < 0 && errno != EINTR)
      break;
    for (int i = 0; i < count; ++i) {
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) sources[i]->read_some();
    }
  }

  int status = 0;
  pid_t reaped = -1;
  while ((reaped = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(mutex_);
    runs_.erase(pid);
  }
  reaped_.notify_all();

  outcome.cancelled = cancelled;
  if (reaped != pid) {
    outcome.status_lost = true;
  } else if (WIFEXITED(status)) {
    outcome.exited = true;
    outcome.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    outcome.signal = WTERMSIG(status);
  }
  return outcome;
}

std::size_t ProcessRunner::end_all(std::chrono::milliseconds grace) {
  std::unique_lock lock(mutex_);
  ended_ = true;
  auto signal_live = [this](int signal) {
    for (auto& [pid, entry] : runs_) {
      if (entry.exited) continue;
      entry.cancelled = true;
      signal_run(pid, signal);
    }
  };
  auto all_reaped = [this] { return runs_.empty(); };
  signal_live(SIGTERM);
  if (!reaped_.wait_until(lock, Clock::now() + grace, all_reaped)) {
    signal_live(SIGKILL);
    reaped_.wait_until(lock, Clock::now() + grace, all_reaped);
  }
  return runs_.size();
}

std::size_t ProcessRunner::runs_in_progress() const {
  std::lock_guard lock(mutex_);
  return runs_.size();
}

bool ProcessRunner::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

ProcessRunner& process_runner() {
  // Left alive at exit: handler threads still finishing a run may use it.
  static auto* runner = new ProcessRunner();
  return *runner;
}

}  // namespace pendula::platform
