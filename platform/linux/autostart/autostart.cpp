#include "pendula/platform/autostart.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "pendula/settings.hpp"

namespace pendula::platform {
namespace {

constexpr std::string_view kEntryName = "Pendula Tracker";
constexpr std::string_view kDeletedSuffix = " (deleted)";

Error system_error(const std::string& what, int error_number) {
  return make_error(what + ": " + std::generic_category().message(error_number));
}

bool is_absolute(const char* path) {
  return path != nullptr && path[0] == '/';
}

std::string parent_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

// Desktop Entry readers collapse escapes in string values before they split Exec
// into arguments, so every backslash of the quoted form is doubled again here.
std::string escape_string_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool is_reserved_in_exec(unsigned char c) {
  if (c < 0x20 || c == 0x7f) return true;
  switch (c) {
    case ' ':
    case '"':
    case '\'':
    case '\\':
    case '>':
    case '<':
    case '~':
    case '|':
    case '&':
    case ';':
    case '$':
    case '*':
    case '?':
    case '#':
    case '`':
    case '(':
    case ')':
      return true;
    default:
      return false;
  }
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    std::uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    const std::uint32_t smallest[] = {0, 0x80, 0x800, 0x10000};
    if (code < smallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

// The running program's absolute path. After an upgrade replaced the file the link
// names the old inode with a suffix; the path itself is where the new one lives.
Result<std::string> program_path() {
  std::vector<char> buffer(4096);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return system_error("could not find the program's path", errno);
    if (static_cast<std::size_t>(n) < buffer.size()) {
      std::string path(buffer.data(), static_cast<std::size_t>(n));
      if (path.size() > kDeletedSuffix.size() && path.ends_with(kDeletedSuffix)) {
        path.resize(path.size() - kDeletedSuffix.size());
      }
      return path;
    }
    buffer.resize(buffer.size() * 2);
  }
}

// Creates `path` and any missing parents; folders made here are private to the user.
Result<void> ensure_directory(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return Result<void>::success();
  int error_number = errno;
  if (error_number == ENOENT && path != "/") {
    auto parent = ensure_directory(parent_of(path));
    if (!parent) return parent;
    if (::mkdir(path.c_str(), 0700) == 0) return Result<void>::success();
    error_number = errno;
  }
  if (error_number == EEXIST) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      return Result<void>::success();
    }
    error_number = ENOTDIR;
  }
  return system_error("could not create the folder " + path, error_number);
}

Result<void> write_all(int fd, std::string_view text, const std::string& path) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error("could not write " + path, errno);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return Result<void>::success();
}

// Writes beside the target and renames over it, so a reader (or a crash) never sees a
// half-written entry.
Result<void> write_atomically(const std::string& path, std::string_view text) {
  const std::string folder = parent_of(path);
  std::string temp = folder + "/." + path.substr(folder.size() + 1) + ".XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return system_error("could not write in " + folder, errno);

  Result<void> result = write_all(fd, text, temp);
  if (result && ::fchmod(fd, 0644) != 0) result = system_error("could not write " + temp, errno);
  if (result && ::fsync(fd) != 0) result = system_error("could not write " + temp, errno);
  if (::close(fd) != 0 && result) result = system_error("could not write " + temp, errno);
  if (result && ::rename(temp.c_str(), path.c_str()) != 0) {
    result = system_error("could not write " + path, errno);
  }
  if (!result) {
    ::unlink(temp.c_str());
    return result;
  }
  int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd >= 0) {
    ::fsync(folder_fd);  // the rename is durable; failing here loses nothing already done
    ::close(folder_fd);
  }
  return Result<void>::success();
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// Whether the [Desktop Entry] group of `text` leaves the entry switched on.
bool entry_is_enabled(std::string_view text) {
  bool in_main_group = false;
  bool seen_main_group = false;
  bool hidden = false;
  bool switched_off = false;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Only the first group is the entry; later ones are actions or extensions.
      in_main_group = !seen_main_group && line == "[Desktop Entry]";
      seen_main_group = true;
      continue;
    }
    if (!in_main_group) continue;
    auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, equals));
    std::string_view value = trim(line.substr(equals + 1));
    if (key == "Hidden") hidden = value == "true" || value == "1";
    if (key == "X-GNOME-Autostart-enabled") switched_off = value == "false" || value == "0";
  }
  return !hidden && !switched_off;
}

}  // namespace

Result<std::string> autostart_entry_path() {
  std::string config_home;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  if (is_absolute(xdg)) {
    config_home = xdg;
  } else if (is_absolute(home)) {
    config_home = std::string(home) + "/.config";
  } else {
    return make_error(
        "cannot find the autostart folder: HOME is not set to an absolute path and "
        "neither is XDG_CONFIG_HOME");
  }
  while (config_home.size() > 1 && config_home.back() == '/') config_home.pop_back();
  return config_home + "/autostart/" + std::string(settings::application_identifier) + ".desktop";
}

std::string desktop_exec_value(std::string_view program_path) {
  bool needs_quotes = false;
  for (char c : program_path) needs_quotes = needs_quotes || is_reserved_in_exec(c);

  std::string argument;
  if (needs_quotes) argument += '"';
  for (char c : program_path) {
    if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\')) argument += '\\';
    argument += c;
    if (c == '%') argument += '%';  // a lone % would start a field code
  }
  if (needs_quotes) argument += '"';
  return escape_string_value(argument);
}

std::string autostart_entry_text(std::string_view program_path) {
  std::string text = "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Name=" + std::string(kEntryName) + "\n";
  text += "Comment=" + escape_string_value(settings::description) + "\n";
  text += "Exec=" + desktop_exec_value(program_path) + "\n";
  text += "Icon=" + std::string(settings::application_identifier) + "\n";
  text += "Terminal=false\n";
  text += "X-GNOME-Autostart-enabled=true\n";
  return text;
}

Result<bool> launch_at_login_enabled() {
  auto path = autostart_entry_path();
  if (!path) return Error{path.error()};
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;  // no entry, so nothing starts
    return system_error("could not read " + *path, errno);
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int error_number = errno;
      ::close(fd);
      return system_error("could not read " + *path, error_number);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return entry_is_enabled(text);
}

Result<void> set_launch_at_login(bool enabled) {
  auto path = autostart_entry_path();
  if (!path) return Error{path.error()};
  if (!enabled) {
    if (::unlink(path->c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) {
      return Result<void>::success();
    }
    return system_error("could not remove " + *path, errno);
  }
  auto program = program_path();
  if (!program) return Error{program.error()};
  if (!is_valid_utf8(*program)) {
    return make_error("the program's path " + *program +
                      " is not UTF-8 text, which a login entry cannot name");
  }
  auto folder = ensure_directory(parent_of(*path));
  if (!folder) return folder;
  return write_atomically(*path, autostart_entry_text(*program));
}

}  // namespace pendula::platform
