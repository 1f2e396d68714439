#pragma once
// The running copy's instance socket: a second launch hands its command-line links
// (or, with none, a plain request to come forward) to the copy that holds the lock.
//
// Where it lives: "instance.sock" in the application-support directory, beside
// "instance.lock". Whoever can take the lock sees the same directory, so the two
// copies always agree on the socket; and a copy with another data folder (another
// XDG_DATA_HOME, a test sandbox) never meets it. A socket address holds at most 107
// bytes of path, which a data folder may well exceed, so both sides reach the socket
// through a descriptor of the directory: "/proc/self/fd/<n>/instance.sock" is short
// whatever the folder's path, and does not depend on the working directory. Without
// /proc the plain path is used when it fits.
//
// Who gets through: the directory is made 0700 (and must belong to this user), the
// socket 0600, and the listener checks each peer's uid with SO_PEERCRED.
//
// Wire format, one message per connection: a JSON object {"id": <32 lowercase hex
// digits>, "links": [<strings>]}, sent whole, then the writer shuts its side down.
// The listener answers one "\n" once the message is handled. The id is drawn at
// random once per launch and kept across that launch's retries, so a retry after a
// lost answer is recognised and not delivered twice. An empty list is a focus request.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "pendula/shell/result.hpp"

namespace pendula::platform::instance {

inline constexpr const char* kSocketName = "instance.sock";
// Messages larger than this are dropped unread.
inline constexpr std::size_t kMaxMessageBytes = 256 * 1024;

struct HandOver {
  std::string id;
  std::vector<std::string> links;
};

// 128 random bits as 32 lowercase hex digits.
std::string new_message_id();
std::string encode(const HandOver& message);
// Nothing for anything but a well-formed message (shape, id, nesting, size).
std::optional<HandOver> decode(std::string_view text);

std::filesystem::path socket_path(const std::filesystem::path& app_support_dir);

struct ListenerLimits {
  // Connections served at once; when all are taken, a new one pushes out the oldest,
  // so held or stalled connections cannot keep a real hand-over waiting.
  std::size_t max_connections = 32;
  // From accept to the whole message; a connection still unfinished then is closed.
  std::chrono::milliseconds connection_deadline{2000};
  // How many recent message ids are remembered to recognise resends.
  std::size_t remembered_ids = 256;
};

class InstanceListener {
 public:
  using Handler = std::function<void(std::vector<std::string> links)>;

  // Binds the socket and serves it on a thread of its own; the handler runs there,
  // once per message id. A socket file that no live copy answers on is replaced.
  // When a live copy answers (this process runs without the lock), nothing is
  // replaced and an error is returned.
  static Result<std::unique_ptr<InstanceListener>> start(
      const std::filesystem::path& app_support_dir, Handler handler, ListenerLimits limits = {});
  ~InstanceListener();
  InstanceListener(const InstanceListener&) = delete;
  InstanceListener& operator=(const InstanceListener&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  InstanceListener(std::filesystem::path path, int dir_fd, int fd, int wake_fd, dev_t dev,
                   ino_t ino, Handler handler, ListenerLimits limits);
  void run();

  std::filesystem::path path_;
  int dir_fd_;   // the application-support directory, for the socket's removal
  int fd_;
  int wake_fd_;  // eventfd that ends the serving loop
  dev_t dev_;    // the socket file we bound: removed at the end only if still ours
  ino_t ino_;
  Handler handler_;
  ListenerLimits limits_;
  std::thread thread_;
};

// Sends one message, trying again (with the same id) while no copy listens yet or a
// connection ends without the answer, until `deadline`. An error when it was not
// taken by then.
Result<void> send_hand_over(const std::filesystem::path& app_support_dir,
                            const HandOver& message,
                            std::chrono::steady_clock::time_point deadline);

// The second launch's hand-over: the links under a fresh id, within `patience` (the
// running copy may still be between taking the lock and opening its socket).
Result<void> forward_to_running_instance(
    const std::filesystem::path& app_support_dir, const std::vector<std::string>& links,
    std::chrono::milliseconds patience = std::chrono::seconds(8));

}  // namespace pendula::platform::instance
