#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "pendula/platform/process.hpp"

namespace pendula::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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

// Polls until `done` holds; the bound only keeps a broken build from hanging.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = 10s) {
  const auto give_up = Clock::now() + limit;
  while (Clock::now() < give_up) {
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return done();
}

std::vector<pid_t> pids_in(const fs::path& file) {
  std::istringstream words(read_file(file));
  std::vector<pid_t> pids;
  for (pid_t p; words >> p;) pids.push_back(p);
  return pids;
}

struct RunnerTest : ::testing::Test {
  ProcessRunner runner;  // a runner of the test's own: ending it ends nothing else
  fs::path dir;
  void SetUp() override {
    char pattern[] = "/tmp/pendula-runner-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    runner.end_all(100ms);
    fs::remove_all(dir);
  }

  // Starts a run on another thread; the future holds its outcome.
  std::future<Result<ProcessOutcome>> start(std::vector<std::string> argv, RunOptions options = {}) {
    return std::async(std::launch::async, [this, argv = std::move(argv), options] {
      return runner.run(argv, options);
    });
  }
  // Waits until a run's script has written its pids (its own, then its children's).
  std::vector<pid_t> wait_for_pids(const fs::path& file, std::size_t count) {
    EXPECT_TRUE(eventually([&] { return pids_in(file).size() >= count; })) << file;
    return pids_in(file);
  }
};

TEST_F(RunnerTest, CollectsBothOutputsAndTheExitStatus) {
  auto out = runner.run({"sh", "-c", "printf 'out\\n'; printf err >&2; exit 3"});
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_TRUE(out->exited);
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_FALSE(out->success());
  EXPECT_EQ(out->standard_output, "out\n");
  EXPECT_EQ(out->standard_error, "err");
  EXPECT_EQ(out->describe(), R"(exit status: 3, stdout: "out\n", stderr: "err")");
  EXPECT_EQ(runner.runs_in_progress(), 0u);
}

TEST_F(RunnerTest, PassesArgumentsUnchangedWithEmptyInputAndNoOtherDescriptors) {
  auto out = runner.run({"sh", "-c", "printf '%s|' \"$@\"; cat; ls /proc/self/fd | wc -l", "sh",
                         "a b", "$(id)", "-x"});
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_TRUE(out->success()) << out->describe();
  // 0, 1, 2 and the descriptor ls opens to list them: nothing of ours leaked in.
  EXPECT_EQ(out->standard_output, "a b|$(id)|-x|4\n");
}

TEST_F(RunnerTest, StandardErrorCanBeLeftOut) {
  RunOptions options;
  options.collect_error = false;
  auto out = runner.run({"sh", "-c", "echo oops >&2; echo fine"}, options);
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->success());
  EXPECT_EQ(out->standard_output, "fine\n");
  EXPECT_EQ(out->standard_error, "");
}

TEST_F(RunnerTest, KeepsOutputUpToItsLimitAndLetsTheToolFinish) {
  RunOptions options;
  options.output_limit = 1 << 20;
  options.error_limit = 10;
  auto out = runner.run({"sh", "-c", "head -c 3000000 /dev/zero; head -c 100000 /dev/zero >&2"},
                        options);
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->success()) << "the tool must be able to finish writing";
  EXPECT_EQ(out->standard_output.size(), std::size_t{1} << 20);
  EXPECT_EQ(out->standard_error.size(), 10u);
}

