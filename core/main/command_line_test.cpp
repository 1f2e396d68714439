#include "core/main/command_line.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "pendula/settings.hpp"

namespace pendula::startup {
namespace {

using Action = CommandLine::Action;

struct Case {
  std::vector<std::string_view> args;
  Action action;
  std::vector<std::string> links;
  bool automation;
  std::string error;
};

TEST(CommandLine, ReadsOptionsAndLinksFromLeftToRight) {
  const std::string cb = "pendula://auth/callback#access_token=abc";
  const Case cases[] = {
      {{}, Action::run, {}, false, ""},
      {{cb}, Action::run, {cb}, false, ""},
      {{cb, "PENDULA://x", " pendula:y"},
       Action::run,
       {cb, "PENDULA://x", " pendula:y"},
       false,
       ""},
      {{"--automation"}, Action::run, {}, true, ""},
      {{cb, "--automation"}, Action::run, {cb}, true, ""},
      {{"--help"}, Action::help, {}, false, ""},
      {{"--version"}, Action::version, {}, false, ""},
      {{cb, "--version", "--help"}, Action::version, {}, false, ""},
      {{"--help", "--bogus"}, Action::help, {}, false, ""},
      {{"--bogus", "--help"},
       Action::refused,
       {},
       false,
       "pendula-tracker: unknown option '--bogus' (try --help)"},
      {{"-h"}, Action::refused, {}, false, "pendula-tracker: unknown option '-h' (try --help)"},
      {{"-"}, Action::refused, {}, false, "pendula-tracker: unknown option '-' (try --help)"},
      {{"--help=1"},
       Action::refused,
       {},
       false,
       "pendula-tracker: unknown option '--help=1' (try --help)"},
      // GTK's own options are not taken: the shell starts GTK without the command line.
      {{"--display=:1"},
       Action::refused,
       {},
       false,
       "pendula-tracker: unknown option '--display=:1' (try --help)"},
      {{"--gtk-debug", "all"},
       Action::refused,
       {},
       false,
       "pendula-tracker: unknown option '--gtk-debug' (try --help)"},
      {{"--x\x1b[2J\n"},
       Action::refused,
       {},
       false,
       "pendula-tracker: unknown option '--x?[2J?' (try --help)"},
      // Not a link: refused by position, the text stays out of the message.
      {{cb, "build/ci"},
       Action::refused,
       {},
       false,
       "pendula-tracker: argument 2 is not a pendula: link (try --help)"},
      {{"https://example.com/auth/callback#access_token=secret"},
       Action::refused,
       {},
       false,
       "pendula-tracker: argument 1 is not a pendula: link (try --help)"},
      {{"pendula-evil://auth/callback"},
       Action::refused,
       {},
       false,
       "pendula-tracker: argument 1 is not a pendula: link (try --help)"},
      {{""},
       Action::refused,
       {},
       false,
       "pendula-tracker: argument 1 is not a pendula: link (try --help)"},
      // After "--" nothing is an option; an option's text is then simply not a link.
      {{"--", cb}, Action::run, {cb}, false, ""},
      {{"--automation", "--", cb, "pendula:z"}, Action::run, {cb, "pendula:z"}, true, ""},
      {{"--", "--help"},
       Action::refused,
       {},
       false,
       "pendula-tracker: argument 2 is not a pendula: link (try --help)"},
      {{"--", "--"},
       Action::refused,
       {},
       false,
       "pendula-tracker: argument 2 is not a pendula: link (try --help)"},
  };
  // A long option is cut in the message, not the terminal's scroll-back.
  const std::string long_option = "--" + std::string(100, 'x');
  const CommandLine cut = parse_command_line(
      std::span<const std::string_view>(std::vector<std::string_view>{long_option}));
  EXPECT_EQ(cut.error,
            "pendula-tracker: unknown option '--" + std::string(78, 'x') + "...' (try --help)");
  for (const auto& c : cases) {
    std::string shown;
    for (auto a : c.args) shown += "[" + std::string(a) + "]";
    const CommandLine got = parse_command_line(std::span<const std::string_view>(c.args));
    EXPECT_EQ(got.action, c.action) << shown;
    EXPECT_EQ(got.error, c.error) << shown;
    if (c.action == Action::run) {
      EXPECT_EQ(got.links, c.links) << shown;
      EXPECT_EQ(got.automation, c.automation) << shown;
    }
  }
}

TEST(CommandLine, ReadsArgvAfterTheProgramName) {
  const char* argv[] = {"--help", "pendula://a", "--automation", nullptr};
  const CommandLine got = parse_command_line(3, argv);
  EXPECT_EQ(got.action, Action::run);
  EXPECT_EQ(got.links, std::vector<std::string>{"pendula://a"});
  EXPECT_TRUE(got.automation);
}

TEST(CommandLine, AnswersHelpAndVersionOnStdoutAndRefusalsOnStderr) {
  struct Answer {
    std::vector<std::string_view> args;
    std::optional<int> status;
    std::string out;
    std::string err;
  };
  const Answer answers[] = {
      {{"--version"}, 0, "pendula-tracker " + std::string(settings::version) + "\n", ""},
      {{"--help"}, 0, usage_text(), ""},
      {{"--nope"}, 2, "", "pendula-tracker: unknown option '--nope' (try --help)\n"},
      {{"pendula://auth/callback"}, std::nullopt, "", ""},
  };
  for (const auto& a : answers) {
    std::ostringstream out, err;
    const auto status = answer_command_line(
        parse_command_line(std::span<const std::string_view>(a.args)), out, err);
    EXPECT_EQ(status, a.status) << a.args[0];
    EXPECT_EQ(out.str(), a.out) << a.args[0];
    EXPECT_EQ(err.str(), a.err) << a.args[0];
  }
}

TEST(CommandLine, AStdoutThatCannotBeWrittenIsAFailure) {
  std::ostringstream out, err;
  out.setstate(std::ios::badbit);
  const std::vector<std::string_view> args{"--version"};
  EXPECT_EQ(
      answer_command_line(parse_command_line(std::span<const std::string_view>(args)), out, err),
      1);
}

TEST(CommandLine, UsageSaysWhatTheProgramIsHowToCallItAndWhereItKeepsData) {
  const std::string text = usage_text();
  EXPECT_NE(text.find(std::string(settings::description)), std::string::npos) << text;
  EXPECT_NE(text.find("\nUsage: pendula-tracker [--help] [--version] [pendula:LINK...]\n"),
            std::string::npos)
      << text;
  for (const char* option : {"\n  --help ", "\n  --version ", "\n  --automation ", "\n  -- "}) {
    EXPECT_NE(text.find(option), std::string::npos) << option;
  }
  const std::string id(settings::application_identifier);
  EXPECT_NE(text.find("$XDG_DATA_HOME/" + id), std::string::npos) << text;
  EXPECT_NE(text.find("~/.local/share/" + id), std::string::npos) << text;
}

}  // namespace
}  // namespace pendula::startup
