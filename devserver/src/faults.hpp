#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pendula::devserver {

enum class FaultAction { Status, NonJson, Close, Delay, DropReply };

struct Fault {
  int remaining = 1;
  std::optional<std::string> path;    // matched against the path with or without the base
  std::optional<std::string> method;  // upper case
  FaultAction action = FaultAction::Status;
  int status = 503;
  int64_t delay_ms = 0;
};

// Parses an admin request body; returns an error text on bad input.
std::optional<std::string> parse_fault(const nlohmann::json& body, Fault& out);

const char* fault_action_name(FaultAction action);

class FaultPlan {
 public:
  void add(Fault fault);
  void clear();
  size_t pending() const;
  // Takes one use of the first armed fault that matches the request.
  std::optional<Fault> take(const std::string& method, const std::string& full_path,
                            const std::string& relative_path);

 private:
  mutable std::mutex mutex_;
  std::vector<Fault> faults_;
};

// Shuts down the accepted socket whose peer is remote_addr:remote_port on local_port, so
// that the client sees the connection end without any reply. True when one was found.
bool shutdown_connection(const std::string& remote_addr, int remote_port, int local_port);

}  // namespace pendula::devserver
