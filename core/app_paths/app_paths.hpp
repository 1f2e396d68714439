#pragma once
// Where the program keeps its per-user files, its working directory, and the
// single-instance lock.

#include <filesystem>
#include <iostream>
#include <string>

namespace pendula::app_paths {

inline constexpr const char* kLockFileName = "instance.lock";

// $XDG_DATA_HOME/<identifier> (an absolute XDG_DATA_HOME only), else
// $HOME/.local/share/<identifier>, with the temporary directory standing in for
// HOME when it is unset. Creates the directory (0777 before the umask) and ignores
// every error; it does not check that the directory exists afterwards.
std::filesystem::path app_support_dir();

// Changes to app_support_dir(), else to HOME; never fails.
void bootstrap_working_directory();

std::filesystem::path instance_lock_path();

// An open descriptor of the lock file, closed on destruction.
class InstanceLock {
 public:
  enum class Outcome {
    locked,            // this process holds the lock
    another_instance,  // another process holds it
    no_lock_file,      // the file could not be opened or created: running unprotected
    not_locked,        // the lock request failed otherwise: counted as the only instance
  };

  InstanceLock(Outcome outcome, int fd) : outcome_(outcome), fd_(fd) {}
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  Outcome outcome() const { return outcome_; }
  bool only_instance() const { return outcome_ != Outcome::another_instance; }
  int fd() const { return fd_; }

 private:
  Outcome outcome_;
  int fd_ = -1;
};

// Opens (read-only when it exists, else creates empty, 0666 before the umask) and
// locks the file exclusively without blocking. Writes the "could not create" and
// "already running" lines to `diagnostics`.
InstanceLock acquire_instance_lock(const std::filesystem::path& path,
                                   std::ostream& diagnostics = std::cerr);

}  // namespace pendula::app_paths
