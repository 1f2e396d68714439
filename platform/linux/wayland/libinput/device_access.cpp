// Whether this user may read the seat's input devices, for the capability report.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <libudev.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "pendula/platform/wayland/libinput_tap.hpp"

namespace pendula::platform::wayland {
namespace {

bool in_groups(gid_t gid, const std::vector<gid_t>& groups) {
  return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

std::vector<gid_t> session_groups() {
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(getgroups(0, nullptr), 0)));
  const int n = getgroups(static_cast<int>(groups.size()), groups.data());
  groups.resize(static_cast<std::size_t>(std::max(n, 0)));
  groups.push_back(getegid());
  return groups;
}

// The groups the account is in by the group database, which may be newer than the
// groups this login started with.
std::vector<gid_t> account_groups() {
  const passwd* pw = getpwuid(geteuid());
  if (pw == nullptr) return {};
  const std::string name = pw->pw_name;
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  if (getgrouplist(name.c_str(), pw->pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
    if (getgrouplist(name.c_str(), pw->pw_gid, groups.data(), &count) < 0) return {};
  }
  groups.resize(static_cast<std::size_t>(count));
  return groups;
}

std::string group_name(gid_t gid) {
  const group* g = getgrgid(gid);
  return g != nullptr ? g->gr_name : "gid " + std::to_string(gid);
}

bool udev_says_keyboard_or_pointer(udev* u, const std::string& node) {
  if (u == nullptr) return true;
  udev_device* d = udev_device_new_from_subsystem_sysname(u, "input", node.c_str());
  if (d == nullptr) return true;
  bool known = false;
  bool counts = false;
  for (const char* property : {"ID_INPUT_KEYBOARD", "ID_INPUT_MOUSE", "ID_INPUT_TOUCHPAD",
                               "ID_INPUT_POINTINGSTICK", "ID_INPUT_TRACKBALL", "ID_INPUT"}) {
    const char* value = udev_device_get_property_value(d, property);
    if (value == nullptr) continue;
    known = true;
    if (std::string(property) != "ID_INPUT" && std::string(value) == "1") counts = true;
  }
  udev_device_unref(d);
  // Without udev's database (a container, an early boot) nothing is known: let libinput
  // decide rather than report devices away.
  return counts || !known;
}

}  // namespace

InputAccessReport check_input_device_access(const std::string& directory,
                                            const InputNodeKind& is_keyboard_or_pointer) {
  std::vector<std::string> nodes;
  if (DIR* dir = opendir(directory.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.rfind("event", 0) == 0) nodes.push_back(name);
    }
    closedir(dir);
  }
  std::sort(nodes.begin(), nodes.end());

  std::size_t readable = 0;
  std::set<gid_t> refusing_groups;
  for (const std::string& name : nodes) {
    const std::string path = directory + "/" + name;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISREG(st.st_mode))) continue;
    if (!is_keyboard_or_pointer(name)) continue;
    // Opening is the one test that also honours ACLs and security modules; it reads
    // nothing, and O_NONBLOCK keeps a device from holding us up.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd >= 0) {
      close(fd);
      ++readable;
    } else if (errno == EACCES || errno == EPERM) {
      refusing_groups.insert(st.st_gid);
    }
  }

  InputAccessReport report;
  if (readable > 0) {
    report.access = InputDeviceAccess::available;
    report.reason =
        "available (" + std::to_string(readable) + (readable == 1 ? " device)" : " devices)");
    return report;
  }
  if (refusing_groups.empty()) {
    report.access = InputDeviceAccess::no_devices;
    report.reason = "no input devices";
    return report;
  }
  report.access = InputDeviceAccess::no_permission;
  // The devices' group is the one the user would join (Debian's is `input`).
  const gid_t gid = *refusing_groups.begin();
  const std::string name = group_name(gid);
  const bool in_session = in_groups(gid, session_groups());
  if (!in_session && in_groups(gid, account_groups())) {
    report.reason = "no permission (in the " + name +
                    " group since this login, not yet in this session: log out and in again)";
  } else if (!in_session) {
    report.reason = "no permission (not in the " + name + " group)";
  } else {
    report.reason = "no permission (the input devices cannot be opened)";
  }
  return report;
}

InputAccessReport check_input_device_access() {
  udev* u = udev_new();
  InputAccessReport report = check_input_device_access("/dev/input", [u](const std::string& node) {
    return udev_says_keyboard_or_pointer(u, node);
  });
  if (u != nullptr) udev_unref(u);
  return report;
}

}  // namespace pendula::platform::wayland
