#include "platform/linux/instance/instance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pendula::platform::instance::forward_to_running_instance;
using pendula::platform::instance::HandOver;
using pendula::platform::instance::InstanceListener;
using pendula::platform::instance::new_message_id;
using pendula::platform::instance::send_hand_over;
using Clock = std::chrono::steady_clock;

// A fresh directory whose path is exactly `length` characters when that is longer
// than the temporary directory's own name (nested, as no single name may pass 255).
struct TempDir {
  fs::path root;
  fs::path path;
  explicit TempDir(std::size_t length = 0) {
    char tmpl[] = "/tmp/pendula-instance-XXXXXX";
    root = ::mkdtemp(tmpl);
    std::string text = root.string();
    while (text.size() < length) {
      const std::size_t part = std::min<std::size_t>(60, length - text.size() - 1);
      text += "/" + std::string(std::max<std::size_t>(part, 1), 'd');
    }
    path = text;
    fs::create_directories(path);
    ::chmod(path.c_str(), 0755);  // the listener must tighten this
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

struct Inbox {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> messages;
  InstanceListener::Handler handler() {
    return [this](std::vector<std::string> links) {
      std::lock_guard lock(m);
      messages.push_back(std::move(links));
      cv.notify_all();
    };
  }
  // Waits, up to `within`, until `count` messages have arrived.
  bool wait_for(std::size_t count, std::chrono::milliseconds within = 5s) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, within, [&] { return messages.size() >= count; });
  }
  std::vector<std::vector<std::string>> all() {
    std::lock_guard lock(m);
    return messages;
  }
};

std::unique_ptr<InstanceListener> listen_on(const fs::path& dir, Inbox& inbox) {
  auto started = InstanceListener::start(dir, inbox.handler());
  EXPECT_TRUE(started.ok()) << started.error();
  return started ? std::move(*started) : nullptr;
}

// Connects the way any local program could, through the directory's descriptor so that
// long paths work here too; -1 when nothing listens.
int raw_connect(const fs::path& dir) {
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return -1;
  const std::string name = "/proc/self/fd/" + std::to_string(dir_fd) + "/instance.sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, name.c_str());
  const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::close(dir_fd);
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `text` whole on a connection of its own; true when the listener answered.
bool send_raw(const fs::path& dir, const std::string& text, bool read_answer = true) {
  int fd = raw_connect(dir);
  if (fd < 0) return false;
  (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  char c = 0;
  bool answered = false;
  if (read_answer) {
    pollfd p{fd, POLLIN, 0};
    answered = ::poll(&p, 1, 5000) == 1 && ::recv(fd, &c, 1, 0) == 1 && c == '\n';
  }
  ::close(fd);
  return answered;
}

std::string message(const std::string& id, const std::string& links) {
  return R"({"id":")" + id + R"(","links":)" + links + "}";
}

TEST(Instance, HandOverWorksWhateverTheDataFoldersLength) {
  for (std::size_t length : {0u, 107u, 200u}) {
    SCOPED_TRACE("data folder of " + std::to_string(length) + " characters");
    TempDir dir(length);
    if (length) {
      ASSERT_EQ(dir.path.string().size(), length);
    }
    Inbox inbox;
    auto listener = listen_on(dir.path, inbox);
    ASSERT_TRUE(listener);

    // Only this user gets in: the folder is closed to others, the socket too.
    struct stat st {};
    ASSERT_EQ(::stat(dir.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::lstat((dir.path / "instance.sock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const std::vector<std::vector<std::string>> cases = {
        {"pendula://auth/callback#token=a", "pendula://auth/callback?error=b"},
        {},  // a plain request to come forward
        {"pendula://x/\xc3\xa9t\xc3\xa9 \"quoted\""},
        {std::string(100000, 'p')},
    };
    for (const auto& links : cases) {
      auto sent = forward_to_running_instance(dir.path, links);
      ASSERT_TRUE(sent.ok()) << sent.error();
    }
    ASSERT_TRUE(inbox.wait_for(cases.size()));
    EXPECT_EQ(inbox.all(), cases);
  }
}

TEST(Instance, StaleSocketIsReplacedLiveOneIsNot) {
  TempDir dir(200);
  {
    // A socket file left behind by a copy that died without clean-up.
    int dir_fd = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path,
                ("/proc/self/fd/" + std::to_string(dir_fd) + "/instance.sock").c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    ::close(dir_fd);
  }
  EXPECT_FALSE(forward_to_running_instance(dir.path, {"pendula://a"}, 200ms).ok());
  Inbox inbox;
  auto first = listen_on(dir.path, inbox);
  ASSERT_TRUE(first);
  Inbox other;
  auto second = InstanceListener::start(dir.path, other.handler());
  EXPECT_FALSE(second.ok());
  ASSERT_TRUE(forward_to_running_instance(dir.path, {"pendula://a"}).ok());
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.all(), (std::vector<std::vector<std::string>>{{"pendula://a"}}));
}

TEST(Instance, ALiveCopyWithAFullQueueIsNotReplaced) {
  TempDir dir;
  int dir_fd = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
  int busy = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path,
              ("/proc/self/fd/" + std::to_string(dir_fd) + "/instance.sock").c_str());
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(busy, 0), 0);
  // Fill its queue: connections it has not taken yet.
  std::vector<int> waiting;
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      break;
    }
    waiting.push_back(fd);
  }
  Inbox inbox;
  auto second = InstanceListener::start(dir.path, inbox.handler());
  EXPECT_FALSE(second.ok());
  struct stat st {};
  EXPECT_EQ(::lstat((dir.path / "instance.sock").c_str(), &st), 0) << "the busy copy's socket is gone";
  for (int fd : waiting) ::close(fd);
  ::close(busy);
  ::close(dir_fd);
}

