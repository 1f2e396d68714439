#include "pendula/platform/process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace pendula::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls until `done` holds; the bound only keeps a broken build from hanging.
template <class Pred>
bool eventually(Pred done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The process state letter from /proc ('Z' for a zombie), or 0 when it is gone.
char process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return 0;
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

struct ProcessTest : ::testing::Test {
  fs::path dir;
  void SetUp() override {
    char pattern[] = "/tmp/pendula-process-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }
};

TEST_F(ProcessTest, RunsTheProgramWithItsArgumentsAndLeavesNoZombie) {
  fs::path out = dir / "out";
  fs::path pid_file = dir / "pid";
  // The child records its pid and its arguments exactly as received.
  auto result = spawn_detached(
      "sh", {"-c", "printf '%s|' \"$@\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"; echo $$ > \"$1\"",
             out.string(), pid_file.string(), "a b", "-x", "HTTPS://Pendula.app/ "});
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_TRUE(eventually([&] { return !read_file(pid_file).empty() && fs::exists(out); }));
  EXPECT_EQ(read_file(out), pid_file.string() + "|a b|-x|HTTPS://Pendula.app/ |");

  pid_t child = std::stoi(read_file(pid_file));
  EXPECT_TRUE(eventually([&] { return process_state(child) == 0; }))
      << "child left in state " << process_state(child);
}

TEST_F(ProcessTest, ReturnsWithoutWaitingForTheChild) {
  fs::path release = dir / "release";
  fs::path done = dir / "done";
  // The child waits for a file that only appears after spawn_detached has returned.
  auto result =
      spawn_detached("sh", {"-c", "while [ ! -e \"$0\" ]; do sleep 0.01; done; touch \"$1\"",
                            release.string(), done.string()});
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_FALSE(fs::exists(done));
  std::ofstream(release).put('x');
  EXPECT_TRUE(eventually([&] { return fs::exists(done); }));
}

TEST(SpawnDetached, ReportsTheSystemTextForAFailedLaunch) {
  struct Case {
    const char* program;
    const char* error;
  };
  const Case cases[] = {
      {"pendula-no-such-program-here", "No such file or directory"},
      {"/nonexistent/dir/xdg-open", "No such file or directory"},
      {"/etc", "Permission denied"},
  };
  for (const auto& c : cases) {
    auto result = spawn_detached(c.program, {"https://pendula.app/"});
    ASSERT_FALSE(result.ok()) << c.program;
    EXPECT_EQ(result.error(), c.error) << c.program;
  }
}

}  // namespace
}  // namespace pendula::platform
