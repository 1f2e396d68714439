#include "platform/linux/instance/instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <deque>
#include <iostream>
#include <random>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

namespace pendula::platform::instance {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string errno_text(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Milliseconds left until `deadline` for poll(), rounded up so that a wait never ends
// just before it; 0 once it has passed.
int remaining_ms(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

// The application-support directory, open, and the socket address that reaches
// "instance.sock" inside it.
class Place {
 public:
  Place() = default;
  Place(Place&& other) noexcept
      : dir_fd_(std::exchange(other.dir_fd_, -1)), addr_(other.addr_), len_(other.len_) {}
  Place& operator=(Place&&) = delete;
  ~Place() {
    if (dir_fd_ >= 0) ::close(dir_fd_);
  }

  static Result<Place> of(const fs::path& dir) {
    Place p;
    p.dir_fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (p.dir_fd_ < 0) return make_error(errno_text("opening the instance directory"));
    std::string name = (dir / kSocketName).string();
    // /proc/self/fd/<n> leads to the directory itself, so the address stays short
    // however long the directory's path is. Use it only when it really does.
    const std::string via = "/proc/self/fd/" + std::to_string(p.dir_fd_);
    struct stat through {}, direct {};
    if (::stat(via.c_str(), &through) == 0 && ::fstat(p.dir_fd_, &direct) == 0 &&
        through.st_dev == direct.st_dev && through.st_ino == direct.st_ino) {
      name = via + "/" + kSocketName;
    }
    if (name.size() >= sizeof p.addr_.sun_path) {
      return make_error("instance socket path is too long and /proc is not available: " + name);
    }
    p.addr_.sun_family = AF_UNIX;
    std::memcpy(p.addr_.sun_path, name.c_str(), name.size() + 1);
    p.len_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
    return p;
  }

  int dir_fd() const { return dir_fd_; }
  int release_dir_fd() { return std::exchange(dir_fd_, -1); }
  const sockaddr* addr() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  socklen_t addr_len() const { return len_; }

 private:
  int dir_fd_ = -1;
  sockaddr_un addr_{};
  socklen_t len_ = 0;
};

// A connected socket, or -1 with errno set.
int connect_to(const Place& place, int extra_flags = 0) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | extra_flags, 0);
  if (fd < 0) return -1;
  if (::connect(fd, place.addr(), place.addr_len()) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// The parser is iterative, but what it builds is not freed iteratively everywhere:
// a message is two levels deep, so refuse anything deeper before parsing.
bool nesting_at_most(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

bool is_message_id(std::string_view id) {
  return id.size() == 32 &&
         std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The last `capacity` ids, oldest forgotten first.
class RecentIds {
 public:
  explicit RecentIds(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}
  bool contains(const std::string& id) const { return set_.contains(id); }
  void add(const std::string& id) {
    if (order_.size() == capacity_) {
      set_.erase(order_.front());
      order_.pop_front();
    }
    order_.push_back(id);
    set_.insert(id);
  }

 private:
  std::size_t capacity_;
  std::deque<std::string> order_;
  std::unordered_set<std::string> set_;
};

struct Connection {
  int fd;
  Clock::time_point deadline;
  std::string data;
};

enum class ReadState { more, complete, failed };

// Takes what has arrived without blocking.
ReadState read_available(Connection& c) {
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      c.data.append(buffer, static_cast<std::size_t>(n));
      if (c.data.size() > kMaxMessageBytes) return ReadState::failed;
      continue;
    }
    if (n == 0) return ReadState::complete;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadState::more;
    return ReadState::failed;
  }
}

bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

// One try: connect, send the whole message, wait for the answer.
Result<void> try_once(const fs::path& dir, const std::string& text, Clock::time_point deadline) {
  auto place = Place::of(dir);
  if (!place) return make_error(place.error());
  // Non-blocking, so that a full accept queue or a stalled copy cannot hold this
  // launch past its deadline.
  int fd = connect_to(*place, SOCK_NONBLOCK);
  if (fd < 0) return make_error(errno_text("connecting to the running copy"));
  auto fail = [fd](std::string why) {
    ::close(fd);
    return make_error(std::move(why));
  };
  std::size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(errno_text("sending to the running copy"));
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, remaining_ms(deadline)) == 0) return fail("the running copy did not read the message in time");
  }
  ::shutdown(fd, SHUT_WR);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return fail("the running copy did not answer in time");
    char ack = 0;
    ssize_t n = ::recv(fd, &ack, 1, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n == 1 && ack == '\n') break;
    return fail("the running copy did not take the message");
  }
  ::close(fd);
  return {};
}

}  // namespace

