// The access check over scratch device folders: files with chosen modes and owners,
// checked by a child process that runs with a chosen user's credentials, as the user's
// session would.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "pendula/platform/wayland/libinput_tap.hpp"

namespace fs = std::filesystem;
namespace wl = pendula::platform::wayland;

namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

struct Node {
  std::string name;
  mode_t mode;
  gid_t group;
  bool directory = false;
};

// A group other than the child's own, named in the system's database where possible.
gid_t device_group() {
  if (const group* g = getgrnam("input")) return g->gr_gid;
  if (const group* g = getgrnam("users")) return g->gr_gid;
  return 4242;
}

std::string device_group_name() {
  const group* g = getgrgid(device_group());
  return g != nullptr ? g->gr_name : "gid " + std::to_string(device_group());
}

class ScratchDevices {
 public:
  explicit ScratchDevices(const std::vector<Node>& nodes) {
    dir_ = fs::temp_directory_path() /
           ("pendula-input-" + std::to_string(getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(dir_);
    chmod(dir_.c_str(), 0755);
    for (const Node& n : nodes) {
      const fs::path p = dir_ / n.name;
      if (n.directory) {
        fs::create_directories(p);
      } else {
        std::ofstream(p) << "";
      }
      if (chown(p.c_str(), 0, n.group) != 0) ADD_FAILURE() << "chown " << p;
      chmod(p.c_str(), n.mode);
    }
  }
  ~ScratchDevices() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string path() const { return dir_.string(); }

 private:
  static inline int counter_ = 0;
  fs::path dir_;
};

// Runs the check in a child with nobody's identity and the given supplementary groups,
// and returns its report.
wl::InputAccessReport check_as_nobody(const std::string& dir, const std::vector<gid_t>& groups,
                                      const std::set<std::string>& not_input = {}) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {wl::InputDeviceAccess::no_devices, "pipe failed"};
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    if (setgroups(groups.size(), groups.data()) != 0 || setgid(kNogroup) != 0 ||
        setuid(kNobody) != 0) {
      _exit(3);
    }
    const wl::InputAccessReport r = wl::check_input_device_access(
        dir, [&](const std::string& node) { return not_input.count(node) == 0; });
    const std::string line = std::to_string(static_cast<int>(r.access)) + "\n" + r.reason;
    if (write(pipe_fds[1], line.data(), line.size()) < 0) _exit(4);
    _exit(0);
  }
  close(pipe_fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || out.find('\n') == std::string::npos) {
    return {wl::InputDeviceAccess::no_devices, "the child failed: " + std::to_string(status)};
  }
  const auto newline = out.find('\n');
  return {static_cast<wl::InputDeviceAccess>(std::stoi(out.substr(0, newline))),
          out.substr(newline + 1)};
}

}  // namespace

TEST(InputDeviceAccess, TheReportFollowsWhatTheUserCanOpen) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to set up device files for another user; skipped";
  }
  const gid_t dev = device_group();
  const std::string in_group = "(not in the " + device_group_name() + " group)";
  struct Case {
    const char* what;
    std::vector<Node> nodes;
    std::vector<gid_t> groups;        // the child's supplementary groups
    std::set<std::string> not_input;  // nodes that are neither keyboard nor pointer
    wl::InputDeviceAccess access;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"no devices at all", {}, {}, {}, wl::InputDeviceAccess::no_devices, "no input devices"},
      {"only legacy nodes and a folder",
       {{"mice", 0644, 0}, {"js0", 0644, 0}, {"by-id", 0755, 0, true}},
       {},
       {},
       wl::InputDeviceAccess::no_devices,
       "no input devices"},
      {"the devices' group, not ours",
       {{"event0", 0660, dev}, {"event1", 0660, dev}},
       {},
       {},
       wl::InputDeviceAccess::no_permission,
       "no permission " + in_group},
      {"a member of the devices' group",
       {{"event0", 0660, dev}, {"event1", 0660, dev}},
       {dev},
       {},
       wl::InputDeviceAccess::available,
       "available (2 devices)"},
      {"one device anyone may read",
       {{"event0", 0660, dev}, {"event5", 0644, dev}},
       {},
       {},
       wl::InputDeviceAccess::available,
       "available (1 device)"},
      {"a readable power button does not count",
       {{"event0", 0660, dev}, {"event1", 0644, 0}},
       {},
       {"event1"},
       wl::InputDeviceAccess::no_permission,
       "no permission " + in_group},
      {"only devices that are not keyboards or pointers",
       {{"event1", 0660, dev}},
       {},
       {"event1"},
       wl::InputDeviceAccess::no_devices,
       "no input devices"},
      {"in the group, yet the device refuses even its group",
       {{"event0", 0600, dev}},
       {dev},
       {},
       wl::InputDeviceAccess::no_permission,
       "no permission (the input devices cannot be opened)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDevices devices(c.nodes);
    const wl::InputAccessReport r = check_as_nobody(devices.path(), c.groups, c.not_input);
    EXPECT_EQ(r.access, c.access) << r.reason;
    EXPECT_EQ(r.reason, c.reason);
  }
}

TEST(InputDeviceAccess, AFolderThatIsNotThereHasNoDevices) {
  const wl::InputAccessReport r = wl::check_input_device_access(
      "/nonexistent/pendula-input", [](const std::string&) { return true; });
  EXPECT_EQ(r.access, wl::InputDeviceAccess::no_devices);
  EXPECT_EQ(r.reason, "no input devices");
}