TEST_F(RunnerTest, ReportsTheSystemTextWhenTheProgramCannotStart) {
  struct Case {
    std::vector<std::string> argv;
    const char* error;
  };
  const Case cases[] = {
      {{"pendula-no-such-program-here"}, "No such file or directory"},
      {{"/nonexistent/dir/scrot", "-z"}, "No such file or directory"},
      {{"/etc"}, "Permission denied"},
      {{""}, "No such file or directory"},
      {{}, "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto out = runner.run(c.argv);
    ASSERT_FALSE(out.ok()) << (c.argv.empty() ? "(none)" : c.argv[0]);
    EXPECT_EQ(out.error(), c.error);
  }
  EXPECT_EQ(runner.runs_in_progress(), 0u);
}

TEST_F(RunnerTest, ReportsTheSignalThatEndedTheTool) {
  auto out = runner.run({"sh", "-c", "printf x; kill -9 $$"});
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE(out->exited);
  EXPECT_EQ(out->signal, SIGKILL);
  EXPECT_FALSE(out->success());
  EXPECT_EQ(out->standard_output, "x");
  EXPECT_EQ(out->describe().rfind("signal: 9 (", 0), 0u) << out->describe();
}

TEST_F(RunnerTest, ReapsEveryRunItStarted) {
  const fs::path pids = dir / "pids";
  auto out = runner.run({"sh", "-c", "echo $$ > \"$0\"", pids.string()});
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->success());
  const auto child = pids_in(pids);
  ASSERT_EQ(child.size(), 1u);
  // Reaped before run returned: not even a zombie is left.
  EXPECT_EQ(process_state(child[0]), 0) << "left in state " << process_state(child[0]);
}

TEST_F(RunnerTest, WhatTheToolLeftRunningEndsWithIt) {
  const fs::path pids = dir / "pids";
  // The background sleep keeps the output pipe open; it must neither hold up the run nor
  // outlive it.
  const auto started = Clock::now();
  auto out = runner.run({"sh", "-c", "sleep 30 & echo $! > \"$0\"; echo done", pids.string()});
  ASSERT_TRUE(out.ok());
  EXPECT_LT(Clock::now() - started, 2s);
  EXPECT_TRUE(out->success()) << out->describe();
  EXPECT_EQ(out->standard_output, "done\n");
  const auto left = pids_in(pids);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(eventually([&] { return process_state(left[0]) == 0 || process_state(left[0]) == 'Z'; }))
      << "the background child is still running";
}

TEST_F(RunnerTest, ARunPastItsTimeLimitIsEndedWithItsOutputSoFar) {
  RunOptions options;
  options.time_limit = 200ms;
  const auto started = Clock::now();
  auto out = runner.run({"sh", "-c", "printf partial; exec sleep 30"}, options);
  ASSERT_TRUE(out.ok());
  EXPECT_LT(Clock::now() - started, 2s);
  EXPECT_TRUE(out->timed_out);
  EXPECT_FALSE(out->cancelled);
  EXPECT_FALSE(out->success());
  EXPECT_EQ(out->signal, SIGTERM);
  EXPECT_EQ(out->standard_output, "partial");
  EXPECT_EQ(out->describe().rfind("killed after the time limit", 0), 0u);
}

TEST_F(RunnerTest, AToolThatIgnoresTermIsKilledAfterTheGrace) {
  RunOptions options;
  options.time_limit = 100ms;
  options.kill_grace = 100ms;
  const fs::path pids = dir / "pids";
  const auto started = Clock::now();
  auto out = runner.run(
      {"sh", "-c", "trap '' TERM; sleep 30 & echo $$ $! > \"$0\"; wait $!", pids.string()},
      options);
  ASSERT_TRUE(out.ok());
  EXPECT_LT(Clock::now() - started, 2s);
  EXPECT_TRUE(out->timed_out);
  EXPECT_EQ(out->signal, SIGKILL);
  for (pid_t p : pids_in(pids))
    EXPECT_TRUE(eventually([&] { return process_state(p) == 0 || process_state(p) == 'Z'; })) << p;
}

TEST_F(RunnerTest, TheCallersBlockedSignalsDoNotReachTheTool) {
  // A thread of ours that blocks SIGTERM: the tool must still be endable by it.
  sigset_t term, previous;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &previous), 0);
  RunOptions options;
  options.time_limit = 100ms;
  options.kill_grace = 20s;
  const auto started = Clock::now();
  auto out = runner.run({"sleep", "30"}, options);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_TRUE(out.ok());
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_EQ(out->signal, SIGTERM);
}

