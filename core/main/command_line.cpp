#include "core/main/command_line.hpp"

#include "core/main/app_links.hpp"
#include "pendula/settings.hpp"

namespace pendula::startup {
namespace {

// An argument is echoed back to the terminal that typed it; control bytes in it must not
// drive that terminal.
std::string printable(std::string_view text) {
  constexpr std::size_t kLongest = 80;
  std::string shown;
  for (char c : text.substr(0, kLongest)) {
    const auto byte = static_cast<unsigned char>(c);
    shown.push_back(byte < 0x20 || byte == 0x7f ? '?' : c);
  }
  if (text.size() > kLongest) shown += "...";
  return shown;
}

CommandLine answered(CommandLine::Action action, std::string error = {}) {
  CommandLine c;
  c.action = action;
  c.error = std::move(error);
  return c;
}

CommandLine refused(std::string error) {
  return answered(CommandLine::Action::refused, std::move(error));
}

}  // namespace

CommandLine parse_command_line(std::span<const std::string_view> args) {
  CommandLine c;
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (!options_ended && arg.starts_with("-")) {
      if (arg == "--") {
        options_ended = true;
      } else if (arg == "--help") {
        return answered(CommandLine::Action::help);
      } else if (arg == "--version") {
        return answered(CommandLine::Action::version);
      } else if (arg == "--automation") {
        c.automation = true;
      } else {
        return refused(std::string(kProgramName) + ": unknown option '" + printable(arg) +
                       "' (try --help)");
      }
    } else if (is_app_link(arg)) {
      c.links.emplace_back(arg);
    } else {
      // By position, not by text: a mistyped sign-in link would carry its token into
      // whatever log keeps this program's standard error.
      return refused(std::string(kProgramName) + ": argument " + std::to_string(i + 1) +
                     " is not a " + std::string(kAppScheme) + ": link (try --help)");
    }
  }
  return c;
}

CommandLine parse_command_line(int argc, const char* const* argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return parse_command_line(std::span<const std::string_view>(args));
}

std::string usage_text() {
  const std::string id(settings::application_identifier);
  std::string text;
  text += "Pendula Tracker: ";
  text += settings::description;
  text +=
      ".\nIt counts activity, samples the front window and takes screenshots while its timer "
      "runs.\n\n";
  text += "Usage: pendula-tracker [--help] [--version] [pendula:LINK...]\n\n";
  text += "Opens the tracker window and its tray item. When a copy is already running, hands it\n";
  text +=
      "the pendula: links (sign-in callbacks from the browser) and brings its window forward.\n\n";
  text += "Options:\n";
  text += "  --help        print this help and exit\n";
  text += "  --version     print the version and exit\n";
  text += "  --automation  let a WebDriver session drive the window (for automated tests)\n";
  text += "  --            end of options: every later argument is a pendula: link\n\n";
  text += "Data (sign-in, offline queue, instance lock) is kept in $XDG_DATA_HOME/" + id + ",\n";
  text += "by default ~/.local/share/" + id + ".\n";
  return text;
}

std::string version_text() {
  return std::string(kProgramName) + " " + std::string(settings::version) + "\n";
}

std::optional<int> answer_command_line(const CommandLine& command_line, std::ostream& out,
                                       std::ostream& err) {
  switch (command_line.action) {
    case CommandLine::Action::run:
      return std::nullopt;
    case CommandLine::Action::help:
      out << usage_text() << std::flush;
      return out ? 0 : 1;
    case CommandLine::Action::version:
      out << version_text() << std::flush;
      return out ? 0 : 1;
    case CommandLine::Action::refused:
      err << command_line.error << "\n" << std::flush;
      return kUsageExitCode;
  }
  return kUsageExitCode;
}

}  // namespace pendula::startup