std::string new_message_id() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof bytes) {
    std::random_device device;
    for (auto& b : bytes) b = static_cast<unsigned char>(device());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

std::string encode(const HandOver& message) {
  nlohmann::json json = {{"id", message.id}, {"links", message.links}};
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<HandOver> decode(std::string_view text) {
  if (text.size() > kMaxMessageBytes || !nesting_at_most(text, 2)) return std::nullopt;
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object() || json.size() != 2) return std::nullopt;
  auto id = json.find("id");
  auto links = json.find("links");
  if (id == json.end() || !id->is_string() || links == json.end() || !links->is_array())
    return std::nullopt;
  HandOver message;
  message.id = id->get<std::string>();
  if (!is_message_id(message.id)) return std::nullopt;
  for (const auto& item : *links) {
    if (!item.is_string()) return std::nullopt;
    message.links.push_back(item.get<std::string>());
  }
  return message;
}

fs::path socket_path(const fs::path& app_support_dir) { return app_support_dir / kSocketName; }

Result<std::unique_ptr<InstanceListener>> InstanceListener::start(const fs::path& app_support_dir,
                                                                  Handler handler,
                                                                  ListenerLimits limits) {
  auto place = Place::of(app_support_dir);
  if (!place) return make_error(place.error());
  const int dir = place->dir_fd();

  // Only this user may enter the directory that holds the socket. Checked on the
  // open directory, so what is checked is what the socket goes into.
  struct stat dir_stat {};
  if (::fstat(dir, &dir_stat) != 0) return make_error(errno_text("instance directory"));
  if (dir_stat.st_uid != ::geteuid()) {
    return make_error("instance directory " + app_support_dir.string() +
                      " belongs to another user");
  }
  if ((dir_stat.st_mode & 0777) != 0700 && ::fchmod(dir, 0700) != 0) {
    return make_error(errno_text("instance directory permissions"));
  }

  // A socket file nobody answers on is left over from a copy that ended without
  // clean-up (a crash, SIGKILL): replace it. One that answers belongs to a live copy.
  struct stat st {};
  if (::fstatat(dir, kSocketName, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return make_error(socket_path(app_support_dir).string() + " exists and is not a socket");
    }
    int probe = connect_to(*place, SOCK_NONBLOCK);
    // A full accept queue (EAGAIN) means a live copy that is busy, not a dead one.
    if (probe >= 0 || errno == EAGAIN) {
      if (probe >= 0) ::close(probe);
      return make_error("another copy is listening on " + socket_path(app_support_dir).string());
    }
    if (::unlinkat(dir, kSocketName, 0) != 0)
      return make_error(errno_text("removing the stale instance socket"));
  }

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return make_error(errno_text("instance socket"));
  // The socket is created with no permissions for group and others from the start.
  const mode_t old_mask = ::umask(0177);
  const int bound = ::bind(fd, place->addr(), place->addr_len());
  const int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0) {
    ::close(fd);
    errno = bind_errno;
    return make_error(errno_text("binding the instance socket"));
  }
  ::fchmodat(dir, kSocketName, 0600, 0);
  struct stat mine {};
  ::fstatat(dir, kSocketName, &mine, AT_SYMLINK_NOFOLLOW);
  // A deep queue: connections wait there only for the moment until the loop takes
  // them, and a connect that finds it full fails instead of being served.
  if (::listen(fd, SOMAXCONN) != 0) {
    ::close(fd);
    return make_error(errno_text("listening on the instance socket"));
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    ::close(fd);
    return make_error(errno_text("eventfd"));
  }
  std::unique_ptr<InstanceListener> listener(
      new InstanceListener(socket_path(app_support_dir), place->release_dir_fd(), fd, wake,
                           mine.st_dev, mine.st_ino, std::move(handler), limits));
  listener->thread_ = std::thread([raw = listener.get()] { raw->run(); });
  return listener;
}

