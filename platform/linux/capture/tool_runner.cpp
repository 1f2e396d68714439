#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pendula/platform/screen_grab.hpp"

extern char** environ;

namespace pendula::platform {
namespace {

std::string system_error(int err) {
  return std::strerror(err);
}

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

// A text is usable as a base directory when it is absolute and names a directory.
bool is_directory(const char* path) {
  struct stat st {};
  return path && path[0] == '/' && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// $XDG_RUNTIME_DIR counts only when it is ours and closed to others, as it should be.
bool is_private_runtime_dir(const char* path) {
  struct stat st {};
  return path && path[0] == '/' && lstat(path, &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

void remove_tree(const std::string& dir) {
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string child = dir + "/" + name;
      struct stat st {};
      if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        remove_tree(child);
      else
        unlink(child.c_str());
    }
    closedir(d);
  }
  rmdir(dir.c_str());
}

}  // namespace

std::string ProcessOutcome::describe() const {
  std::string out;
  if (timed_out)
    out = "killed after the time limit";
  else if (exited)
    out = "exit status: " + std::to_string(exit_code);
  else
    out = "signal: " + std::to_string(signal) + " (" + strsignal(signal) + ")";
  out += ", stdout: ";
  quote_into(out, standard_output);
  out += ", stderr: ";
  quote_into(out, standard_error);
  return out;
}

Result<ProcessOutcome> run_and_collect(const std::vector<std::string>& argv,
                                       std::chrono::milliseconds limit) {
  if (argv.empty() || argv[0].empty()) return make_error(system_error(ENOENT));
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return make_error(system_error(errno));
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int e = errno;
    close(out_pipe[0]);
    close(out_pipe[1]);
    return make_error(system_error(e));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // The tool gets nothing else of ours: no sockets, no display connections.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return make_error(system_error(rc));
  }

  ProcessOutcome outcome;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&outcome.standard_output, &outcome.standard_error};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int open_fds = 2;
  char buf[4096];
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      outcome.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    const int n = poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        // Enough to explain a failure; a chatty tool cannot grow this without bound.
        if (sinks[i]->size() < 64 * 1024) sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      outcome.exited = false;
      return outcome;
    }
  }
  if (!outcome.timed_out && WIFEXITED(status)) {
    outcome.exited = true;
    outcome.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    outcome.signal = WTERMSIG(status);
  }
  return outcome;
}

Result<PrivateDirectory> PrivateDirectory::create() {
  std::string base;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const char* tmp = std::getenv("TMPDIR");
  if (is_private_runtime_dir(runtime))
    base = runtime;
  else if (is_directory(tmp))
    base = tmp;
  else
    base = "/tmp";
  std::string templ = base + "/pendula-capture-XXXXXX";
  // mkdtemp makes the directory with mode 0700 and a name nobody can guess.
  if (!mkdtemp(templ.data()))
    return make_error("Failed to create capture directory: " + system_error(errno));
  return PrivateDirectory(std::move(templ));
}

PrivateDirectory::PrivateDirectory(PrivateDirectory&& other) noexcept
    : path_(std::move(other.path_)) {
  other.path_.clear();
}

PrivateDirectory::~PrivateDirectory() {
  if (!path_.empty()) remove_tree(path_);
}

}  // namespace pendula::platform
