#include "faults.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

namespace pendula::devserver {

using nlohmann::json;

const char* fault_action_name(FaultAction action) {
  switch (action) {
    case FaultAction::Status:
      return "status";
    case FaultAction::NonJson:
      return "non_json";
    case FaultAction::Close:
      return "close";
    case FaultAction::Delay:
      return "delay";
    case FaultAction::DropReply:
      return "drop_reply";
  }
  return "?";
}

std::optional<std::string> parse_fault(const json& body, Fault& out) {
  if (!body.is_object()) return "body must be a JSON object";
  out = Fault{};
  auto action = body.find("action");
  if (action == body.end() || !action->is_string())
    return "\"action\" must be one of status, non_json, close, delay, drop_reply";
  const auto& a = action->get_ref<const std::string&>();
  if (a == "status")
    out.action = FaultAction::Status;
  else if (a == "non_json")
    out.action = FaultAction::NonJson;
  else if (a == "close")
    out.action = FaultAction::Close;
  else if (a == "delay")
    out.action = FaultAction::Delay;
  else if (a == "drop_reply")
    out.action = FaultAction::DropReply;
  else
    return "\"action\" must be one of status, non_json, close, delay, drop_reply";
  out.status = out.action == FaultAction::NonJson ? 502 : 503;

  if (auto it = body.find("count"); it != body.end()) {
    if (!it->is_number_integer() || it->get<int64_t>() < 1 || it->get<int64_t>() > 100000)
      return "\"count\" must be a whole number from 1 to 100000";
    out.remaining = static_cast<int>(it->get<int64_t>());
  }
  if (auto it = body.find("path"); it != body.end() && !it->is_null()) {
    if (!it->is_string() || it->get_ref<const std::string&>().empty() ||
        it->get_ref<const std::string&>()[0] != '/')
      return "\"path\" must be a text beginning with /";
    out.path = it->get<std::string>();
  }
  if (auto it = body.find("method"); it != body.end() && !it->is_null()) {
    if (!it->is_string()) return "\"method\" must be a text";
    std::string m = it->get<std::string>();
    for (auto& c : m) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (m != "GET" && m != "POST" && m != "OPTIONS" && m != "DELETE")
      return "\"method\" must be GET, POST, OPTIONS or DELETE";
    out.method = m;
  }
  if (auto it = body.find("status"); it != body.end()) {
    if (!it->is_number_integer() || it->get<int64_t>() < 200 || it->get<int64_t>() > 599)
      return "\"status\" must be an HTTP status from 200 to 599";
    out.status = static_cast<int>(it->get<int64_t>());
  }
  if (auto it = body.find("delayMs"); it != body.end()) {
    if (!it->is_number_integer() || it->get<int64_t>() < 0 || it->get<int64_t>() > 600000)
      return "\"delayMs\" must be a whole number of milliseconds from 0 to 600000";
    out.delay_ms = it->get<int64_t>();
  } else if (out.action == FaultAction::Delay) {
    return "\"delayMs\" is required for a delay";
  }
  return std::nullopt;
}

void FaultPlan::add(Fault fault) {
  std::lock_guard lock(mutex_);
  faults_.push_back(std::move(fault));
}

void FaultPlan::clear() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

size_t FaultPlan::pending() const {
  std::lock_guard lock(mutex_);
  return faults_.size();
}

std::optional<Fault> FaultPlan::take(const std::string& method, const std::string& full_path,
                                     const std::string& relative_path) {
  std::lock_guard lock(mutex_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    // Preflights are the browser's, not the client's requests; only an explicit OPTIONS
    // fault touches them.
    if (it->method ? *it->method != method : method == "OPTIONS") continue;
    if (it->path && *it->path != full_path && *it->path != relative_path) continue;
    Fault hit = *it;
    if (--it->remaining <= 0) faults_.erase(it);
    return hit;
  }
  return std::nullopt;
}

namespace {

bool same_endpoint(const sockaddr_storage& ss, const std::string& addr, int port) {
  char text[INET6_ADDRSTRLEN] = {};
  int p = -1;
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    p = ntohs(in->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    p = ntohs(in6->sin6_port);
  } else {
    return false;
  }
  return p == port && (addr.empty() || addr == text);
}

}  // namespace

bool shutdown_connection(const std::string& remote_addr, int remote_port, int local_port) {
  // The HTTP library does not hand its sockets to handlers, so find ours among the open
  // descriptors by its two endpoints (unique for a live TCP connection).
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return false;
  bool done = false;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd == dirfd(dir)) continue;
    struct stat st;
    if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t len = sizeof local;
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
    len = sizeof peer;
    if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (!same_endpoint(local, "", local_port) || !same_endpoint(peer, remote_addr, remote_port))
      continue;
    shutdown(static_cast<int>(fd), SHUT_RDWR);
    done = true;
    break;
  }
  closedir(dir);
  return done;
}

}  // namespace pendula::devserver
