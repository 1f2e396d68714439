#pragma once
// The running copy's instance socket: a second launch hands its command-line links
// (or, with none, a plain request to come forward) to the copy that holds the lock.
//
// The socket is "instance.sock" in the application-support directory. The directory is
// made 0700 and the socket 0600, and the listener also checks each peer's uid with
// SO_PEERCRED, so only the same user can reach it.
//
// Wire format, one message per connection: the links as a JSON array of strings, sent
// whole, then the writer shuts its side down. An empty array is a focus request.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pendula/shell/result.hpp"

namespace pendula::platform::instance {

// Messages larger than this are dropped unread.
inline constexpr std::size_t kMaxMessageBytes = 256 * 1024;

std::filesystem::path socket_path(const std::filesystem::path& app_support_dir);

class InstanceListener {
 public:
  using Handler = std::function<void(std::vector<std::string> links)>;

  // Binds the socket and starts accepting on a thread of its own; the handler runs
  // there. A socket file that no live copy answers on is replaced. When a live copy
  // answers (this process runs without the lock), nothing is replaced and an error is
  // returned.
  static Result<std::unique_ptr<InstanceListener>> start(
      const std::filesystem::path& app_support_dir, Handler handler);
  ~InstanceListener();
  InstanceListener(const InstanceListener&) = delete;
  InstanceListener& operator=(const InstanceListener&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  InstanceListener(std::filesystem::path path, int fd, int wake_fd, Handler handler);
  void run();

  std::filesystem::path path_;
  int fd_;
  int wake_fd_;  // eventfd that ends the accept loop
  Handler handler_;
  std::thread thread_;
};

// Sends the links to the running copy. An error when no copy listens or it could not
// take the whole message.
Result<void> forward_to_running_instance(const std::filesystem::path& app_support_dir,
                                         const std::vector<std::string>& links);

}  // namespace pendula::platform::instance
