#include "pendula/platform/process.hpp"

#include "pendula/platform/engine_environment.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace pendula::platform {

Result<void> spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> storage;
  storage.reserve(args.size() + 1);
  storage.push_back(program);
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(storage.size() + 1);
  for (auto& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);

  auto env = child_environment();
  pid_t pid = 0;
  // glibc's posix_spawnp reports a failed exec (missing program, no permission) as
  // its return value, so the caller learns about it here.
  int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), env.data());
  if (rc != 0) return make_error(std::system_category().message(rc));

  // The child is ours until someone waits for it; a small detached waiter keeps it
  // from lingering as a zombie without making the caller wait.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace pendula::platform
