#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "db.hpp"
#include "faults.hpp"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace pendula::devserver {

inline constexpr const char* kCurrentTermsVersion = "2026.8";
inline constexpr size_t kDefaultMaxBody = 32u * 1024 * 1024;

struct ServerOptions {
  std::string db_path;
  std::string base_path = "/api/v1";
  size_t max_body = kDefaultMaxBody;
  bool faults = false;
  // Receives one line per request (without the newline).
  std::function<void(const std::string&)> log;
};

// Everything stored, for tests: entries, activities, screenshots (metadata and byte length),
// heartbeat counts, users without secrets.
nlohmann::json dump_database(Db& db);

class DevServer {
 public:
  explicit DevServer(ServerOptions options);
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  Db& db() { return db_; }
  std::mutex& db_mutex() { return db_mutex_; }

  // Binds 127.0.0.1:port (0 = any free port); returns the port, or -1.
  int bind(int port);
  // Serves until stop(); returns false if the server could not run.
  bool listen();
  void stop();

  int port() const { return port_; }
  // Empty unless fault injection is on.
  const std::string& admin_token() const { return admin_token_; }

 private:
  struct Impl;
  ServerOptions options_;
  Db db_;
  std::mutex db_mutex_;
  std::string admin_token_;
  int port_ = -1;
  std::unique_ptr<httplib::Server> http_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pendula::devserver