TEST(Instance, UnreadableMessagesAreNotAnsweredAndChangeNothing) {
  TempDir dir;
  Inbox inbox;
  auto listener = listen_on(dir.path, inbox);
  ASSERT_TRUE(listener);
  const std::string id = new_message_id();
  const std::string bad[] = {
      "not json",
      R"(["pendula://a"])",  // links without an id
      message("0123", R"(["pendula://a"])"),
      message(std::string(32, 'A'), R"(["pendula://a"])"),
      message(id, R"(["pendula://a", 1])"),
      message(id, R"("pendula://a")"),
      message(id, R"([["pendula://a"]])"),
      R"({"id":")" + id + R"("})",
      R"({"id":")" + id + R"(","links":[],"more":1})",
      "",
      message(id, "[\"" + std::string(pendula::platform::instance::kMaxMessageBytes, 'p') + "\"]"),
  };
  for (const auto& text : bad) EXPECT_FALSE(send_raw(dir.path, text)) << text.substr(0, 80);
  // A good message after them is the first one the handler sees.
  EXPECT_TRUE(send_raw(dir.path, message(id, R"(["pendula://good"])")));
  ASSERT_TRUE(inbox.wait_for(1));
  listener.reset();
  EXPECT_EQ(inbox.all(), (std::vector<std::vector<std::string>>{{"pendula://good"}}));
}

TEST(Instance, ListenerEndRemovesSocketAndForwardFails) {
  TempDir dir;
  Inbox inbox;
  {
    auto listener = listen_on(dir.path, inbox);
    ASSERT_TRUE(listener);
  }
  EXPECT_FALSE(fs::exists(dir.path / "instance.sock"));
  EXPECT_FALSE(forward_to_running_instance(dir.path, {}, 200ms).ok());
}

TEST(Instance, ASenderWaitsForACopyThatIsStillStarting) {
  TempDir dir(200);
  Inbox inbox;
  auto sending = std::async(std::launch::async, [&] {
    return forward_to_running_instance(dir.path, {"pendula://late"}, 5s);
  });
  std::this_thread::sleep_for(300ms);  // the copy opens its socket only now
  auto listener = listen_on(dir.path, inbox);
  ASSERT_TRUE(listener);
  auto sent = sending.get();
  EXPECT_TRUE(sent.ok()) << sent.error();
  listener.reset();
  EXPECT_EQ(inbox.all(), (std::vector<std::vector<std::string>>{{"pendula://late"}}));
}

TEST(Instance, ASenderGivesUpAtItsDeadlineWhenTheCopyNeverAnswers) {
  TempDir dir;
  // A copy that is stuck: its socket takes connections into the queue but never reads.
  int dir_fd = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
  int stuck = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path,
              ("/proc/self/fd/" + std::to_string(dir_fd) + "/instance.sock").c_str());
  ASSERT_EQ(::bind(stuck, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(stuck, 4), 0);
  // Returns (the test's time limit guards a hang) with an error.
  auto sent = forward_to_running_instance(dir.path, {"pendula://x"}, 300ms);
  EXPECT_FALSE(sent.ok());
  ::close(stuck);
  ::close(dir_fd);
}

TEST(Instance, AResendWithTheSameIdIsDeliveredOnce) {
  struct Case {
    const char* name;
    // Sends over `dir`; ids are made by the case.
    std::function<void(const fs::path& dir)> send;
    std::size_t deliveries;
  };
  const Case cases[] = {
      {"the same message sent twice",
       [](const fs::path& dir) {
         const HandOver m{new_message_id(), {"pendula://once"}};
         ASSERT_TRUE(send_hand_over(dir, m, Clock::now() + 5s).ok());
         ASSERT_TRUE(send_hand_over(dir, m, Clock::now() + 5s).ok());
       },
       1},
      {"a retry after the answer was missed",
       [](const fs::path& dir) {
         const HandOver m{new_message_id(), {"pendula://once"}};
         (void)send_raw(dir, pendula::platform::instance::encode(m), /*read_answer=*/false);
         ASSERT_TRUE(send_hand_over(dir, m, Clock::now() + 5s).ok());
       },
       1},
      {"two launches with the same link",
       [](const fs::path& dir) {
         ASSERT_TRUE(forward_to_running_instance(dir, {"pendula://once"}).ok());
         ASSERT_TRUE(forward_to_running_instance(dir, {"pendula://once"}).ok());
       },
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Inbox inbox;
    auto listener = listen_on(dir.path, inbox);
    ASSERT_TRUE(listener);
    c.send(dir.path);
    ASSERT_TRUE(inbox.wait_for(c.deliveries));
    listener.reset();  // no handler runs after this: the count is final
    EXPECT_EQ(inbox.all().size(), c.deliveries);
  }
}

// Connects and writes one byte a second, connecting again whenever it is shut out.
class SlowWriter {
 public:
  explicit SlowWriter(fs::path dir) : dir_(std::move(dir)), thread_([this] { run(); }) {}
  ~SlowWriter() {
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  void run() {
    int fd = -1;
    std::unique_lock lock(m_);
    while (!stop_) {
      if (fd < 0) fd = raw_connect(dir_);
      if (fd >= 0 && ::send(fd, "{", 1, MSG_NOSIGNAL) != 1) {
        ::close(fd);
        fd = -1;
        continue;
      }
      cv_.wait_for(lock, 1s, [&] { return stop_; });
    }
    if (fd >= 0) ::close(fd);
  }
  fs::path dir_;
  std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

TEST(Instance, HeldAndSlowConnectionsDoNotHoldUpAHandOver) {
  struct Case {
    const char* name;
    bool slow_writer;
    int held;
  };
  for (const Case& c : {Case{"a slow writer", true, 0}, Case{"200 held connections", false, 200},
                        Case{"both", true, 200}}) {
    SCOPED_TRACE(c.name);
    TempDir dir(200);
    Inbox inbox;
    auto listener = listen_on(dir.path, inbox);
    ASSERT_TRUE(listener);
    std::optional<SlowWriter> slow;
    if (c.slow_writer) slow.emplace(dir.path);
    std::vector<int> held;
    for (int i = 0; i < c.held; ++i) {
      int fd = raw_connect(dir.path);
      ASSERT_GE(fd, 0) << "held connection " << i;
      if (i % 2) (void)!::send(fd, R"({"id":")", 7, MSG_NOSIGNAL);  // a stalled sender
      held.push_back(fd);
    }

    auto sending = std::async(std::launch::async, [&] {
      return forward_to_running_instance(dir.path, {"pendula://auth/callback#t=1"});
    });
    EXPECT_TRUE(inbox.wait_for(1, 2s)) << "the link did not arrive within 2 s";
    auto sent = sending.get();
    EXPECT_TRUE(sent.ok()) << sent.error();
    listener.reset();
    EXPECT_EQ(inbox.all(), (std::vector<std::vector<std::string>>{{"pendula://auth/callback#t=1"}}));
    for (int fd : held) ::close(fd);
  }
}

TEST(Instance, MessageIdsAreFreshPerLaunch) {
  const std::string a = new_message_id();
  const std::string b = new_message_id();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto round = pendula::platform::instance::decode(
      pendula::platform::instance::encode({a, {"pendula://x", ""}}));
  ASSERT_TRUE(round.has_value());
  EXPECT_EQ(round->id, a);
  EXPECT_EQ(round->links, (std::vector<std::string>{"pendula://x", ""}));
}

TEST(Instance, PeersOfAnotherUserAreIgnored) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  TempDir dir;
  Inbox inbox;
  auto listener = listen_on(dir.path, inbox);
  ASSERT_TRUE(listener);
  // Open the way on purpose so that only the uid check stands between them.
  ::chmod(dir.root.c_str(), 0755);
  ::chmod(dir.path.c_str(), 0755);
  ::chmod((dir.path / "instance.sock").c_str(), 0666);
  pid_t child = ::fork();
  if (child == 0) {
    if (::setuid(65534) != 0) ::_exit(3);
    ::_exit(forward_to_running_instance(dir.path, {"pendula://from-other-user"}, 300ms).ok() ? 0
                                                                                               : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);  // connected, but the message was not taken
  ASSERT_TRUE(forward_to_running_instance(dir.path, {"pendula://mine"}).ok());
  ASSERT_TRUE(inbox.wait_for(1));
  listener.reset();
  EXPECT_EQ(inbox.all(), (std::vector<std::vector<std::string>>{{"pendula://mine"}}));
}

}  // namespace
