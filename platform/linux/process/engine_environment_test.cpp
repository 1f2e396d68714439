#include "pendula/platform/engine_environment.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "pendula/platform/process.hpp"

namespace pendula::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool in_child_environment(const std::string& entry) {
  for (char* e : child_environment())
    if (e && entry == e) return true;
  return false;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One test: the variables are the process's own and stay set for the other cases.
TEST(EngineEnvironment, TheProgramSeesItsSettingsAndWhatItStartsDoesNot) {
  setenv("PENDULA_TEST_KEPT", "from-outside", 1);
  set_engine_variable("PENDULA_TEST_KEPT", "ours");
  set_engine_variable("PENDULA_TEST_OURS", "1");

  // This process (and so the engine's processes, which inherit it) has both.
  EXPECT_STREQ(std::getenv("PENDULA_TEST_KEPT"), "from-outside");
  EXPECT_STREQ(std::getenv("PENDULA_TEST_OURS"), "1");

  // A value the user gave is theirs to pass on; one the program made up is not.
  EXPECT_TRUE(in_child_environment("PENDULA_TEST_KEPT=from-outside"));
  EXPECT_FALSE(in_child_environment("PENDULA_TEST_OURS=1"));
  const char* path = std::getenv("PATH");
  ASSERT_NE(path, nullptr);
  EXPECT_TRUE(in_child_environment(std::string("PATH=") + path));
  EXPECT_EQ(child_environment().back(), nullptr);

  // Both ways of starting a program pass the same environment.
  auto ran = process_runner().run({"sh", "-c", "env"});
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_NE(ran->standard_output.find("PENDULA_TEST_KEPT=from-outside\n"), std::string::npos);
  EXPECT_EQ(ran->standard_output.find("PENDULA_TEST_OURS="), std::string::npos)
      << ran->standard_output;

  char pattern[] = "/tmp/pendula-engine-env-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  const fs::path done = dir / "env";
  ASSERT_TRUE(spawn_detached("sh", {"-c", "env > \"$0.part\" && mv \"$0.part\" \"$0\"",
                                    done.string()}));
  for (int i = 0; i < 2000 && !fs::exists(done); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(fs::exists(done)) << "the detached program never wrote its environment";
  const std::string seen = read_file(done);
  EXPECT_NE(seen.find("PENDULA_TEST_KEPT=from-outside\n"), std::string::npos);
  EXPECT_EQ(seen.find("PENDULA_TEST_OURS="), std::string::npos) << seen;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace pendula::platform
