// The settings library, linked as the program links it: its variables are set before main()
// runs, and they are the engine's alone, not passed on to the programs the tracker starts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "pendula/platform/engine_environment.hpp"
#include "pendula/platform/process.hpp"

namespace {

bool in_child_environment(const std::string& entry) {
  for (char* e : pendula::platform::child_environment())
    if (e && entry == e) return true;
  return false;
}

#ifndef ENGINE_SETTING_GIVEN
TEST(EngineSettings, AreMadeBeforeMainAndNotPassedOn) {
  ASSERT_STREQ(std::getenv("Malloc"), "1");
  ASSERT_STREQ(std::getenv("JSC_useJIT"), "0");
  ASSERT_STREQ(std::getenv("JSC_numberOfGCMarkers"), "1");
  ASSERT_STREQ(std::getenv("MALLOC_MMAP_THRESHOLD_"), "131072");
  ASSERT_STREQ(std::getenv("MALLOC_ARENA_MAX"), "2");
  for (const char* entry : {"Malloc=1", "JSC_useJIT=0", "JSC_numberOfGCMarkers=1",
                            "MALLOC_MMAP_THRESHOLD_=131072", "MALLOC_ARENA_MAX=2"})
    EXPECT_FALSE(in_child_environment(entry)) << entry;
  auto ran = pendula::platform::process_runner().run({"sh", "-c", "env"});
  ASSERT_TRUE(ran) << ran.error();
  for (const char* name : {"\nMalloc=", "\nJSC_useJIT=", "\nJSC_numberOfGCMarkers=",
                           "\nMALLOC_MMAP_THRESHOLD_=", "\nMALLOC_ARENA_MAX="})
    EXPECT_EQ(("\n" + ran->standard_output).find(name), std::string::npos) << ran->standard_output;
}

#else
// Built a second time and run with Malloc=0 in its environment.
TEST(EngineSettings, GivenByWhoeverStartsTheProgramArePassedOn) {
  ASSERT_STREQ(std::getenv("Malloc"), "0");
  EXPECT_TRUE(in_child_environment("Malloc=0"));
  EXPECT_FALSE(in_child_environment("JSC_useJIT=0"));
}
#endif

}  // namespace
