#pragma once
// Helper programs: started without waiting for them (the link opener), or run to their
// end with their output collected (the capture tool, the X window tools). Runs go through
// one ProcessRunner, which can end every one of them at once when the program quits.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pendula/shell/result.hpp"

namespace pendula::platform {

// Starts `program`, looked up on the executable search path, with `args` after the
// program name; standard input, output and error are the caller's. Returns at once:
// the exit status is never read, and the child is reaped in the background so it
// leaves no zombie. On a failed launch the error is the system's text for it
// (e.g. "No such file or directory"). Such a child is not a run: quitting leaves it be.
Result<void> spawn_detached(const std::string& program, const std::vector<std::string>& args);

// How a finished run ended, with what it wrote.
struct ProcessOutcome {
  bool exited = false;       // ended by exit(); false: by a signal, or its status is unknown
  int exit_code = 0;
  int signal = 0;            // the signal that ended it, when one did
  bool timed_out = false;    // we ended it after its time limit
  bool cancelled = false;    // we ended it because the program is quitting
  bool status_lost = false;  // reaped by someone else (SIGCHLD ignored): no status to read
  std::string standard_output;
  std::string standard_error;

  bool success() const { return exited && exit_code == 0 && !timed_out && !cancelled; }
  // e.g. `exit status: 3, stdout: "", stderr: "no display"`.
  std::string describe() const;
};

struct RunOptions {
  // A run still going after this is ended (SIGTERM, then SIGKILL after kill_grace).
  std::chrono::milliseconds time_limit{5000};
  // Bytes kept of each output. The rest is read and dropped, so a chatty tool never
  // blocks writing and can finish.
  std::size_t output_limit = std::size_t{1} << 20;
  std::size_t error_limit = std::size_t{64} << 10;
  // False: standard error goes to /dev/null.
  bool collect_error = true;
  // Between SIGTERM and SIGKILL when a run is ended for its time limit.
  std::chrono::milliseconds kill_grace{200};
};

// Runs helper programs to their end. Each run:
//  - starts argv[0] (looked up on PATH) with argv, standard input from /dev/null, none of
//    the program's other descriptors, default signal dispositions and an empty signal
//    mask, in a process group of its own;
//  - collects standard output (and error) up to the limits;
//  - ends when the program has exited; whatever it started that is still running then
//    (its process group) is killed, so nothing of a run outlives it;
//  - is reaped by the call that started it, which is the only place its pid is waited for.
// Safe to use from any number of threads.
class ProcessRunner {
 public:
  ProcessRunner() = default;
  ProcessRunner(const ProcessRunner&) = delete;
  ProcessRunner& operator=(const ProcessRunner&) = delete;

  // Waits for the run and returns how it ended. Fails with the system's text when the
  // program cannot be started, and with kQuitting once end_all has been called.
  Result<ProcessOutcome> run(const std::vector<std::string>& argv, const RunOptions& options = {});

  // Ends every run in progress and refuses new ones from then on: SIGTERM to each run's
  // process group, SIGKILL to what is left after `grace`, then waits until every run has
  // been reaped by its own call (at most `grace` more). Such runs report `cancelled`.
  // Returns how many runs were still not reaped when it gave up (0 normally).
  std::size_t end_all(std::chrono::milliseconds grace = std::chrono::milliseconds(200));

  std::size_t runs_in_progress() const;
  bool ended() const;

  static constexpr const char* kQuitting = "the program is quitting";

 private:
  struct Entry {
    bool cancelled = false;  // end_all asked for it
    bool exited = false;     // exited, not yet reaped: nobody signals its group any more
  };

  mutable std::mutex mutex_;
  std::condition_variable reaped_;
  bool ended_ = false;
  std::map<int, Entry> runs_;  // pid (= its process group) -> entry, until it is reaped
};

// The program's one runner: the capture tool and the window tools run through it, and the
// shell ends its runs when the program quits.
ProcessRunner& process_runner();

}  // namespace pendula::platform