TEST_F(RunnerTest, EndAllEndsARunningToolAndItsChildrenPromptly) {
  const fs::path pids = dir / "pids";
  auto run = start({"sh", "-c", "sleep 30 & echo $$ $! > \"$0\"; wait $!", pids.string()});
  const auto tool = wait_for_pids(pids, 2);
  ASSERT_EQ(runner.runs_in_progress(), 1u);

  const auto asked = Clock::now();
  EXPECT_EQ(runner.end_all(300ms), 0u);
  EXPECT_LT(Clock::now() - asked, 300ms) << "SIGTERM was enough: no need to wait for the grace";
  auto out = run.get();
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->cancelled);
  EXPECT_FALSE(out->timed_out);
  EXPECT_FALSE(out->success());
  EXPECT_EQ(out->signal, SIGTERM);
  EXPECT_EQ(out->describe().rfind("ended because the program is quitting", 0), 0u);
  EXPECT_EQ(process_state(tool[0]), 0) << "the tool was not reaped";
  EXPECT_TRUE(eventually([&] { return process_state(tool[1]) == 0 || process_state(tool[1]) == 'Z'; }));
}

TEST_F(RunnerTest, EndAllKillsAToolThatIgnoresTermAfterTheGraceAndReapsIt) {
  const fs::path pids = dir / "pids";
  auto run = start({"sh", "-c", "trap '' TERM; sleep 30 & echo $$ $! > \"$0\"; wait $!",
                    pids.string()});
  const auto tool = wait_for_pids(pids, 2);

  const auto asked = Clock::now();
  EXPECT_EQ(runner.end_all(150ms), 0u);
  const auto took = Clock::now() - asked;
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 1s);
  // Reaped by the time end_all returned, and the run says why it ended.
  EXPECT_EQ(process_state(tool[0]), 0);
  EXPECT_EQ(runner.runs_in_progress(), 0u);
  auto out = run.get();
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->cancelled);
  EXPECT_EQ(out->signal, SIGKILL);
  EXPECT_TRUE(eventually([&] { return process_state(tool[1]) == 0 || process_state(tool[1]) == 'Z'; }));
}

TEST_F(RunnerTest, EndAllEndsEveryRunAtOnce) {
  std::vector<std::future<Result<ProcessOutcome>>> runs;
  for (int i = 0; i < 6; ++i) runs.push_back(start({"sleep", "30"}));
  ASSERT_TRUE(eventually([&] { return runner.runs_in_progress() == 6; }));
  const auto asked = Clock::now();
  EXPECT_EQ(runner.end_all(500ms), 0u);
  EXPECT_LT(Clock::now() - asked, 500ms);
  for (auto& run : runs) {
    auto out = run.get();
    ASSERT_TRUE(out.ok());
    EXPECT_TRUE(out->cancelled);
  }
}

TEST_F(RunnerTest, AfterEndAllNothingNewStarts) {
  EXPECT_EQ(runner.end_all(10ms), 0u);
  EXPECT_TRUE(runner.ended());
  const fs::path marker = dir / "ran";
  auto out = runner.run({"touch", marker.string()});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), ProcessRunner::kQuitting);
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(RunnerTest, EndingOneRunnerLeavesTheProgramsRunnerAlone) {
  EXPECT_EQ(runner.end_all(10ms), 0u);
  EXPECT_FALSE(process_runner().ended());
  auto out = process_runner().run({"true"});
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->success());
}

TEST_F(RunnerTest, AStatusReapedElsewhereIsReportedAsLost) {
  // With SIGCHLD ignored the system reaps children itself; the output still stands.
  struct sigaction ignore {}, previous{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(sigaction(SIGCHLD, &ignore, &previous), 0);
  auto out = runner.run({"sh", "-c", "printf kept"});
  sigaction(SIGCHLD, &previous, nullptr);
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->status_lost);
  EXPECT_FALSE(out->success());
  EXPECT_EQ(out->standard_output, "kept");
  EXPECT_EQ(out->describe(), R"(exit status unknown, stdout: "kept", stderr: "")");
}

}  // namespace
}  // namespace pendula::platform
