// Malformed traffic, concurrent starts and a clean stop on SIGTERM.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "harness.hpp"

using namespace devserver_test;

namespace {

// Sends raw bytes and returns whatever comes back before the server closes the connection
// (a half-close would make the server drop its reply, so the requests ask for closing).
std::string raw_exchange(int port, const std::string& bytes) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      // One whole reply is enough; a kept-alive connection would otherwise idle until closed.
      size_t head = out.find("\r\n\r\n");
      if (head == std::string::npos) continue;
      size_t length = 0;
      size_t cl = out.find("Content-Length: ");
      if (cl != std::string::npos && cl < head) length = std::stoul(out.substr(cl + 16));
      if (out.size() >= head + 4 + length) break;
    }
  }
  close(fd);
  return out;
}

}  // namespace

TEST(DevServerRobustness, MalformedTrafficNeverTakesTheServerDown) {
  auto server = ServerProcess::start(with_faults());
  Api api(*server);
  api.login("alice@example.test");
  std::string token = api.token;
  auto auth = "Authorization: Bearer " + token + "\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    const char* expect_status;  // nullptr: any (or no) reply
  };
  const std::vector<Case> cases = {
      {"garbage line", "GARBAGE\r\n\r\n", "400"},
      {"binary noise", std::string("\x00\xff\x13\x37\r\n\r\n", 8), nullptr},
      {"huge address", "GET /api/v1/" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
       nullptr},
      {"huge header",
       "GET /api/v1/projects HTTP/1.1\r\nX-Big: " + std::string(20000, 'b') + "\r\n\r\n", nullptr},
      {"short body",
       "POST /api/v1/time/start HTTP/1.1\r\nHost: x\r\n" + auth + "Content-Length: 50\r\n\r\n{\"no",
       nullptr},
      {"bad chunk",
       "POST /api/v1/time/start HTTP/1.1\r\nHost: x\r\n" + auth +
           "Transfer-Encoding: chunked\r\n\r\nZZ\r\n",
       nullptr},
      {"invalid UTF-8 JSON",
       "POST /api/v1/time/start HTTP/1.1\r\nConnection: close\r\nHost: x\r\n" + auth +
           "Content-Length: 16\r\n\r\n{\"notes\":\"\xc3\x28\"}  ",
       "400"},
      {"control characters in the path",
       "GET /api/v1/%0a%ff%00x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "404"},
      {"invalid UTF-8 in a path",
       "GET /api/v1/time/%ff%fe HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "404"},
  };
  for (const auto& c : cases) {
    std::string reply = raw_exchange(server->port(), c.bytes);
    if (c.expect_status) {
      EXPECT_NE(reply.find(std::string("HTTP/1.1 ") + c.expect_status), std::string::npos)
          << c.name << ": " << reply.substr(0, 200);
    }
    Reply alive = api.get("/projects");
    ASSERT_EQ(alive.status, 200) << "after " << c.name;
  }
  // Nothing was stored by any of them, and the log still has one line per request.
  EXPECT_TRUE(api.dump()["timeEntries"].empty());
  for (const auto& line : server->log_lines()) EXPECT_EQ(line.find('\r'), std::string::npos);
}

TEST(DevServerRobustness, ConcurrentStartsLeaveExactlyOneRunningEntry) {
  auto server = ServerProcess::start(with_faults());
  Api api(*server);
  api.login("alice@example.test");
  constexpr int kStarts = 12;
  std::vector<int> statuses(kStarts, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kStarts; ++i)
    threads.emplace_back([&, i] {
      statuses[i] = api.post("/time/start", {{"notes", std::to_string(i)}}).status;
    });
  for (auto& t : threads) t.join();
  for (int s : statuses) EXPECT_EQ(s, 200);
  json d = api.dump();
  ASSERT_EQ(d["timeEntries"].size(), static_cast<size_t>(kStarts));
  int running = 0;
  for (const auto& e : d["timeEntries"]) running += e["endTime"].is_null();
  EXPECT_EQ(running, 1);
}

TEST(DevServerRobustness, SigtermStopsTheServerCleanly) {
  auto server = ServerProcess::start();
  Api api(*server);
  api.login("alice@example.test");
  int status = server->kill_and_wait(SIGTERM);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(DevServerRobustness, ListensOnTheLoopbackAddressOnly) {
  auto server = ServerProcess::start();
  auto connects = [&](const char* address) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server->port()));
    inet_pton(AF_INET, address, &addr.sin_addr);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
  };
  EXPECT_TRUE(connects("127.0.0.1"));
  // Another loopback address reaches this host too, but not a socket bound to 127.0.0.1 alone
  // (a wildcard-bound one would accept it, as it would accept the host's other addresses).
  EXPECT_FALSE(connects("127.0.0.2"));
}
