#include "platform/linux/instance/instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>

#include <nlohmann/json.hpp>

namespace pendula::platform::instance {

namespace fs = std::filesystem;

namespace {

std::string errno_text(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

Result<sockaddr_un> address_of(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof addr.sun_path) {
    return make_error("instance socket path is too long: " + text);
  }
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

// A connected socket to the path, or -1 with errno set.
int connect_to(const sockaddr_un& addr) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

void set_timeouts(int fd) {
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::optional<std::vector<std::string>> parse_links(const std::string& text) {
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_array()) return std::nullopt;
  std::vector<std::string> links;
  for (const auto& item : json) {
    if (!item.is_string()) return std::nullopt;
    links.push_back(item.get<std::string>());
  }
  return links;
}

}  // namespace

fs::path socket_path(const fs::path& app_support_dir) {
  return app_support_dir / "instance.sock";
}

Result<std::unique_ptr<InstanceListener>> InstanceListener::start(const fs::path& app_support_dir,
                                                                  Handler handler) {
  const fs::path path = socket_path(app_support_dir);
  auto addr = address_of(path);
  if (!addr) return make_error(addr.error());

  // Only this user may enter the directory that holds the socket.
  struct stat dir_stat {};
  if (::stat(app_support_dir.c_str(), &dir_stat) != 0)
    return make_error(errno_text("instance directory"));
  if (dir_stat.st_uid != ::geteuid()) {
    return make_error("instance directory " + app_support_dir.string() +
                      " belongs to another user");
  }
  if ((dir_stat.st_mode & 0777) != 0700 && ::chmod(app_support_dir.c_str(), 0700) != 0) {
    return make_error(errno_text("instance directory permissions"));
  }

  // A socket file nobody answers on is left over from a copy that ended without
  // clean-up (a crash, SIGKILL): replace it. One that answers belongs to a live copy.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    int probe = connect_to(*addr);
    if (probe >= 0) {
      ::close(probe);
      return make_error("another copy is listening on " + path.string());
    }
    if (!S_ISSOCK(st.st_mode)) return make_error(path.string() + " exists and is not a socket");
    if (::unlink(path.c_str()) != 0)
      return make_error(errno_text("removing the stale instance socket"));
  }

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return make_error(errno_text("instance socket"));
  // The socket is created with no permissions for group and others from the start.
  const mode_t old_mask = ::umask(0177);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  const int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0) {
    ::close(fd);
    errno = bind_errno;
    return make_error(errno_text("binding the instance socket"));
  }
  ::chmod(path.c_str(), 0600);
  if (::listen(fd, 8) != 0) {
    ::close(fd);
    return make_error(errno_text("listening on the instance socket"));
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    ::close(fd);
    return make_error(errno_text("eventfd"));
  }
  std::unique_ptr<InstanceListener> listener(
      new InstanceListener(path, fd, wake, std::move(handler)));
  listener->thread_ = std::thread([raw = listener.get()] { raw->run(); });
  return listener;
}

InstanceListener::InstanceListener(fs::path path, int fd, int wake_fd, Handler handler)
    : path_(std::move(path)), fd_(fd), wake_fd_(wake_fd), handler_(std::move(handler)) {}

InstanceListener::~InstanceListener() {
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  ::close(wake_fd_);
  ::unlink(path_.c_str());
}

void InstanceListener::run() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        cred.uid != ::geteuid()) {
      ::close(client);
      continue;
    }
    set_timeouts(client);
    std::string message;
    char buffer[4096];
    bool complete = false;
    for (;;) {
      ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n == 0) {
        complete = true;
        break;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        break;  // timeout or error: an unfinished message is dropped
      }
      message.append(buffer, static_cast<std::size_t>(n));
      if (message.size() > kMaxMessageBytes) break;
    }
    // The sender learns the message was taken when it reads this byte.
    if (complete) (void)!::send(client, "\n", 1, MSG_NOSIGNAL);
    ::close(client);
    if (!complete) continue;
    auto links = parse_links(message);
    if (!links) continue;  // a notification we cannot read changes nothing
    try {
      handler_(std::move(*links));
    } catch (const std::exception& e) {
      std::cerr << "[Pendula] Instance message handler failed: " << e.what() << "\n";
    }
  }
}

Result<void> forward_to_running_instance(const fs::path& app_support_dir,
                                         const std::vector<std::string>& links) {
  auto addr = address_of(socket_path(app_support_dir));
  if (!addr) return make_error(addr.error());
  int fd = connect_to(*addr);
  if (fd < 0) return make_error(errno_text("connecting to the running copy"));
  set_timeouts(fd);
  const std::string text =
      nlohmann::json(links).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string err = errno_text("sending to the running copy");
      ::close(fd);
      return make_error(err);
    }
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char ack = 0;
  ssize_t n;
  do {
    n = ::recv(fd, &ack, 1, 0);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n != 1) return make_error("the running copy did not take the message");
  return {};
}

}  // namespace pendula::platform::instance