InstanceListener::InstanceListener(fs::path path, int dir_fd, int fd, int wake_fd, dev_t dev,
                                   ino_t ino, Handler handler, ListenerLimits limits)
    : path_(std::move(path)),
      dir_fd_(dir_fd),
      fd_(fd),
      wake_fd_(wake_fd),
      dev_(dev),
      ino_(ino),
      handler_(std::move(handler)),
      limits_(limits) {
  limits_.max_connections = std::max<std::size_t>(limits_.max_connections, 1);
}

InstanceListener::~InstanceListener() {
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  ::close(wake_fd_);
  // Remove the socket only while it is still the one bound here.
  struct stat st {};
  if (::fstatat(dir_fd_, kSocketName, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev_ &&
      st.st_ino == ino_) {
    ::unlinkat(dir_fd_, kSocketName, 0);
  }
  ::close(dir_fd_);
}

void InstanceListener::run() {
  std::deque<Connection> open;  // oldest first
  RecentIds seen(limits_.remembered_ids);
  std::vector<pollfd> fds;
  // Each accept pass takes at most this many, so that connections already taken get
  // read between passes even while new ones keep coming.
  const std::size_t accept_batch = std::max<std::size_t>(limits_.max_connections / 2, 1);

  auto finish = [&](Connection& c) {
    auto message = decode(c.data);
    if (!message) return;  // a message we cannot read changes nothing and gets no answer
    if (!seen.contains(message->id)) {
      seen.add(message->id);
      try {
        handler_(std::move(message->links));
      } catch (const std::exception& e) {
        std::cerr << "[Pendula] Instance message handler failed: " << e.what() << "\n";
      }
    }
    // A resend of a message already handled is answered too: its sender missed the
    // first answer and must learn that the message arrived.
    (void)!::send(c.fd, "\n", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  };

  for (;;) {
    const auto now = Clock::now();
    for (auto it = open.begin(); it != open.end();) {
      if (it->deadline <= now) {
        ::close(it->fd);
        it = open.erase(it);
      } else {
        ++it;
      }
    }
    int timeout = -1;
    for (const auto& c : open) {
      int left = remaining_ms(c.deadline);
      if (timeout < 0 || left < timeout) timeout = left;
    }

    fds.clear();
    fds.push_back({fd_, POLLIN, 0});
    fds.push_back({wake_fd_, POLLIN, 0});
    for (const auto& c : open) fds.push_back({c.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      std::cerr << "[Pendula] " << errno_text("The instance socket stopped serving") << "\n";
      break;
    }
    if (fds[1].revents) break;

    std::size_t index = 2;
    for (auto it = open.begin(); it != open.end(); ++index) {
      if (fds[index].revents == 0) {
        ++it;
        continue;
      }
      const ReadState state = read_available(*it);
      if (state == ReadState::more) {
        ++it;
        continue;
      }
      if (state == ReadState::complete) finish(*it);
      ::close(it->fd);
      it = open.erase(it);
    }

    if (fds[0].revents & POLLIN) {
      for (std::size_t taken = 0; taken < accept_batch; ++taken) {
        int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) break;
        if (!same_user(client)) {
          ::close(client);
          continue;
        }
        if (open.size() >= limits_.max_connections) {
          ::close(open.front().fd);
          open.pop_front();
        }
        open.push_back({client, Clock::now() + limits_.connection_deadline, {}});
      }
    }
  }
  for (auto& c : open) ::close(c.fd);
}

Result<void> send_hand_over(const fs::path& app_support_dir, const HandOver& message,
                            Clock::time_point deadline) {
  const std::string text = encode(message);
  constexpr auto kPause = std::chrono::milliseconds(50);
  for (;;) {
    auto tried = try_once(app_support_dir, text, deadline);
    if (tried) return {};
    if (Clock::now() + kPause >= deadline) return tried;
    std::this_thread::sleep_for(kPause);
  }
}

Result<void> forward_to_running_instance(const fs::path& app_support_dir,
                                         const std::vector<std::string>& links,
                                         std::chrono::milliseconds patience) {
  return send_hand_over(app_support_dir, HandOver{new_message_id(), links},
                        Clock::now() + patience);
}

}  // namespace pendula::platform::instance
