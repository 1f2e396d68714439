#pragma once
// What the command line asks for. It is read before anything starts, so that `--help`,
// `--version` and a mistyped option are answered without a display, a data folder, the
// single-instance lock or any thread.

#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pendula::startup {

inline constexpr std::string_view kProgramName = "pendula-tracker";
inline constexpr int kUsageExitCode = 2;

struct CommandLine {
  enum class Action {
    run,      // start (or hand the links to the running copy)
    help,     // print the usage, exit 0
    version,  // print the version, exit 0
    refused,  // print `error`, exit 2
  };
  Action action = Action::run;
  // Lets a WebDriver session drive the window: the driver starts the program with it.
  bool automation = false;
  std::vector<std::string> links;  // the pendula: links, in order
  std::string error;               // one line, without the line break
};

// `args` excludes the program name. Read from left to right: the first of `--help`,
// `--version`, an unknown option or an argument that is not a pendula: link decides;
// after `--` every argument is taken as a link, even one that begins with "-".
CommandLine parse_command_line(std::span<const std::string_view> args);
CommandLine parse_command_line(int argc, const char* const* argv);

std::string usage_text();
std::string version_text();

// Answers help, version and refusals (stdout for the first two, stderr for the last) and
// returns the exit status; nullopt when the program should run.
std::optional<int> answer_command_line(const CommandLine& command_line, std::ostream& out,
                                       std::ostream& err);

}  // namespace pendula::startup
