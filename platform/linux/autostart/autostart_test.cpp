#include "pendula/platform/autostart.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <system_error>
#include <vector>

#include "pendula/settings.hpp"

namespace pendula::platform {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string entry_file_name() {
  return std::string(settings::application_identifier) + ".desktop";
}

std::string this_program() {
  return fs::read_symlink("/proc/self/exe").string();
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

std::string system_text(int error_number) {
  return std::generic_category().message(error_number);
}

// Expands the only field code a literal path may contain (%%) the way a launcher
// does before it splits the command line; any other % code is a fault here.
std::optional<std::string> expand_field_codes(const std::string& exec) {
  std::string out;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    if (exec[i] != '%') {
      out += exec[i];
    } else if (i + 1 < exec.size() && exec[i + 1] == '%') {
      out += '%';
      ++i;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// The command line a desktop would run for an entry text: GLib's key-file reader
// for the string value, then its shell-word splitter for the arguments.
struct ParsedEntry {
  std::string error;
  std::vector<std::string> argv;
  GKeyFile* file = nullptr;
  ~ParsedEntry() {
    if (file) g_key_file_free(file);
  }
  std::string string(const char* key) const {
    GError* error = nullptr;
    gchar* value = g_key_file_get_string(file, "Desktop Entry", key, &error);
    if (!value) {
      std::string message = error ? error->message : "?";
      if (error) g_error_free(error);
      return "<missing " + std::string(key) + ": " + message + ">";
    }
    std::string out(value);
    g_free(value);
    return out;
  }
};

void parse_entry(const std::string& text, ParsedEntry& parsed) {
  parsed.file = g_key_file_new();
  GError* error = nullptr;
  if (!g_key_file_load_from_data(parsed.file, text.data(), text.size(), G_KEY_FILE_NONE, &error)) {
    parsed.error = error->message;
    g_error_free(error);
    return;
  }
  std::string exec = parsed.string("Exec");
  auto expanded = expand_field_codes(exec);
  if (!expanded) {
    parsed.error = "unexpected field code in " + exec;
    return;
  }
  gint argc = 0;
  gchar** argv = nullptr;
  if (!g_shell_parse_argv(expanded->c_str(), &argc, &argv, &error)) {
    parsed.error = error->message;
    g_error_free(error);
    return;
  }
  for (gint i = 0; i < argc; ++i) parsed.argv.emplace_back(argv[i]);
  g_strfreev(argv);
}

// desktop-file-validate's verdict on a file: empty when it finds nothing to report.
std::string validator_report(const fs::path& path) {
  std::string command = "desktop-file-validate '" + path.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "could not run desktop-file-validate";
  std::string out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  int status = ::pclose(pipe);
  if (status != 0 && out.empty())
    out = "desktop-file-validate exited with " + std::to_string(status);
  return out;
}

class Environment {
 public:
  explicit Environment(const char* name) : name_(name) {
    const char* value = std::getenv(name);
    if (value) saved_ = value;
  }
  ~Environment() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

struct AutostartTest : ::testing::Test {
  fs::path dir;
  Environment home{"HOME"};
  Environment config_home{"XDG_CONFIG_HOME"};

  void SetUp() override {
    char pattern[] = "/tmp/pendula-autostart-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    fs::create_directories(dir / "home");
    home.set((dir / "home").string());
    config_home.set((dir / "config").string());
  }
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ignored);
    for (auto& entry : fs::recursive_directory_iterator(dir, ignored)) {
      fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(dir);
  }
  fs::path autostart_dir() const { return dir / "config" / "autostart"; }
  fs::path entry() const { return autostart_dir() / entry_file_name(); }
  std::vector<std::string> names_in(const fs::path& folder) const {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    return names;
  }
};

TEST_F(AutostartTest, EntryPathFollowsTheConfigHome) {
  const std::string home_config = (dir / "home" / ".config" / "autostart" / entry_file_name());
  struct Case {
    std::optional<std::string> config_home;
    std::string expected;
  };
  const Case cases[] = {
      {(dir / "cfg").string(), (dir / "cfg" / "autostart" / entry_file_name()).string()},
      {(dir / "cfg").string() + "/", (dir / "cfg" / "autostart" / entry_file_name()).string()},
      {std::nullopt, home_config},
      {"", home_config},
      {"relative/config", home_config},  // only an absolute XDG_CONFIG_HOME counts
  };
  for (const auto& c : cases) {
    config_home.set(c.config_home);
    auto path = autostart_entry_path();
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_EQ(*path, c.expected) << c.config_home.value_or("(unset)");
  }

  // The HOME fallback is where the entry really goes, parents created on the way.
  config_home.set(std::nullopt);
  ASSERT_TRUE(set_launch_at_login(true).ok());
  EXPECT_TRUE(fs::is_regular_file(home_config));
  EXPECT_EQ(mode_of(dir / "home" / ".config"), 0700u);
}

TEST_F(AutostartTest, WithoutAHomeEveryOperationIsAnError) {
  const std::optional<std::string> homes[] = {std::nullopt, "", "relative/home"};
  for (const auto& home_value : homes) {
    home.set(home_value);
    for (const std::optional<std::string>& xdg :
         {std::optional<std::string>{}, std::optional<std::string>{"relative"}}) {
      config_home.set(xdg);
      auto path = autostart_entry_path();
      ASSERT_FALSE(path.ok());
      EXPECT_NE(path.error().find("HOME"), std::string::npos) << path.error();
      auto enabled = launch_at_login_enabled();
      ASSERT_FALSE(enabled.ok());
      EXPECT_EQ(enabled.error(), path.error());
      for (bool on : {true, false}) {
        auto set = set_launch_at_login(on);
        ASSERT_FALSE(set.ok());
        EXPECT_EQ(set.error(), path.error());
      }
    }
  }
  EXPECT_FALSE(fs::exists(dir / "config"));
  EXPECT_FALSE(fs::exists(dir / "home" / ".config"));
}

TEST_F(AutostartTest, WrittenEntryIsAValidDesktopEntryForThisProgram) {
  ASSERT_TRUE(set_launch_at_login(true).ok());
  ASSERT_TRUE(fs::is_regular_file(entry()));
  EXPECT_EQ(mode_of(entry()), 0644u);
  EXPECT_EQ(mode_of(autostart_dir()), 0700u);
  EXPECT_EQ(mode_of(dir / "config"), 0700u);
  EXPECT_EQ(names_in(autostart_dir()), std::vector<std::string>{entry_file_name()});

  const std::string text = read_file(entry());
  ParsedEntry parsed;
  parse_entry(text, parsed);
  ASSERT_EQ(parsed.error, "") << text;
  EXPECT_EQ(parsed.argv, std::vector<std::string>{this_program()});
  EXPECT_EQ(parsed.string("Type"), "Application");
  EXPECT_EQ(parsed.string("Name"), "Pendula Tracker");
  EXPECT_EQ(parsed.string("Icon"), settings::application_identifier);
  EXPECT_EQ(parsed.string("Comment"), settings::description);
  EXPECT_EQ(parsed.string("X-GNOME-Autostart-enabled"), "true");
  EXPECT_EQ(validator_report(entry()), "") << text;

  // An existing folder keeps the permissions its owner gave it.
  ASSERT_TRUE(set_launch_at_login(false).ok());
  fs::permissions(autostart_dir(), fs::perms(0755));
  ASSERT_TRUE(set_launch_at_login(true).ok());
  EXPECT_EQ(mode_of(autostart_dir()), 0755u);
}

TEST_F(AutostartTest, ExecNamesAnyPathExactly) {
  struct Case {
    std::string path;
    std::string exec;  // the raw value on the Exec= line
  };
  const Case cases[] = {
      {"/usr/bin/pendula-tracker", "/usr/bin/pendula-tracker"},
      {"/opt/Pendula Tracker/pendula-tracker", R"("/opt/Pendula Tracker/pendula-tracker")"},
      {R"(/opt/say "hi"/p)", R"("/opt/say \\"hi\\"/p")"},
      {"/opt/$HOME/p", R"("/opt/\\$HOME/p")"},
      {"/opt/`id`/p", R"("/opt/\\`id\\`/p")"},
      {R"(/opt/back\slash/p)", R"("/opt/back\\\\slash/p")"},
      {"/opt/it's/p", R"("/opt/it's/p")"},
      {"/opt/a;b&c|d/p", R"("/opt/a;b&c|d/p")"},
      {"/opt/(x)<y>~#*?/p", R"("/opt/(x)<y>~#*?/p")"},
      {"/opt/100%/p", "/opt/100%%/p"},
      {"/opt/100% done/p", R"("/opt/100%% done/p")"},
      {"/opt/tab\there/p", R"("/opt/tab\there/p")"},
      {"/opt/caf\xC3\xA9/p", "/opt/caf\xC3\xA9/p"},
      {"/opt/a=b/p", "/opt/a=b/p"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(desktop_exec_value(c.path), c.exec) << c.path;
    const std::string text = autostart_entry_text(c.path);
    EXPECT_NE(text.find("\nExec=" + c.exec + "\n"), std::string::npos) << text;

    ParsedEntry parsed;
    parse_entry(text, parsed);
    EXPECT_EQ(parsed.error, "") << c.path;
    EXPECT_EQ(parsed.argv, std::vector<std::string>{c.path}) << text;

    write_file(dir / "check.desktop", text);
    EXPECT_EQ(validator_report(dir / "check.desktop"), "") << text;
  }
}

TEST_F(AutostartTest, SwitchingOnAndOffRoundTrips) {
  auto enabled = [] {
    auto state = launch_at_login_enabled();
    EXPECT_TRUE(state.ok()) << state.error();
    return state.ok() && *state;
  };
  EXPECT_FALSE(enabled());
  EXPECT_FALSE(fs::exists(autostart_dir()));

  struct Step {
    bool set;
    bool file_after;
  };
  const Step steps[] = {{true, true}, {true, true}, {false, false}, {false, false}, {true, true}};
  for (const auto& step : steps) {
    auto result = set_launch_at_login(step.set);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(enabled(), step.set);
    EXPECT_EQ(fs::exists(entry()), step.file_after);
    EXPECT_EQ(names_in(autostart_dir()).size(), step.file_after ? 1u : 0u);
  }
  // Removing with no folder at all is no error either.
  fs::remove_all(dir / "config");
  EXPECT_TRUE(set_launch_at_login(false).ok());
}

TEST_F(AutostartTest, EntryStateIsReadFromTheFile) {
  const std::string head = "[Desktop Entry]\nType=Application\nName=Pendula Tracker\nExec=/x\n";
  struct Case {
    std::string text;
    bool enabled;
  };
  const Case cases[] = {
      {head, true},
      {head + "Hidden=true\n", false},
      {head + "Hidden = true\n", false},
      {head + "Hidden=true\r\n", false},
      {head + "Hidden=false\n", true},
      {head + "X-GNOME-Autostart-enabled=false\n", false},
      {head + "X-GNOME-Autostart-enabled=true\n", true},
      {head + "X-GNOME-Autostart-enabled=true\nHidden=true\n", false},
      {head + "#Hidden=true\n", true},
      {head + "Hidden[de]=true\n", true},
      {head + "[Desktop Action quit]\nName=Quit\nHidden=true\n", true},
      {"[Other]\nHidden=true\n" + head, true},
      {"", true},  // present but empty: nothing switches it off
  };
  fs::create_directories(autostart_dir());
  for (const auto& c : cases) {
    write_file(entry(), c.text);
    auto state = launch_at_login_enabled();
    ASSERT_TRUE(state.ok()) << state.error();
    EXPECT_EQ(*state, c.enabled) << c.text;
  }

  // Switching on replaces an entry the desktop's settings had hidden.
  write_file(entry(), head + "Hidden=true\n");
  ASSERT_TRUE(set_launch_at_login(true).ok());
  auto state = launch_at_login_enabled();
  ASSERT_TRUE(state.ok());
  EXPECT_TRUE(*state);
  EXPECT_EQ(read_file(entry()).find("Hidden"), std::string::npos);
}

TEST_F(AutostartTest, AFolderThatCannotHoldTheEntryIsAnError) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    bool set;
    int error_number;
  };
  std::vector<Case> cases = {
      {"autostart is a file", [&] { write_file(dir / "config" / "autostart", "x"); }, true,
       ENOTDIR},
      {"config home is a file",
       [&] {
         fs::remove_all(dir / "config");
         write_file(dir / "config", "x");
       },
       true, ENOTDIR},
      {"entry is a folder (write)", [&] { fs::create_directories(entry() / "inside"); }, true,
       EISDIR},
      {"entry is a folder (remove)", [&] { fs::create_directories(entry() / "inside"); }, false,
       EISDIR},
  };
  if (::geteuid() != 0) {  // permission bits do not bind the superuser
    cases.push_back({"read-only autostart folder",
                     [&] {
                       fs::create_directories(autostart_dir());
                       fs::permissions(autostart_dir(), fs::perms(0500));
                     },
                     true, EACCES});
  }
  for (const auto& c : cases) {
    fs::remove_all(dir / "config");
    fs::create_directories(dir / "config");
    c.arrange();
    auto result = set_launch_at_login(c.set);
    ASSERT_FALSE(result.ok()) << c.what;
    const std::string expected = system_text(c.error_number);
    ASSERT_GE(result.error().size(), expected.size()) << c.what;
    EXPECT_EQ(result.error().substr(result.error().size() - expected.size()), expected)
        << c.what << ": " << result.error();
    if (fs::is_directory(autostart_dir())) {
      for (const auto& name : names_in(autostart_dir())) {
        EXPECT_EQ(name, entry_file_name()) << c.what << ": temporary file left behind";
      }
    }
    std::error_code ignored;
    fs::permissions(autostart_dir(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }

  // An entry that is there but cannot be read is an error, not "off".
  fs::remove_all(dir / "config");
  fs::create_directories(entry() / "inside");
  auto state = launch_at_login_enabled();
  ASSERT_FALSE(state.ok());
  EXPECT_NE(state.error().find(system_text(EISDIR)), std::string::npos) << state.error();
}

}  // namespace
}  // namespace pendula::platform
