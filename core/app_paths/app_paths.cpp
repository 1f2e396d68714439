#include "core/app_paths/app_paths.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "pendula/settings.hpp"

namespace pendula::app_paths {

namespace fs = std::filesystem;

namespace {

const char* env(const char* name) {
  const char* value = std::getenv(name);
  return value;
}

fs::path temp_dir() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : dir;
}

}  // namespace

fs::path app_support_dir() {
  fs::path base;
  const char* xdg = env("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = env("HOME");
    base = (home != nullptr ? fs::path(home) : temp_dir()) / ".local" / "share";
  }
  fs::path dir = base / std::string(settings::application_identifier);
  std::error_code ignored;
  fs::create_directories(dir, ignored);
  return dir;
}

void bootstrap_working_directory() {
  if (::chdir(app_support_dir().c_str()) == 0) return;
  if (const char* home = env("HOME")) (void)::chdir(home);
}

fs::path instance_lock_path() {
  return app_support_dir() / kLockFileName;
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : outcome_(other.outcome_), fd_(other.fd_) {
  other.fd_ = -1;
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    outcome_ = other.outcome_;
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

InstanceLock acquire_instance_lock(const fs::path& path, std::ostream& diagnostics) {
  // Close-on-exec: a program we start (the browser through xdg-open) must not inherit
  // the descriptor, or it would keep the lock after this process has ended.
  std::error_code ec;
  int fd = fs::exists(path, ec)
               ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC)
               : ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    diagnostics << "[Pendula] Could not create instance lock (file open or create error). "
                   "Continuing without it.\n";
    diagnostics.flush();
    return InstanceLock(InstanceLock::Outcome::no_lock_file, -1);
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return InstanceLock(InstanceLock::Outcome::locked, fd);
  if (errno == EWOULDBLOCK) {
    diagnostics << "[Pendula] Tracker is already running. Bringing the existing window forward.\n";
    diagnostics.flush();
    return InstanceLock(InstanceLock::Outcome::another_instance, fd);
  }
  return InstanceLock(InstanceLock::Outcome::not_locked, fd);
}

}  // namespace pendula::app_paths
