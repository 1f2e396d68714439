#include "platform/linux/instance/instance.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

namespace {

namespace fs = std::filesystem;
using pendula::platform::instance::forward_to_running_instance;
using pendula::platform::instance::InstanceListener;

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/pendula-instance-XXXXXX";
    path = ::mkdtemp(tmpl);
    ::chmod(path.c_str(), 0755);  // the listener must tighten this
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

struct Inbox {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::vector<std::string>> messages;
  InstanceListener::Handler handler() {
    return [this](std::vector<std::string> links) {
      std::lock_guard lock(m);
      messages.push_back(std::move(links));
      cv.notify_all();
    };
  }
  // Waits (bounded, so a broken listener fails instead of hanging) for the next message.
  std::optional<std::vector<std::string>> next() {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return !messages.empty(); }))
      return std::nullopt;
    auto front = messages.front();
    messages.pop_front();
    return front;
  }
};

int raw_connect(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(Instance, ForwardedLinksArriveWholeAndInOrder) {
  TempDir dir;
  Inbox inbox;
  auto listener = InstanceListener::start(dir.path, inbox.handler());
  ASSERT_TRUE(listener.ok()) << listener.error();
  const std::vector<std::vector<std::string>> cases = {
      {"pendula://auth/callback#token=a", "pendula://auth/callback?error=b"},
      {},  // a plain request to come forward
      {"pendula://x/\xc3\xa9t\xc3\xa9 \"quoted\""},
      {std::string(100000, 'p')},
  };
  for (const auto& links : cases) {
    ASSERT_TRUE(forward_to_running_instance(dir.path, links).ok());
    auto got = inbox.next();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, links);
  }
}

TEST(Instance, SocketAndFolderAreForThisUserOnly) {
  TempDir dir;
  Inbox inbox;
  auto listener = InstanceListener::start(dir.path, inbox.handler());
  ASSERT_TRUE(listener.ok()) << listener.error();
  struct stat st {};
  ASSERT_EQ(::stat(dir.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::lstat((dir.path / "instance.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Instance, StaleSocketIsReplacedLiveOneIsNot) {
  TempDir dir;
  {
    // A socket file left behind by a copy that died without clean-up.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (dir.path / "instance.sock").c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  EXPECT_FALSE(forward_to_running_instance(dir.path, {"pendula://a"}).ok());
  Inbox inbox;
  auto first = InstanceListener::start(dir.path, inbox.handler());
  ASSERT_TRUE(first.ok()) << first.error();
  Inbox other;
  auto second = InstanceListener::start(dir.path, other.handler());
  EXPECT_FALSE(second.ok());
  ASSERT_TRUE(forward_to_running_instance(dir.path, {"pendula://a"}).ok());
  auto got = inbox.next();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::vector<std::string>{"pendula://a"});
}

TEST(Instance, UnreadableMessagesChangeNothing) {
  TempDir dir;
  Inbox inbox;
  auto listener = InstanceListener::start(dir.path, inbox.handler());
  ASSERT_TRUE(listener.ok()) << listener.error();
  const std::string bad[] = {
      "not json", "{\"a\":1}",
      "[1,2]",    "[\"a\",null]",
      "",         std::string(pendula::platform::instance::kMaxMessageBytes + 10, ' ')};
  for (const auto& text : bad) {
    int fd = raw_connect(dir.path / "instance.sock");
    ASSERT_GE(fd, 0);
    (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char c;
    (void)!::recv(fd, &c, 1, 0);
    ::close(fd);
  }
  // The good message after them is the first one the handler sees.
  ASSERT_TRUE(forward_to_running_instance(dir.path, {"pendula://good"}).ok());
  auto got = inbox.next();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::vector<std::string>{"pendula://good"});
}

TEST(Instance, ListenerEndRemovesSocketAndForwardFails) {
  TempDir dir;
  Inbox inbox;
  {
    auto listener = InstanceListener::start(dir.path, inbox.handler());
    ASSERT_TRUE(listener.ok()) << listener.error();
  }
  EXPECT_FALSE(fs::exists(dir.path / "instance.sock"));
  EXPECT_FALSE(forward_to_running_instance(dir.path, {}).ok());
}

TEST(Instance, PeersOfAnotherUserAreIgnored) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  TempDir dir;
  Inbox inbox;
  auto listener = InstanceListener::start(dir.path, inbox.handler());
  ASSERT_TRUE(listener.ok()) << listener.error();
  // Open the way on purpose so that only the uid check stands between them.
  ::chmod(dir.path.c_str(), 0755);
  ::chmod((dir.path / "instance.sock").c_str(), 0666);
  pid_t child = ::fork();
  if (child == 0) {
    if (::setuid(65534) != 0) ::_exit(3);
    ::_exit(forward_to_running_instance(dir.path, {"pendula://from-other-user"}).ok() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);  // connected, but the message was not taken
  ASSERT_TRUE(forward_to_running_instance(dir.path, {"pendula://mine"}).ok());
  auto got = inbox.next();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::vector<std::string>{"pendula://mine"});
}

}  // namespace
