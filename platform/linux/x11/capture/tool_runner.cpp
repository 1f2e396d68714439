// The capture tool's run (through the program's one process runner) and the private
// directory its file goes to.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pendula/platform/screen_grab.hpp"

namespace pendula::platform {
namespace {

std::string system_error(int err) {
  return std::strerror(err);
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

Result<ProcessOutcome> run_and_collect(const std::vector<std::string>& argv,
                                       std::chrono::milliseconds limit) {
  RunOptions options;
  options.time_limit = limit;
  // Enough to explain a failure; a chatty tool cannot grow these without bound.
  options.output_limit = 64 * 1024;
  options.error_limit = 64 * 1024;
  return process_runner().run(argv, options);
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
