#pragma once
// Test helper: a private home, data and temporary directory for the duration of a
// test, with the environment and working directory put back afterwards.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace pendula::app_paths::testing {

class ScopedEnv {
 public:
  ScopedEnv() : cwd_(std::filesystem::current_path()) {
    char pattern[] = "/tmp/pendula-env-XXXXXX";
    root_ = ::mkdtemp(pattern);
    for (const char* name : {"HOME", "XDG_DATA_HOME", "TMPDIR"}) {
      const char* value = std::getenv(name);
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
    std::filesystem::create_directories(root_ / "home");
    std::filesystem::create_directories(root_ / "tmp");
    set("HOME", (root_ / "home").string());
    unset("XDG_DATA_HOME");
    set("TMPDIR", (root_ / "tmp").string());
  }
  ~ScopedEnv() {
    std::filesystem::current_path(cwd_);
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::error_code ignored;
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(root_, ignored);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  static void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
  static void unset(const char* name) { ::unsetenv(name); }
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path cwd_;
  std::filesystem::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace pendula::app_paths::testing
