#include "harness.hpp"

#include "util.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace devserver_test {

namespace {

// Never destroyed, so that the clean-up at exit can still read it.
std::vector<std::string>& temp_dirs() {
  static auto* dirs = new std::vector<std::string>();
  return *dirs;
}

struct TempCleanup {
  ~TempCleanup() {
    for (const auto& d : temp_dirs()) {
      std::error_code ec;
      std::filesystem::remove_all(d, ec);
    }
  }
} g_cleanup;

pid_t spawn(const std::vector<std::string>& args, int& out_fd) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
  std::vector<char*> argv;
  std::string bin = PENDULA_DEVSERVER_BIN;
  argv.push_back(bin.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    throw std::runtime_error("cannot start " + bin);
  }
  out_fd = pipe_fds[0];
  return pid;
}

// Reads one line; gives up when the process ends or after a generous bound.
std::optional<std::string> read_line(int fd, int timeout_ms) {
  std::string line;
  char c;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, timeout_ms);
    if (r <= 0) return std::nullopt;
    ssize_t n = read(fd, &c, 1);
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

}  // namespace

std::string make_temp_dir() {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / "pendula-devserver-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  temp_dirs().push_back(tmpl);
  return tmpl;
}

json test_seed() {
  return {
      {"organizations",
       json::array({{{"id", "org_a"}, {"name", "Alpha"}}, {{"id", "org_b"}, {"name", "Beta"}}})},
      {"users", json::array({{{"email", "alice@example.test"},
                              {"fullName", "Alice Able"},
                              {"password", kPassword},
                              {"organizations", json::array({"org_a"})}},
                             {{"email", "bob@example.test"},
                              {"fullName", "Bob Baker"},
                              {"password", kPassword},
                              {"organizations", json::array({"org_b"})}},
                             {{"email", "carol@example.test"},
                              {"fullName", "Carol Cole"},
                              {"password", kPassword},
                              {"organizations", json::array({"org_a", "org_b"})},
                              {"termsAcceptedAt", "2026-01-02T03:04:05.000Z"},
                              {"privacyAcceptedAt", "2026-01-02T03:04:05.000Z"},
                              {"termsVersion", "2026.8"}}})},
      {"projects",
       json::array(
           {{{"id", "p_web"},
             {"organizationId", "org_a"},
             {"name", "Web"},
             {"code", "WEB"},
             {"clientName", "Acme"},
             {"screenshotIntervalMins", 1},
             {"blurScreenshots", false},
             {"tasks",
              json::array({{{"id", "t_web_1"}, {"name", "Landing"}, {"priority", "HIGH"}},
                           {{"id", "t_web_2"}, {"name", "Footer"}, {"priority", "LOW"}}})}},
            {{"id", "p_legal"},
             {"organizationId", "org_a"},
             {"name", "Legal"},
             {"code", "LEG"},
             {"clientName", "Globex"},
             {"screenshotIntervalMins", 5},
             {"blurScreenshots", true},
             {"tasks",
              json::array({{{"id", "t_legal_1"}, {"name", "NDA"}, {"priority", "MEDIUM"}}})}},
            {{"id", "p_beta"},
             {"organizationId", "org_b"},
             {"name", "Beta project"},
             {"code", "BET"},
             {"clientName", "Initech"},
             {"screenshotIntervalMins", 0},
             {"blurScreenshots", false},
             {"tasks",
              json::array({{{"id", "t_beta_1"}, {"name", "Beta task"}, {"priority", "LOW"}}})}}})}};
}

std::unique_ptr<ServerProcess> ServerProcess::start(const StartOptions& options) {
  auto p = std::unique_ptr<ServerProcess>(new ServerProcess());
  std::string dir = make_temp_dir();
  p->db_path_ = options.db_path.empty() ? dir + "/devserver.sqlite" : options.db_path;
  std::vector<std::string> args = {"--db", p->db_path_, "--port", "0"};
  if (!options.no_seed) {
    std::string seed_path = dir + "/seed.json";
    std::ofstream(seed_path) << (options.seed.is_null() ? test_seed() : options.seed).dump();
    args.insert(args.end(), {"--seed", seed_path});
  }
  if (options.faults) args.push_back("--faults");
  if (options.max_body) args.insert(args.end(), {"--max-body", std::to_string(*options.max_body)});
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  p->pid_ = spawn(args, p->out_fd_);
  auto line = read_line(p->out_fd_, 60000);
  if (!line) throw std::runtime_error("the server printed no first line");
  p->first_line_ = json::parse(*line);
  p->port_ = p->first_line_.at("port").get<int>();
  p->base_url_ = p->first_line_.at("baseUrl").get<std::string>();
  if (p->first_line_.at("adminToken").is_string())
    p->admin_token_ = p->first_line_.at("adminToken").get<std::string>();
  ServerProcess* raw = p.get();
  p->reader_ = std::thread([raw] {
    while (auto l = read_line(raw->out_fd_, -1)) {
      std::lock_guard lock(raw->lines_mutex_);
      raw->lines_.push_back(*l);
    }
  });
  return p;
}

