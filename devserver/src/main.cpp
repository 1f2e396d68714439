// pendula-devserver: the reference backend for running the tracker and its tests locally.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "auth.hpp"
#include "seed.hpp"
#include "server.hpp"
#include "util.hpp"

using nlohmann::json;
using namespace pendula::devserver;

namespace {

constexpr const char* kUsage =
    "usage:\n"
    "  pendula-devserver --db PATH [--seed FILE] [--port N] [--faults] [--max-body BYTES]\n"
    "                    [--base-path /api/v1]\n"
    "  pendula-devserver make-seed --out FILE [--password PW] [--email E] [--accepted-terms]\n"
    "  pendula-devserver dump --db PATH\n";

int usage_error(const std::string& message) {
  std::cerr << "pendula-devserver: " << message << "\n" << kUsage;
  return 2;
}

struct Args {
  std::vector<std::string> items;
  size_t pos = 0;
  bool more() const { return pos < items.size(); }
  std::string next() { return items[pos++]; }
};

std::optional<long long> parse_number(const std::string& text, long long lo, long long hi) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return std::nullopt;
  return v;
}

int make_seed(Args& args) {
  std::string out, email = "demo@pendula.test", password;
  bool accepted = false;
  while (args.more()) {
    std::string a = args.next();
    if ((a == "--out" || a == "--password" || a == "--email") && !args.more())
      return usage_error(a + " needs a value");
    if (a == "--out")
      out = args.next();
    else if (a == "--password")
      password = args.next();
    else if (a == "--email")
      email = args.next();
    else if (a == "--accepted-terms")
      accepted = true;
    else
      return usage_error("unknown option " + a);
  }
  if (out.empty()) return usage_error("make-seed needs --out FILE");
  if (email.find('@') == std::string::npos) return usage_error("--email must be an e-mail address");
  if (password.empty()) password = random_password();
  DemoSeed seed = make_demo_seed(email, password, accepted);
  {
    std::ofstream file(out, std::ios::trunc);
    file << seed.seed.dump(2) << "\n";
    if (!file) {
      std::cerr << "pendula-devserver: cannot write " << out << "\n";
      return 1;
    }
  }
  std::cout << nlohmann::ordered_json{{"email", seed.email},
                                      {"password", seed.password},
                                      {"organizationId", seed.organization_id}}
                   .dump()
            << std::endl;
  return 0;
}

int dump(Args& args) {
  std::string db_path;
  while (args.more()) {
    std::string a = args.next();
    if (a == "--db" && args.more())
      db_path = args.next();
    else
      return usage_error("unknown option " + a);
  }
  if (db_path.empty()) return usage_error("dump needs --db PATH");
  try {
    Db db(db_path);
    open_schema(db);
    Transaction tx(db);
    json d = dump_database(db);
    tx.commit();
    std::cout << d.dump() << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "pendula-devserver: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

int serve(Args& args) {
  ServerOptions options;
  std::string seed_path;
  int port = 0;
  while (args.more()) {
    std::string a = args.next();
    bool takes_value =
        a == "--db" || a == "--seed" || a == "--port" || a == "--max-body" || a == "--base-path";
    if (takes_value && !args.more()) return usage_error(a + " needs a value");
    if (a == "--db") {
      options.db_path = args.next();
    } else if (a == "--seed") {
      seed_path = args.next();
    } else if (a == "--port") {
      auto v = parse_number(args.next(), 0, 65535);
      if (!v) return usage_error("--port must be a number from 0 to 65535");
      port = static_cast<int>(*v);
    } else if (a == "--max-body") {
      auto v = parse_number(args.next(), 1024, 1LL << 32);
      if (!v) return usage_error("--max-body must be a number of bytes from 1024 to 4294967296");
      options.max_body = static_cast<size_t>(*v);
    } else if (a == "--base-path") {
      std::string base = args.next();
      while (!base.empty() && base.back() == '/') base.pop_back();
      bool ok = !base.empty() && base[0] == '/';
      for (char c : base)
        ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '-' ||
                    c == '_' || c == '.');
      if (!ok) return usage_error("--base-path must be a path such as /api/v1");
      options.base_path = base;
    } else if (a == "--faults") {
      options.faults = true;
    } else if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    } else {
      return usage_error("unknown option " + a);
    }
  }
  if (options.db_path.empty()) return usage_error("--db PATH is required");

  static std::mutex out_mutex;
  options.log = [](const std::string& line) {
    std::lock_guard lock(out_mutex);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  };

  // Signals are taken by one thread; the others must not see them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<DevServer> server;
  try {
    server = std::make_unique<DevServer>(options);
    if (!seed_path.empty()) {
      std::ifstream file(seed_path);
      if (!file) throw std::runtime_error("cannot read seed file " + seed_path);
      std::stringstream text;
      text << file.rdbuf();
      json seed = json::parse(text.str(), nullptr, false);
      if (seed.is_discarded()) throw std::runtime_error("seed file " + seed_path + " is not JSON");
      std::lock_guard lock(server->db_mutex());
      apply_seed(server->db(), seed);
    }
  } catch (const std::exception& e) {
    std::cerr << "pendula-devserver: " << e.what() << "\n";
    return 1;
  }
  int bound = server->bind(port);
  if (bound < 0) {
    std::cerr << "pendula-devserver: cannot listen on 127.0.0.1:" << port << "\n";
    return 1;
  }
  // Members in the documented order, for readers that look at the text.
  nlohmann::ordered_json first = {
      {"event", "listening"},
      {"port", bound},
      {"baseUrl", "http://127.0.0.1:" + std::to_string(bound) + options.base_path},
      {"adminToken", options.faults ? nlohmann::ordered_json(server->admin_token())
                                    : nlohmann::ordered_json(nullptr)}};
  options.log(first.dump());

  std::thread signal_thread([&server, stop_signals] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    server->stop();
  });
  bool ok = server->listen();
  // listen() also returns when binding was lost; wake the signal thread either way.
  pthread_kill(signal_thread.native_handle(), SIGTERM);
  signal_thread.join();
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) args.items.emplace_back(argv[i]);
  try {
    if (args.more() && args.items[0] == "make-seed") {
      args.next();
      return make_seed(args);
    }
    if (args.more() && args.items[0] == "dump") {
      args.next();
      return dump(args);
    }
    return serve(args);
  } catch (const std::exception& e) {
    std::cerr << "pendula-devserver: " << e.what() << "\n";
    return 1;
  }
}
