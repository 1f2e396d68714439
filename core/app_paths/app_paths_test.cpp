#include "core/app_paths/app_paths.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/app_paths/scoped_env.hpp"
#include "pendula/settings.hpp"

namespace pendula::app_paths {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

const std::string kId(settings::application_identifier);

TEST(AppSupportDir, FollowsXdgThenHomeThenTemp) {
  ScopedEnv env;
  const fs::path root = env.root();
  struct Case {
    std::optional<std::string> xdg;
    bool home_set;
    fs::path expected;
  };
  const Case cases[] = {
      {std::nullopt, true, root / "home/.local/share" / kId},
      {(root / "data").string(), true, root / "data" / kId},
      {"", true, root / "home/.local/share" / kId},               // empty: not set
      {"relative/data", true, root / "home/.local/share" / kId},  // relative: ignored
      {(root / "data").string(), false, root / "data" / kId},
      {std::nullopt, false, root / "tmp/.local/share" / kId},  // no HOME: temp dir
  };
  for (const auto& c : cases) {
    if (c.xdg) {
      ScopedEnv::set("XDG_DATA_HOME", *c.xdg);
    } else {
      ScopedEnv::unset("XDG_DATA_HOME");
    }
    if (c.home_set) {
      ScopedEnv::set("HOME", (root / "home").string());
    } else {
      ScopedEnv::unset("HOME");
    }
    fs::path dir = app_support_dir();
    EXPECT_EQ(dir, c.expected) << c.xdg.value_or("<unset>") << " home=" << c.home_set;
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
    EXPECT_EQ(instance_lock_path(), c.expected / "instance.lock");
  }
}

TEST(AppSupportDir, IgnoresCreationErrors) {
  ScopedEnv env;
  std::ofstream(env.root() / "a-file").put('x');
  ScopedEnv::set("XDG_DATA_HOME", (env.root() / "a-file").string());
  fs::path dir = app_support_dir();  // cannot be created below a regular file
  EXPECT_EQ(dir, env.root() / "a-file" / kId);
  EXPECT_FALSE(fs::exists(dir));
}

TEST(BootstrapWorkingDirectory, MovesThereOrFallsBackToHome) {
  ScopedEnv env;
  bootstrap_working_directory();
  EXPECT_EQ(fs::current_path(), env.root() / "home/.local/share" / kId);

  std::ofstream(env.root() / "a-file").put('x');
  ScopedEnv::set("XDG_DATA_HOME", (env.root() / "a-file").string());
  bootstrap_working_directory();
  EXPECT_EQ(fs::current_path(), env.root() / "home");

  // Neither works: the working directory stays where it was.
  fs::create_directories(env.root() / "elsewhere");
  fs::current_path(env.root() / "elsewhere");
  ScopedEnv::set("HOME", (env.root() / "missing-home").string());
  bootstrap_working_directory();
  EXPECT_EQ(fs::current_path(), env.root() / "elsewhere");
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(InstanceLock, OneHolderAtATime) {
  ScopedEnv env;
  fs::path path = instance_lock_path();
  std::ostringstream first_log;
  {
    auto first = acquire_instance_lock(path, first_log);
    EXPECT_EQ(first.outcome(), InstanceLock::Outcome::locked);
    EXPECT_TRUE(first.only_instance());
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(fs::file_size(path), 0u);

    // A second open of the file (as a second process would make) is refused.
    std::ostringstream second_log;
    auto second = acquire_instance_lock(path, second_log);
    EXPECT_EQ(second.outcome(), InstanceLock::Outcome::another_instance);
    EXPECT_FALSE(second.only_instance());
    EXPECT_EQ(second_log.str(),
              "[Pendula] Tracker is already running. Bringing the existing window forward.\n");
  }
  EXPECT_EQ(first_log.str(), "");
  // Released with the descriptor: the next start gets it.
  auto again = acquire_instance_lock(path);
  EXPECT_EQ(again.outcome(), InstanceLock::Outcome::locked);
}

TEST(InstanceLock, ALeftoverFileIsOpenedReadOnlyAndKept) {
  ScopedEnv env;
  fs::path path = instance_lock_path();
  std::ofstream(path) << "left by a crash";
  auto lock = acquire_instance_lock(path);
  EXPECT_EQ(lock.outcome(), InstanceLock::Outcome::locked);
  EXPECT_EQ(read_all(path), "left by a crash");
  EXPECT_EQ(::fcntl(lock.fd(), F_GETFL) & O_ACCMODE, O_RDONLY);
  EXPECT_TRUE(::fcntl(lock.fd(), F_GETFD) & FD_CLOEXEC);
}

TEST(InstanceLock, AnUnusableLocationMeansRunningWithoutIt) {
  ScopedEnv env;
  std::ostringstream log;
  auto lock = acquire_instance_lock(env.root() / "missing-dir" / "instance.lock", log);
  EXPECT_EQ(lock.outcome(), InstanceLock::Outcome::no_lock_file);
  EXPECT_TRUE(lock.only_instance());
  EXPECT_EQ(log.str(),
            "[Pendula] Could not create instance lock (file open or create error). Continuing "
            "without it.\n");
}

}  // namespace
}  // namespace pendula::app_paths