int ServerProcess::kill_and_wait(int sig) {
  int status = 0;
  if (pid_ > 0) {
    ::kill(pid_, sig);
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  if (reader_.joinable()) reader_.join();
  if (out_fd_ >= 0) close(out_fd_);
  out_fd_ = -1;
  return status;
}

ServerProcess::~ServerProcess() {
  kill_and_wait(SIGTERM);
}

std::vector<std::string> ServerProcess::log_lines() {
  std::lock_guard lock(lines_mutex_);
  return lines_;
}

bool ServerProcess::wait_for_log_line(const std::string& text) {
  for (int i = 0; i < 4000; ++i) {
    for (const auto& l : log_lines())
      if (l.find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::pair<int, std::string> run_tool(const std::vector<std::string>& args) {
  int fd = -1;
  pid_t pid = spawn(args, fd);
  std::string out;
  char buf[4096];
  // A tool that should have ended but serves instead must not hang the suite: after a
  // generous bound without output it is killed and reported as failed.
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 60000) <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::string Reply::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

Reply Api::request(const std::string& method, const std::string& full_path, const std::string& body,
                   httplib::Headers headers) const {
  httplib::Client cli("127.0.0.1", port_);
  cli.set_read_timeout(30, 0);
  cli.set_connection_timeout(10, 0);
  httplib::Result res(nullptr, httplib::Error::Unknown);
  if (method == "GET")
    res = cli.Get(full_path, headers);
  else if (method == "POST")
    res = cli.Post(full_path, headers, body, "application/json");
  else if (method == "DELETE")
    res = cli.Delete(full_path, headers);
  else if (method == "OPTIONS")
    res = cli.Options(full_path, headers);
  else if (method == "PUT")
    res = cli.Put(full_path, headers, body, "application/json");
  Reply r;
  if (!res) return r;
  r.status = res->status;
  r.body = res->body;
  r.headers = res->headers;
  r.json_body = json::parse(r.body, nullptr, false);
  return r;
}

httplib::Headers Api::auth_headers() const {
  httplib::Headers h;
  if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
  if (!org.empty()) h.emplace("x-organization-id", org);
  return h;
}

Reply Api::get(const std::string& path, httplib::Headers extra) const {
  auto h = auth_headers();
  h.insert(extra.begin(), extra.end());
  return request("GET", "/api/v1" + path, "", h);
}

Reply Api::post(const std::string& path, const json& body, httplib::Headers extra) const {
  return post_raw(path, body.dump(), std::move(extra));
}

Reply Api::post_raw(const std::string& path, const std::string& body,
                    httplib::Headers extra) const {
  auto h = auth_headers();
  h.insert(extra.begin(), extra.end());
  return request("POST", "/api/v1" + path, body, h);
}

json Api::login(const std::string& email, const std::string& password) {
  Reply r = request("POST", "/api/v1/auth/login",
                    json{{"email", email}, {"password", password}}.dump(), {});
  if (r.status != 200) throw std::runtime_error("login failed: " + r.body);
  token = r.json_body["data"]["token"].get<std::string>();
  org = r.json_body["data"]["activeOrganization"]["id"].get<std::string>();
  return r.json_body["data"];
}

Reply Api::admin(const std::string& method, const std::string& path, const json& body) const {
  httplib::Headers h{{"Authorization", "Bearer " + admin_}};
  return request(method, path, body.is_null() ? "" : body.dump(), h);
}

json Api::dump() const {
  Reply r = admin("GET", "/__admin/dump");
  if (r.status != 200) throw std::runtime_error("dump failed: " + r.body);
  return r.json_body;
}

int64_t SignedInServerTest::ms(const json& text) {
  return pendula::devserver::parse_iso(text.get<std::string>()).value();
}

}  // namespace devserver_test
