#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace devserver_test {

using nlohmann::json;

// A fresh private directory under the system's temporary directory, removed at exit.
std::string make_temp_dir();

// The seed every suite starts from: two organisations and three users
// (alice: org_a; bob: org_b; carol: org_a and org_b).
json test_seed();
inline constexpr const char* kPassword = "correct horse 42";

struct StartOptions {
  bool faults = false;
  std::optional<size_t> max_body;
  std::string db_path;  // empty: a new database in a new directory
  json seed = nullptr;  // null: test_seed()
  bool no_seed = false;
  std::vector<std::string> extra_args;
};

inline StartOptions with_faults() {
  StartOptions o;
  o.faults = true;
  return o;
}

// The real server binary run as a child process; the first line of its standard output is
// read for the port and admin token, the rest is collected in the background.
class ServerProcess {
 public:
  static std::unique_ptr<ServerProcess> start(const StartOptions& options = {});
  ~ServerProcess();

  int port() const { return port_; }
  const std::string& admin_token() const { return admin_token_; }
  const std::string& base_url() const { return base_url_; }
  const json& first_line() const { return first_line_; }
  const std::string& db_path() const { return db_path_; }
  pid_t pid() const { return pid_; }

  // Sends a signal and waits for the process; returns its wait status.
  int kill_and_wait(int sig);
  std::vector<std::string> log_lines();
  // The server logs after replying, so a line may trail its reply; waits (boundedly, not
  // as a timing check) until some line contains the text.
  bool wait_for_log_line(const std::string& text);

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string admin_token_, base_url_, db_path_;
  json first_line_;
  int out_fd_ = -1;
  std::thread reader_;
  std::mutex lines_mutex_;
  std::vector<std::string> lines_;
};

// Runs the server binary with arguments to completion; returns exit status and stdout.
std::pair<int, std::string> run_tool(const std::vector<std::string>& args);

struct Reply {
  int status = 0;  // 0: no reply at all
  std::string body;
  json json_body;  // discarded when the body is not JSON
  httplib::Headers headers;
  bool has_reply() const { return status != 0; }
  std::string header(const std::string& name) const;
};

// A client of the REST interface as the UI layer uses it.
class Api {
 public:
  explicit Api(const ServerProcess& server) : port_(server.port()), admin_(server.admin_token()) {}

  std::string token;
  std::string org;

  Reply get(const std::string& path, httplib::Headers extra = {}) const;
  Reply post(const std::string& path, const json& body, httplib::Headers extra = {}) const;
  Reply post_raw(const std::string& path, const std::string& body,
                 httplib::Headers extra = {}) const;
  Reply request(const std::string& method, const std::string& full_path, const std::string& body,
                httplib::Headers headers) const;

  // Signs in with e-mail and password; sets token and org from the reply.
  json login(const std::string& email, const std::string& password = kPassword);

  // Admin interface (servers started with faults).
  Reply admin(const std::string& method, const std::string& path, const json& body = nullptr) const;
  json dump() const;

  int port() const { return port_; }

 private:
  httplib::Headers auth_headers() const;
  int port_;
  std::string admin_;
};

// A fresh server with its fault switches on and alice signed in; the server's clock in
// milliseconds through `ms` and `advance_clock`.
class SignedInServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = ServerProcess::start(with_faults());
    api = std::make_unique<Api>(*server);
    api->login("alice@example.test");
  }
  static int64_t ms(const json& text);
  void advance_clock(int64_t ms_) {
    ASSERT_EQ(api->admin("POST", "/__admin/clock", {{"advanceMs", ms_}}).status, 200);
  }
  std::unique_ptr<ServerProcess> server;
  std::unique_ptr<Api> api;
};

}  // namespace devserver_test
