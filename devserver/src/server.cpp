#include "server.hpp"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "auth.hpp"
#include "util.hpp"

namespace pendula::devserver {

using nlohmann::json;

namespace {

constexpr int64_t kSessionLifetimeMs = 30LL * 24 * 3600 * 1000;
constexpr int64_t kSignInTokenLifetimeMs = 10LL * 60 * 1000;
constexpr size_t kMaxJsonDepth = 64;
constexpr size_t kMaxTextMember = 10000;
constexpr size_t kMaxActivitiesPerBatch = 5000;
// How far a stop's "endTime" may lie ahead of the server's clock and still count as the
// client's clock running a little fast (it is then taken as now); further ahead is refused.
constexpr int64_t kStopClockSkewMs = 2LL * 60 * 1000;
const char* kJpegPrefix = "data:image/jpeg;base64,";

// A failure that becomes a JSON error reply; the request's transaction is rolled back.
struct ApiError {
  int status;
  std::string message;
  std::string code;
  json details = nullptr;
};

[[noreturn]] void fail(int status, std::string message, std::string code, json details = nullptr) {
  throw ApiError{status, std::move(message), std::move(code), std::move(details)};
}

[[noreturn]] void bad_request(std::string message) {
  fail(400, std::move(message), "BAD_REQUEST");
}

json error_body(int status, const std::string& message, const std::string& code,
                const json& details = nullptr) {
  json body = {{"success", false}, {"message", message}, {"error", code}, {"statusCode", status}};
  if (!details.is_null()) body["details"] = details;
  return body;
}

// Replies may quote request texts (paths, identifiers); invalid UTF-8 in them is replaced
// rather than allowed to fail the reply.
std::string dump_safe(const json& body) {
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

void send_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(dump_safe(body), "application/json; charset=utf-8");
}

bool valid_utf8(const std::string& text) {
  try {
    (void)json(text).dump();
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

// Decoded paths may hold control characters; the log stays one line per request.
std::string log_safe(std::string text) {
  for (auto& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return text;
}

const char* default_message(int status) {
  switch (status) {
    case 400:
      return "The request could not be read";
    case 401:
      return "Authentication required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not found";
    case 405:
      return "Method not allowed";
    case 413:
      return "Request body is too large";
    case 414:
      return "Request address is too long";
    case 431:
      return "Request headers are too large";
    default:
      return status >= 500 ? "Internal server error" : "Request failed";
  }
}

// ---- reading request members ----------------------------------------------------------

std::optional<std::string> opt_string(const json& body, const char* key,
                                      size_t max_len = kMaxTextMember) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) bad_request(std::string("\"") + key + "\" must be a string");
  if (it->get_ref<const std::string&>().size() > max_len)
    bad_request(std::string("\"") + key + "\" is too long");
  return it->get<std::string>();
}

std::string req_string(const json& body, const char* key, size_t max_len = kMaxTextMember) {
  auto v = opt_string(body, key, max_len);
  if (!v || v->empty()) bad_request(std::string("\"") + key + "\" is required");
  return *v;
}

std::optional<bool> opt_bool(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_boolean()) bad_request(std::string("\"") + key + "\" must be true or false");
  return it->get<bool>();
}

double number_in(const json& body, const char* key, double lo, double hi, double fallback) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return fallback;
  if (!it->is_number()) bad_request(std::string("\"") + key + "\" must be a number");
  double v = it->get<double>();
  if (!(v >= lo && v <= hi))
    bad_request(std::string("\"") + key + "\" must be from " +
                std::to_string(static_cast<int64_t>(lo)) + " to " +
                std::to_string(static_cast<int64_t>(hi)));
  return v;
}

int64_t count_member(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return 0;
  bool whole = it->is_number_integer() ||
               (it->is_number_float() &&
                it->get<double>() == static_cast<double>(static_cast<int64_t>(it->get<double>())));
  if (!whole) bad_request(std::string("\"") + key + "\" must be a whole number");
  double v = it->get<double>();
  if (v < 0 || v > 1e12) bad_request(std::string("\"") + key + "\" must not be negative");
  return static_cast<int64_t>(v);
}

int64_t req_time(const json& body, const char* key) {
  std::string text = req_string(body, key, 64);
  auto t = parse_iso(text);
  if (!t)
    bad_request(std::string("\"") + key +
                "\" must be an ISO 8601 timestamp, e.g. 2026-01-31T09:00:00.000Z");
  return *t;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool allowed_origin(const std::string& origin) {
  if (origin == "pendula-ui://main") return true;
  for (std::string_view host : {"http://127.0.0.1", "http://localhost"}) {
    if (!starts_with(origin, host)) continue;
    std::string_view rest = std::string_view(origin).substr(host.size());
    if (rest.empty()) return true;
    if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6) continue;
    bool digits = true;
    for (char c : rest.substr(1)) digits = digits && c >= '0' && c <= '9';
    if (digits) return true;
  }
  return false;
}

thread_local std::string t_log_note;

}  // namespace

// ---- the stored records as the wire shows them ------------------------------------------

namespace {

json task_json(Stmt& s, int col) {
  return {{"id", s.text(col)}, {"name", s.text(col + 1)}, {"priority", s.text(col + 2)}};
}

json project_json(Db& db, const std::string& id, bool with_tasks = true) {
  auto s = db.prepare(
      "SELECT id, name, code, client_name, screenshot_interval_mins, blur_screenshots, org_id "
      "FROM projects WHERE id = ?");
  s.bind(1, id);
  if (!s.step()) return nullptr;
  json p = {{"id", s.text(0)},
            {"name", s.text(1)},
            {"code", s.text(2)},
            {"clientName", s.text(3)},
            {"screenshotIntervalMins", s.int64(4)},
            {"blurScreenshots", s.int64(5) != 0},
            {"organizationId", s.text(6)}};
  if (with_tasks) {
    json tasks = json::array();
    auto t = db.prepare(
        "SELECT id, name, priority FROM tasks WHERE project_id = ? ORDER BY position, name");
    t.bind(1, id);
    while (t.step()) tasks.push_back(task_json(t, 0));
    p["tasks"] = std::move(tasks);
  }
  return p;
}

json user_json(Db& db, const std::string& user_id) {
  auto s = db.prepare(
      "SELECT id, email, full_name, terms_accepted_ms, privacy_accepted_ms, terms_version "
      "FROM users WHERE id = ?");
  s.bind(1, user_id);
  if (!s.step()) return nullptr;
  json u = {{"id", s.text(0)}, {"email", s.text(1)}, {"fullName", s.text(2)}};
  if (auto t = s.opt_int64(3)) u["termsAcceptedAt"] = format_iso(*t);
  if (auto t = s.opt_int64(4)) u["privacyAcceptedAt"] = format_iso(*t);
  if (auto v = s.opt_text(5)) u["termsVersion"] = *v;
  bool current = s.opt_int64(3) && s.opt_int64(4) && s.opt_text(5) == kCurrentTermsVersion;
  u["needsLegalAcceptance"] = !current;
  return u;
}

json organizations_json(Db& db, const std::string& user_id) {
  json list = json::array();
  auto s = db.prepare(
      "SELECT o.id, o.name, m.role FROM memberships m JOIN organizations o ON o.id = m.org_id "
      "WHERE m.user_id = ? ORDER BY m.position, o.name");
  s.bind(1, user_id);
  while (s.step()) list.push_back({{"id", s.text(0)}, {"name", s.text(1)}, {"role", s.text(2)}});
  return list;
}

struct EntryRow {
  std::string id, user_id, org_id, notes, source;
  std::optional<std::string> project_id, task_id;
  bool billable = true;
  int64_t start = 0;
  std::optional<int64_t> end, last_heartbeat;
  int64_t heartbeats = 0;
  std::optional<std::string> idem_key, stop_idem_key;
};

constexpr const char* kEntryColumns =
    "id, user_id, org_id, project_id, task_id, notes, is_billable, start_ms, end_ms, "
    "last_heartbeat_ms, heartbeat_count, source, idem_key, stop_idem_key";

EntryRow read_entry(Stmt& s) {
  EntryRow e;
  e.id = s.text(0);
  e.user_id = s.text(1);
  e.org_id = s.text(2);
  e.project_id = s.opt_text(3);
  e.task_id = s.opt_text(4);
  e.notes = s.text(5);
  e.billable = s.int64(6) != 0;
  e.start = s.int64(7);
  e.end = s.opt_int64(8);
  e.last_heartbeat = s.opt_int64(9);
  e.heartbeats = s.int64(10);
  e.source = s.text(11);
  e.idem_key = s.opt_text(12);
  e.stop_idem_key = s.opt_text(13);
  return e;
}

json entry_json(Db& db, const EntryRow& e, int64_t now) {
  int64_t until = e.end ? *e.end : now;
  int64_t seconds = std::max<int64_t>(0, (until - e.start) / 1000);
  json j = {
      {"id", e.id},
      {"projectId", e.project_id ? json(*e.project_id) : json(nullptr)},
      {"taskId", e.task_id ? json(*e.task_id) : json(nullptr)},
      {"notes", e.notes},
      {"isBillable", e.billable},
      {"startTime", format_iso(e.start)},
      {"endTime", e.end ? json(format_iso(*e.end)) : json(nullptr)},
      {"isRunning", !e.end},
      {"durationSeconds", seconds},
      {"elapsedSeconds", seconds},
      {"lastHeartbeatAt", e.last_heartbeat ? json(format_iso(*e.last_heartbeat)) : json(nullptr)},
      {"heartbeatCount", e.heartbeats},
      {"source", e.source}};
  if (e.project_id) {
    json p = project_json(db, *e.project_id);
    if (!p.is_null()) j["project"] = std::move(p);
  }
  if (e.task_id) {
    auto t = db.prepare("SELECT id, name, priority FROM tasks WHERE id = ?");
    t.bind(1, *e.task_id);
    if (t.step()) j["task"] = task_json(t, 0);
  }
  return j;
}

}  // namespace

json dump_database(Db& db) {
  json out;
  json orgs = json::array();
  for (auto s = db.prepare("SELECT id, name FROM organizations ORDER BY id"); s.step();)
    orgs.push_back({{"id", s.text(0)}, {"name", s.text(1)}});
  out["organizations"] = std::move(orgs);

  json users = json::array();
  std::vector<std::string> user_ids;
  for (auto s =
           db.prepare("SELECT id, password_hash IS NOT NULL FROM users ORDER BY created_ms, id");
       s.step();) {
    json u = user_json(db, s.text(0));
    u["hasPassword"] = s.int64(1) != 0;
    json ids = json::array();
    for (const auto& o : organizations_json(db, s.text(0))) ids.push_back(o["id"]);
    u["organizations"] = std::move(ids);
    users.push_back(std::move(u));
  }
  out["users"] = std::move(users);

  json projects = json::array();
  for (auto s = db.prepare("SELECT id FROM projects ORDER BY org_id, position, id"); s.step();)
    projects.push_back(project_json(db, s.text(0)));
  out["projects"] = std::move(projects);

  json entries = json::array();
  json heartbeats = json::object();
  int64_t now = now_ms();
  for (auto s = db.prepare(std::string("SELECT ") + kEntryColumns +
                           " FROM time_entries ORDER BY created_ms, rowid");
       s.step();) {
    EntryRow e = read_entry(s);
    json j = entry_json(db, e, now);
    j.erase("project");
    j.erase("task");
    j["userId"] = e.user_id;
    j["organizationId"] = e.org_id;
    j["idempotencyKey"] = e.idem_key ? json(*e.idem_key) : json(nullptr);
    j["stopIdempotencyKey"] = e.stop_idem_key ? json(*e.stop_idem_key) : json(nullptr);
    heartbeats[e.id] = e.heartbeats;
    entries.push_back(std::move(j));
  }
  out["timeEntries"] = std::move(entries);
  out["heartbeats"] = std::move(heartbeats);

  json activities = json::array();
  for (auto s = db.prepare(
           "SELECT id, time_entry_id, app_name, window_title, duration_seconds, category, "
           "created_ms, idem_key FROM activities ORDER BY created_ms, rowid");
       s.step();)
    activities.push_back({{"id", s.text(0)},
                          {"timeEntryId", s.text(1)},
                          {"appName", s.text(2)},
                          {"windowTitle", s.text(3)},
                          {"durationSeconds", s.real(4)},
                          {"category", s.text(5)},
                          {"createdAt", format_iso(s.int64(6))},
                          {"idempotencyKey", s.is_null(7) ? json(nullptr) : json(s.text(7))}});
  out["activities"] = std::move(activities);

  json shots = json::array();
  for (auto s = db.prepare(
           "SELECT id, time_entry_id, activity_score, mouse_events, keyboard_events, is_blurred, "
           "byte_length, sha256, created_ms, idem_key FROM screenshots ORDER BY created_ms, rowid");
       s.step();)
    shots.push_back({{"id", s.text(0)},
                     {"timeEntryId", s.text(1)},
                     {"activityScore", s.real(2)},
                     {"mouseEvents", s.int64(3)},
                     {"keyboardEvents", s.int64(4)},
                     {"isBlurred", s.int64(5) != 0},
                     {"byteLength", s.int64(6)},
                     {"sha256", s.text(7)},
                     {"createdAt", format_iso(s.int64(8))},
                     {"idempotencyKey", s.is_null(9) ? json(nullptr) : json(s.text(9))}});
  out["screenshots"] = std::move(shots);
  return out;
}

// ---- request handling ---------------------------------------------------------------------

struct Ctx {
  explicit Ctx(const httplib::Request& r) : req(r) {}
  const httplib::Request& req;
  json body = json::object();
  std::string user_id;
  std::string org_id;
  int64_t now = 0;
  // The request's Idempotency-Key, kept with the rows it creates so that tests can tell
  // which logical record each stored row came from. Empty: none.
  std::optional<std::string> idem_key;
};

using ApiHandler = std::function<json(Ctx&)>;

struct Route {
  bool authenticated = true;
  ApiHandler handler;
};

struct DevServer::Impl {
  DevServer& self;
  FaultPlan faults;
  std::atomic<int64_t> clock_offset_ms{0};
  std::map<std::pair<std::string, std::string>, Route> routes;
  std::string dummy_hash;  // verified against when the e-mail is unknown, so timing says nothing

  explicit Impl(DevServer& s) : self(s) {}

  Db& db() { return self.db_; }
  int64_t now() { return now_ms() + clock_offset_ms.load(); }
  const std::string& base() const { return self.options_.base_path; }

  // ---- auth ----
  void authenticate(Ctx& ctx) {
    std::string header = ctx.req.get_header_value("Authorization");
    if (header.empty())
      fail(401, "Authentication required: send \"Authorization: Bearer <token>\"", "UNAUTHORIZED");
    if (header.size() < 8 || to_lower_ascii(header.substr(0, 7)) != "bearer ")
      fail(401, "The Authorization header must be \"Bearer <token>\"", "UNAUTHORIZED");
    std::string token = header.substr(7);
    while (!token.empty() && token.front() == ' ') token.erase(token.begin());
    while (!token.empty() && token.back() == ' ') token.pop_back();
    if (token.empty())
      fail(401, "Authentication required: the bearer token is empty", "UNAUTHORIZED");
    auto s = db().prepare("SELECT user_id, expires_ms FROM sessions WHERE token_hash = ?");
    s.bind(1, token_digest(token));
    if (!s.step() || s.int64(1) <= ctx.now)
      fail(401, "Invalid or expired token. Sign in again.", "UNAUTHORIZED");
    ctx.user_id = s.text(0);

    std::string org = ctx.req.get_header_value("x-organization-id");
    if (!org.empty()) {
      auto m = db().prepare("SELECT 1 FROM memberships WHERE user_id = ? AND org_id = ?");
      m.bind_all(ctx.user_id, org);
      if (!m.step())
        fail(403, "You are not a member of the organization \"" + org + "\"", "FORBIDDEN");
      ctx.org_id = org;
    } else {
      auto m = db().prepare(
          "SELECT org_id FROM memberships WHERE user_id = ? ORDER BY position, org_id LIMIT 1");
      m.bind(1, ctx.user_id);
      if (m.step()) ctx.org_id = m.text(0);
    }
  }

  void require_org(const Ctx& ctx) {
    if (ctx.org_id.empty()) fail(403, "You do not belong to any organization", "FORBIDDEN");
  }

  json sign_in_result(const std::string& user_id, int64_t now) {
    std::string token = new_token();
    db().prepare(
            "INSERT INTO sessions(token_hash, user_id, created_ms, expires_ms) VALUES (?, ?, ?, ?)")
        .bind_all(token_digest(token), user_id, now, now + kSessionLifetimeMs)
        .run();
    json orgs = organizations_json(db(), user_id);
    json result = {{"token", token}, {"user", user_json(db(), user_id)}, {"organizations", orgs}};
    if (!orgs.empty()) result["activeOrganization"] = orgs[0];
    return result;
  }

  // ---- lookups scoped to the caller ----
  std::optional<EntryRow> find_entry(const Ctx& ctx, const std::string& id) {
    auto s = db().prepare(std::string("SELECT ") + kEntryColumns +
                          " FROM time_entries WHERE id = ? AND user_id = ? AND org_id = ?");
    s.bind_all(id, ctx.user_id, ctx.org_id);
    if (!s.step()) return std::nullopt;
    return read_entry(s);
  }

  EntryRow entry_or_404(const Ctx& ctx, const std::string& id) {
    auto e = find_entry(ctx, id);
    // Someone else's entry answers exactly like a missing one.
    if (!e) fail(404, "Time entry \"" + id + "\" was not found", "NOT_FOUND");
    return *e;
  }

  std::optional<EntryRow> running_entry(const Ctx& ctx) {
    auto s = db().prepare(std::string("SELECT ") + kEntryColumns +
                          " FROM time_entries WHERE user_id = ? AND end_ms IS NULL");
    s.bind(1, ctx.user_id);
    if (!s.step()) return std::nullopt;
    return read_entry(s);
  }

  json load_entry(const std::string& id, int64_t now) {
    auto s =
        db().prepare(std::string("SELECT ") + kEntryColumns + " FROM time_entries WHERE id = ?");
    s.bind(1, id);
    s.step();
    return entry_json(db(), read_entry(s), now);
  }

  // Resolves projectId/taskId against the caller's organisation.
  std::pair<std::optional<std::string>, std::optional<std::string>> project_and_task(
      const Ctx& ctx) {
    auto project = opt_string(ctx.body, "projectId", 200);
    auto task = opt_string(ctx.body, "taskId", 200);
    if (project && project->empty()) project.reset();
    if (task && task->empty()) task.reset();
    if (project) {
      auto s = db().prepare("SELECT 1 FROM projects WHERE id = ? AND org_id = ?");
      s.bind_all(*project, ctx.org_id);
      if (!s.step()) fail(404, "Project \"" + *project + "\" was not found", "NOT_FOUND");
    }
    if (task) {
      auto s = db().prepare(
          "SELECT t.project_id FROM tasks t JOIN projects p ON p.id = t.project_id "
          "WHERE t.id = ? AND p.org_id = ?");
      s.bind_all(*task, ctx.org_id);
      if (!s.step()) fail(404, "Task \"" + *task + "\" was not found", "NOT_FOUND");
      if (project && s.text(0) != *project)
        bad_request("Task \"" + *task + "\" does not belong to project \"" + *project + "\"");
      project = s.text(0);
    }
    return {project, task};
  }

  // ---- endpoints ----
  json get_projects(Ctx& ctx) {
    require_org(ctx);
    json list = json::array();
    auto s = db().prepare("SELECT id FROM projects WHERE org_id = ? ORDER BY position, name");
    s.bind(1, ctx.org_id);
    while (s.step()) list.push_back(project_json(db(), s.text(0)));
    return list;
  }

  json get_active(Ctx& ctx) {
    require_org(ctx);
    auto s = db().prepare(std::string("SELECT ") + kEntryColumns +
                          " FROM time_entries WHERE user_id = ? AND org_id = ? AND end_ms IS NULL");
    s.bind_all(ctx.user_id, ctx.org_id);
    if (!s.step()) return nullptr;
    json j = entry_json(db(), read_entry(s), ctx.now);
    j["serverTime"] = format_iso(ctx.now);
    return j;
  }

  json get_entries(Ctx& ctx) {
    require_org(ctx);
    int64_t limit = 10;
    if (ctx.req.has_param("limit")) {
      std::string text = ctx.req.get_param_value("limit");
      char* end = nullptr;
      long long v = text.empty() ? 0 : std::strtoll(text.c_str(), &end, 10);
      if (text.empty() || *end != '\0' || v < 1 || v > 100)
        bad_request("\"limit\" must be a whole number from 1 to 100");
      limit = v;
    }
    json entries = json::array();
    auto s = db().prepare(std::string("SELECT ") + kEntryColumns +
                          " FROM time_entries WHERE user_id = ? AND org_id = ? AND end_ms IS NOT "
                          "NULL ORDER BY end_ms DESC, start_ms DESC, rowid DESC LIMIT ?");
    s.bind_all(ctx.user_id, ctx.org_id, limit);
    while (s.step()) entries.push_back(entry_json(db(), read_entry(s), ctx.now));
    return {{"entries", std::move(entries)}, {"limit", limit}};
  }

  // At most one running entry per user: a new start stops the previous one, ending it at its
  // last heartbeat (the last moment the tracker was known to be running) or now without one.
  json post_start(Ctx& ctx) {
    require_org(ctx);
    auto [project, task] = project_and_task(ctx);
    std::string notes = opt_string(ctx.body, "notes").value_or("");
    bool billable = opt_bool(ctx.body, "isBillable").value_or(true);
    json stopped = nullptr;
    if (auto prev = running_entry(ctx)) {
      int64_t end = prev->last_heartbeat ? *prev->last_heartbeat : ctx.now;
      db().prepare("UPDATE time_entries SET end_ms = ? WHERE id = ?").bind_all(end, prev->id).run();
      stopped = prev->id;
    }
    std::string id = "te_" + random_hex(10);
    db().prepare(
            "INSERT INTO time_entries(id, user_id, org_id, project_id, task_id, notes, "
            "is_billable, start_ms, source, created_ms, idem_key) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'timer', ?, ?)")
        .bind_all(id, ctx.user_id, ctx.org_id, project, task, notes, billable ? 1 : 0, ctx.now,
                  ctx.now, ctx.idem_key)
        .run();
    json j = load_entry(id, ctx.now);
    j["timeEntryId"] = id;
    j["stoppedEntryId"] = stopped;
    return j;
  }

  // "endTime" is the moment the user stopped, which can be long before a stop that waited in
  // the offline queue arrives; without it the entry ends now.
  json post_stop(Ctx& ctx) {
    require_org(ctx);
    auto notes = opt_string(ctx.body, "notes");
    auto id = opt_string(ctx.body, "timeEntryId", 200);
    auto billable = opt_bool(ctx.body, "isBillable");
    std::optional<int64_t> asked_end;
    if (auto it = ctx.body.find("endTime"); it != ctx.body.end() && !it->is_null())
      asked_end = req_time(ctx.body, "endTime");
    EntryRow e;
    if (id && !id->empty()) {
      e = entry_or_404(ctx, *id);
      if (e.end)
        fail(409, "Time entry \"" + *id + "\" is already stopped", "CONFLICT",
             {{"timeEntryId", *id}, {"endTime", format_iso(*e.end)}});
    } else {
      auto running = running_entry(ctx);
      if (!running || running->org_id != ctx.org_id)
        fail(404, "There is no running time entry to stop", "NOT_FOUND");
      e = *running;
    }
    int64_t end = ctx.now;
    if (asked_end) {
      if (*asked_end < e.start)
        bad_request("\"endTime\" must not be before the entry's start (" + format_iso(e.start) +
                    ")");
      if (*asked_end > ctx.now + kStopClockSkewMs)
        bad_request("\"endTime\" is in the future (the server's time is " + format_iso(ctx.now) +
                    ")");
      // A client clock slightly ahead of ours: the entry cannot have ended after now.
      end = std::min(*asked_end, ctx.now);
    }
    std::optional<int64_t> billable_flag;
    if (billable) billable_flag = *billable ? 1 : 0;
    db().prepare(
            "UPDATE time_entries SET end_ms = ?, notes = COALESCE(?, notes), "
            "is_billable = COALESCE(?, is_billable), stop_idem_key = ? WHERE id = ?")
        .bind_all(end, notes, billable_flag, ctx.idem_key, e.id)
        .run();
    return load_entry(e.id, ctx.now);
  }

  json post_manual(Ctx& ctx) {
    require_org(ctx);
    auto [project, task] = project_and_task(ctx);
    int64_t start = req_time(ctx.body, "startTime");
    int64_t end = req_time(ctx.body, "endTime");
    // Equal instants are a session stopped within its first second; still a real record.
    if (end < start) bad_request("\"endTime\" must not be before \"startTime\"");
    std::string notes = opt_string(ctx.body, "notes").value_or("");
    bool billable = opt_bool(ctx.body, "isBillable").value_or(true);
    std::string id = "te_" + random_hex(10);
    db().prepare(
            "INSERT INTO time_entries(id, user_id, org_id, project_id, task_id, notes, "
            "is_billable, start_ms, end_ms, source, created_ms, idem_key) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'manual', ?, ?)")
        .bind_all(id, ctx.user_id, ctx.org_id, project, task, notes, billable ? 1 : 0, start, end,
                  ctx.now, ctx.idem_key)
        .run();
    return load_entry(id, ctx.now);
  }

  json post_heartbeat(Ctx& ctx) {
    require_org(ctx);
    std::string id = req_string(ctx.body, "timeEntryId", 200);
    EntryRow e = entry_or_404(ctx, id);
    if (e.end)
      fail(409, "Time entry \"" + id + "\" is not running", "CONFLICT", {{"timeEntryId", id}});
    db().prepare(
            "UPDATE time_entries SET last_heartbeat_ms = ?, heartbeat_count = heartbeat_count + 1 "
            "WHERE id = ?")
        .bind_all(ctx.now, id)
        .run();
    return {{"id", id},
            {"timeEntryId", id},
            {"lastHeartbeatAt", format_iso(ctx.now)},
            {"heartbeatCount", e.heartbeats + 1},
            {"elapsedSeconds", std::max<int64_t>(0, (ctx.now - e.start) / 1000)}};
  }

  json post_activities(Ctx& ctx) {
    require_org(ctx);
    std::string id = req_string(ctx.body, "timeEntryId", 200);
    auto it = ctx.body.find("activities");
    if (it == ctx.body.end() || !it->is_array()) bad_request("\"activities\" must be a list");
    if (it->size() > kMaxActivitiesPerBatch)
      bad_request("\"activities\" holds more than " + std::to_string(kMaxActivitiesPerBatch) +
                  " records");
    entry_or_404(ctx, id);
    json ids = json::array();
    size_t index = 0;
    for (const auto& a : *it) {
      std::string where = "activities[" + std::to_string(index++) + "]";
      if (!a.is_object()) bad_request(where + " must be an object");
      auto text = [&](const char* key) {
        auto f = a.find(key);
        if (f == a.end() || !f->is_string()) bad_request(where + "." + key + " must be a string");
        if (f->get_ref<const std::string&>().size() > kMaxTextMember)
          bad_request(where + "." + key + " is too long");
        return f->get<std::string>();
      };
      std::string app = text("appName");
      std::string title = text("windowTitle");
      auto d = a.find("durationSeconds");
      if (d == a.end() || !d->is_number() || d->get<double>() < 0 || d->get<double>() > 86400)
        bad_request(where + ".durationSeconds must be a number from 0 to 86400");
      std::string category = text("category");
      if (category != "PRODUCTIVE" && category != "UNPRODUCTIVE" && category != "NEUTRAL")
        bad_request(where + ".category must be PRODUCTIVE, UNPRODUCTIVE or NEUTRAL");
      std::string aid = "act_" + random_hex(10);
      db().prepare(
              "INSERT INTO activities(id, time_entry_id, app_name, window_title, duration_seconds, "
              "category, created_ms, idem_key) VALUES (?, ?, ?, ?, ?, ?, ?, ?)")
          .bind_all(aid, id, app, title, d->get<double>(), category, ctx.now, ctx.idem_key)
          .run();
      ids.push_back(aid);
    }
    return {{"timeEntryId", id}, {"count", ids.size()}, {"ids", std::move(ids)}};
  }

  json post_screenshot(Ctx& ctx) {
    require_org(ctx);
    std::string id = req_string(ctx.body, "timeEntryId", 200);
    auto path_it = ctx.body.find("storagePath");
    if (path_it == ctx.body.end() || !path_it->is_string())
      bad_request(
          "\"storagePath\" must be a data URL: data:image/jpeg;base64, followed by the image");
    const std::string& url = path_it->get_ref<const std::string&>();
    if (!starts_with(url, kJpegPrefix))
      bad_request("\"storagePath\" must begin with data:image/jpeg;base64,");
    auto bytes = base64_decode(std::string_view(url).substr(std::strlen(kJpegPrefix)));
    if (!bytes) bad_request("\"storagePath\" does not hold valid Base64 text");
    if (bytes->size() < 4 || static_cast<unsigned char>((*bytes)[0]) != 0xFF ||
        static_cast<unsigned char>((*bytes)[1]) != 0xD8 ||
        static_cast<unsigned char>((*bytes)[2]) != 0xFF)
      bad_request("\"storagePath\" does not hold a JPEG image (no JPEG signature)");
    double score = number_in(ctx.body, "activityScore", 0, 100, 0);
    int64_t mouse = count_member(ctx.body, "mouseEvents");
    int64_t keys = count_member(ctx.body, "keyboardEvents");
    bool blurred = opt_bool(ctx.body, "isBlurred").value_or(false);
    entry_or_404(ctx, id);
    std::string sid = "shot_" + random_hex(10);
    auto s = db().prepare(
        "INSERT INTO screenshots(id, time_entry_id, activity_score, mouse_events, keyboard_events, "
        "is_blurred, byte_length, sha256, image, created_ms, idem_key) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    s.bind_all(sid, id, score, mouse, keys, blurred ? 1 : 0, static_cast<int64_t>(bytes->size()),
               sha256_hex(*bytes));
    s.bind_blob(9, *bytes);
    s.bind(10, ctx.now);
    s.bind(11, ctx.idem_key);
    s.run();
    return {{"id", sid},
            {"timeEntryId", id},
            {"activityScore", score},
            {"mouseEvents", mouse},
            {"keyboardEvents", keys},
            {"isBlurred", blurred},
            {"byteLength", bytes->size()},
            {"createdAt", format_iso(ctx.now)}};
  }

  json post_login(Ctx& ctx) {
    std::string email = to_lower_ascii(req_string(ctx.body, "email", 320));
    std::string password = req_string(ctx.body, "password", 1000);
    auto s = db().prepare("SELECT id, password_hash FROM users WHERE email = ?");
    s.bind(1, email);
    bool found = s.step();
    std::string hash = found && !s.is_null(1) ? s.text(1) : dummy_hash;
    bool ok = verify_password(password, hash) && found && !s.is_null(1);
    if (!ok) fail(401, "Invalid email or password", "INVALID_CREDENTIALS");
    return sign_in_result(s.text(0), ctx.now);
  }

  void record_acceptance(const std::string& user_id, int64_t now) {
    db().prepare(
            "UPDATE users SET terms_accepted_ms = ?, privacy_accepted_ms = ?, terms_version = ? "
            "WHERE id = ?")
        .bind_all(now, now, kCurrentTermsVersion, user_id)
        .run();
  }

  json post_oauth(Ctx& ctx) {
    std::string token = req_string(ctx.body, "accessToken", 500);
    bool accepted = opt_bool(ctx.body, "acceptedTerms").value_or(false);
    auto s = db().prepare(
        "SELECT email, full_name, password_hash, expires_ms, used_ms FROM sign_in_tokens WHERE "
        "token_hash = ?");
    std::string digest = token_digest(token);
    s.bind(1, digest);
    if (!s.step() || !s.is_null(4) || s.int64(3) <= ctx.now)
      fail(401, "This sign-in link is invalid, expired or already used. Start again from the app.",
           "INVALID_TOKEN");
    std::string email = s.text(0), full_name = s.text(1);
    auto password_hash = s.opt_text(2);

    std::string user_id;
    auto u = db().prepare("SELECT id FROM users WHERE email = ?");
    u.bind(1, email);
    if (u.step()) {
      user_id = u.text(0);
      if (accepted) record_acceptance(user_id, ctx.now);
    } else {
      if (!accepted)
        fail(400,
             "Accept the Terms of Service and Privacy Policy (version " +
                 std::string(kCurrentTermsVersion) + ") to create your workspace.",
             "TERMS_REQUIRED",
             {{"needsTerms", true},
              {"email", email},
              {"fullName", full_name},
              {"termsVersion", kCurrentTermsVersion}});
      user_id = "usr_" + random_hex(10);
      db().prepare(
              "INSERT INTO users(id, email, full_name, password_hash, terms_accepted_ms, "
              "privacy_accepted_ms, terms_version, created_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?)")
          .bind_all(user_id, email, full_name, password_hash, ctx.now, ctx.now,
                    kCurrentTermsVersion, ctx.now)
          .run();
      std::string org_id = "org_" + random_hex(10);
      db().prepare("INSERT INTO organizations(id, name, created_ms) VALUES (?, ?, ?)")
          .bind_all(org_id, full_name + "'s workspace", ctx.now)
          .run();
      db().prepare(
              "INSERT INTO memberships(user_id, org_id, role, position) VALUES (?, ?, 'OWNER', 0)")
          .bind_all(user_id, org_id)
          .run();
      // A starter project so that the new workspace can track straight away.
      std::string project_id = "prj_" + random_hex(10);
      db().prepare(
              "INSERT INTO projects(id, org_id, name, code, client_name, screenshot_interval_mins, "
              "blur_screenshots, position) VALUES (?, ?, 'General', 'GEN', '', 3, 0, 0)")
          .bind_all(project_id, org_id)
          .run();
      db().prepare(
              "INSERT INTO tasks(id, project_id, name, priority, position) VALUES (?, ?, "
              "'General', "
              "'MEDIUM', 0)")
          .bind_all("tsk_" + random_hex(10), project_id)
          .run();
    }
    db().prepare("UPDATE sign_in_tokens SET used_ms = ? WHERE token_hash = ?")
        .bind_all(ctx.now, digest)
        .run();
    return sign_in_result(user_id, ctx.now);
  }

  json post_accept_terms(Ctx& ctx) {
    std::string version = req_string(ctx.body, "termsVersion", 50);
    if (version != kCurrentTermsVersion)
      bad_request("Unknown terms version \"" + version + "\"; the current version is " +
                  kCurrentTermsVersion);
    record_acceptance(ctx.user_id, ctx.now);
    return user_json(db(), ctx.user_id);
  }

  // A one-time token for the browser sign-in flow; new e-mails become a pending identity that
  // turns into a user once the terms are accepted.
  std::string issue_sign_in_token(const std::string& email, const std::string& full_name,
                                  const std::optional<std::string>& password_hash, int64_t now) {
    std::string token = new_token();
    db().prepare(
            "INSERT INTO sign_in_tokens(token_hash, email, full_name, password_hash, created_ms, "
            "expires_ms) VALUES (?, ?, ?, ?, ?, ?)")
        .bind_all(token_digest(token), email, full_name, password_hash, now,
                  now + kSignInTokenLifetimeMs)
        .run();
    return token;
  }

  void register_routes() {
    auto add = [&](const char* method, const char* path, bool auth, json (Impl::*fn)(Ctx&)) {
      routes[{method, path}] = Route{auth, [this, fn](Ctx& c) { return (this->*fn)(c); }};
    };
    add("GET", "/projects", true, &Impl::get_projects);
    add("GET", "/time/active", true, &Impl::get_active);
    add("GET", "/time/entries", true, &Impl::get_entries);
    add("POST", "/time/start", true, &Impl::post_start);
    add("POST", "/time/stop", true, &Impl::post_stop);
    add("POST", "/time/manual", true, &Impl::post_manual);
    add("POST", "/time/heartbeat", true, &Impl::post_heartbeat);
    add("POST", "/activities", true, &Impl::post_activities);
    add("POST", "/screenshots", true, &Impl::post_screenshot);
    add("POST", "/auth/login", false, &Impl::post_login);
    add("POST", "/auth/oauth", false, &Impl::post_oauth);
    add("POST", "/auth/accept-terms", true, &Impl::post_accept_terms);
  }

  // ---- dispatch ----
  static json parse_body(const httplib::Request& req) {
    if (json_nesting_depth(req.body) > kMaxJsonDepth)
      bad_request("Request body is nested too deeply");
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded()) bad_request("Request body is not valid JSON");
    if (!body.is_object()) bad_request("Request body must be a JSON object");
    return body;
  }

  void run_api(const Route& route, const std::string& rel, const httplib::Request& req,
               httplib::Response& res) {
    Ctx ctx(req);
    int status = 200;
    json reply;
    try {
      if (req.method == "POST") ctx.body = parse_body(req);
      // Sign-in replies carry fresh bearer tokens, which must never be kept for replaying.
      std::string idem_key = req.method == "POST" && route.authenticated
                                 ? req.get_header_value("Idempotency-Key")
                                 : "";
      if (idem_key.size() > 200) bad_request("Idempotency-Key is longer than 200 characters");

      if (!idem_key.empty()) ctx.idem_key = idem_key;

      std::lock_guard lock(self.db_mutex_);
      Transaction tx(db());
      ctx.now = now();
      if (route.authenticated) authenticate(ctx);
      std::string request_hash;
      if (!idem_key.empty()) {
        request_hash = sha256_hex(req.method + " " + rel + "\n" + req.body);
        auto s = db().prepare(
            "SELECT request_hash, status, body FROM idempotency WHERE principal = ? AND idem_key = "
            "? AND method = ? AND path = ?");
        s.bind_all(ctx.user_id, idem_key, req.method, rel);
        if (s.step()) {
          if (s.text(0) != request_hash)
            fail(422, "This Idempotency-Key was already used with a different request",
                 "IDEMPOTENCY_MISMATCH");
          res.set_header("Idempotency-Replayed", "true");
          res.status = static_cast<int>(s.int64(1));
          res.set_content(s.text(2), "application/json; charset=utf-8");
          tx.commit();
          // After a fault's note, so that a replay whose reply is dropped again says both.
          t_log_note += t_log_note.empty() ? "replayed" : " replayed";
          return;
        }
      }
      reply = {{"success", true}, {"data", route.handler(ctx)}};
      if (!idem_key.empty())
        db().prepare(
                "INSERT INTO idempotency(principal, idem_key, method, path, request_hash, status, "
                "body, created_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?)")
            .bind_all(ctx.user_id, idem_key, req.method, rel, request_hash, status,
                      dump_safe(reply), ctx.now)
            .run();
      tx.commit();
    } catch (const ApiError& e) {
      status = e.status;
      reply = error_body(e.status, e.message, e.code, e.details);
      if (e.status == 401) res.set_header("WWW-Authenticate", "Bearer");
    } catch (const std::exception& e) {
      status = 500;
      reply = error_body(500, "Internal server error", "INTERNAL");
      t_log_note = std::string("error: ") + e.what();
    }
    send_json(res, status, reply);
  }

  void preflight(const httplib::Request& req, httplib::Response& res) {
    std::string origin = req.get_header_value("Origin");
    if (!origin.empty() && !allowed_origin(origin)) {
      send_json(res, 403, error_body(403, "Origin \"" + origin + "\" is not allowed", "FORBIDDEN"));
      return;
    }
    res.status = 204;
    res.set_header("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
    res.set_header("Access-Control-Allow-Headers",
                   "Content-Type, Authorization, x-organization-id, Idempotency-Key");
    res.set_header("Access-Control-Max-Age", "600");
    if (req.get_header_value("Access-Control-Request-Private-Network") == "true" && !origin.empty())
      res.set_header("Access-Control-Allow-Private-Network", "true");
  }

  bool handle_fault_before(const Fault& f, const httplib::Request& req, httplib::Response& res) {
    t_log_note = std::string("fault=") + fault_action_name(f.action);
    switch (f.action) {
      case FaultAction::Delay:
        std::this_thread::sleep_for(std::chrono::milliseconds(f.delay_ms));
        return false;
      case FaultAction::Status:
        send_json(res, f.status, error_body(f.status, "Injected failure", "INJECTED"));
        return true;
      case FaultAction::NonJson:
        res.status = f.status;
        res.set_content(
            "<html><body><h1>" + std::to_string(f.status) + " Bad Gateway</h1></body></html>",
            "text/html");
        return true;
      case FaultAction::Close:
        shutdown_connection(req.remote_addr, req.remote_port, req.local_port);
        res.status = 499;
        return true;
      case FaultAction::DropReply:
        return false;
    }
    return false;
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    if (req.method == "OPTIONS") {
      if (auto f =
              self.options_.faults ? faults.take(req.method, req.path, req.path) : std::nullopt)
        if (handle_fault_before(*f, req, res)) return;
      preflight(req, res);
      return;
    }
    if (starts_with(req.path, "/__admin/")) {
      handle_admin(req, res);
      return;
    }
    if (req.path == "/auth/desktop-login" || req.path == base() + "/auth/desktop-login") {
      handle_desktop_login(req, res);
      return;
    }
    if (!starts_with(req.path, base() + "/")) {
      send_json(res, 404, error_body(404, "No endpoint at " + req.path, "NOT_FOUND"));
      return;
    }
    std::string rel = req.path.substr(base().size());
    std::optional<Fault> fault;
    if (self.options_.faults) fault = faults.take(req.method, req.path, rel);
    if (fault && handle_fault_before(*fault, req, res)) return;

    auto it = routes.find({req.method, rel});
    if (it == routes.end()) {
      bool other_method = false;
      for (const auto& [key, route] : routes) other_method = other_method || key.second == rel;
      if (other_method)
        send_json(res, 405,
                  error_body(405, req.method + " is not allowed on " + rel, "METHOD_NOT_ALLOWED"));
      else
        send_json(res, 404, error_body(404, "No endpoint at " + req.path, "NOT_FOUND"));
      return;
    }
    run_api(it->second, rel, req, res);
    if (fault && fault->action == FaultAction::DropReply) {
      // The work is committed; the client never hears about it.
      shutdown_connection(req.remote_addr, req.remote_port, req.local_port);
      t_log_note += " (committed, reply dropped)";
    }
  }

  // ---- admin (tests only) ----
  void handle_admin(const httplib::Request& req, httplib::Response& res) {
    if (!self.options_.faults) {
      send_json(res, 404, error_body(404, "No endpoint at " + req.path, "NOT_FOUND"));
      return;
    }
    std::string header = req.get_header_value("Authorization");
    if (header.size() < 8 || to_lower_ascii(header.substr(0, 7)) != "bearer " ||
        !secure_equals(header.substr(7), self.admin_token_)) {
      res.set_header("WWW-Authenticate", "Bearer");
      send_json(res, 401, error_body(401, "Admin token required", "UNAUTHORIZED"));
      return;
    }
    try {
      if (req.path == "/__admin/faults" && req.method == "POST") {
        Fault f;
        if (auto err = parse_fault(parse_body(req), f)) bad_request(*err);
        faults.add(f);
        send_json(res, 200, {{"success", true}, {"data", {{"pending", faults.pending()}}}});
      } else if (req.path == "/__admin/faults" && req.method == "DELETE") {
        faults.clear();
        send_json(res, 200, {{"success", true}, {"data", {{"pending", 0}}}});
      } else if (req.path == "/__admin/dump" && req.method == "GET") {
        std::lock_guard lock(self.db_mutex_);
        Transaction tx(db());
        json d = dump_database(db());
        tx.commit();
        d["success"] = true;
        send_json(res, 200, d);
      } else if (req.path == "/__admin/dev-token" && req.method == "POST") {
        json body = parse_body(req);
        std::string email = to_lower_ascii(req_string(body, "email", 320));
        if (email.find('@') == std::string::npos) bad_request("\"email\" is not an e-mail address");
        auto name = opt_string(body, "fullName", 200);
        std::lock_guard lock(self.db_mutex_);
        Transaction tx(db());
        std::string full_name = name.value_or(email.substr(0, email.find('@')));
        auto u = db().prepare("SELECT full_name FROM users WHERE email = ?");
        u.bind(1, email);
        if (u.step()) full_name = u.text(0);
        std::string token = issue_sign_in_token(email, full_name, std::nullopt, now());
        tx.commit();
        send_json(res, 200,
                  {{"success", true}, {"accessToken", token}, {"data", {{"accessToken", token}}}});
      } else if (req.path == "/__admin/expire-tokens" && req.method == "POST") {
        json body = parse_body(req);
        std::string email = to_lower_ascii(req_string(body, "email", 320));
        std::lock_guard lock(self.db_mutex_);
        Transaction tx(db());
        auto u = db().prepare("SELECT id FROM users WHERE email = ?");
        u.bind(1, email);
        if (!u.step()) fail(404, "No user with the e-mail address \"" + email + "\"", "NOT_FOUND");
        int64_t at = now();
        // Expired rather than deleted: the token is then refused exactly as one that ran out.
        db().prepare("UPDATE sessions SET expires_ms = ? WHERE user_id = ? AND expires_ms > ?")
            .bind_all(at, u.text(0), at)
            .run();
        int64_t expired = db().changes();
        tx.commit();
        send_json(res, 200, {{"success", true}, {"data", {{"expired", expired}}}});
      } else if (req.path == "/__admin/clock" && req.method == "POST") {
        json body = parse_body(req);
        auto it = body.find("advanceMs");
        if (it == body.end() || !it->is_number_integer() || it->get<int64_t>() < 0)
          bad_request("\"advanceMs\" must be a whole number of milliseconds, not negative");
        clock_offset_ms += it->get<int64_t>();
        send_json(res, 200, {{"success", true}, {"data", {{"serverTime", format_iso(now())}}}});
      } else {
        send_json(res, 404,
                  error_body(404, "No admin endpoint " + req.method + " " + req.path, "NOT_FOUND"));
      }
    } catch (const ApiError& e) {
      send_json(res, e.status, error_body(e.status, e.message, e.code, e.details));
    }
  }

  // ---- the browser sign-in page (a development stand-in for the Google sign-in) ----
  std::string login_page(const std::string& error, const std::string& email,
                         const std::string& full_name) {
    std::string html =
        "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        "<title>Pendula desktop sign-in (development)</title>"
        "<style>body{font-family:sans-serif;max-width:26rem;margin:3rem auto;padding:0 1rem}"
        "label{display:block;margin-top:1rem}input{width:100%;padding:.4rem;box-sizing:border-box}"
        ".error{color:#b00020}.note{color:#555;font-size:.9rem}button{margin-top:1.2rem;"
        "padding:.5rem 1rem}</style></head><body>"
        "<h1>Sign in to Pendula Desktop</h1>"
        "<p class=\"note\">Development sign-in: this page stands in for the Google sign-in of the "
        "real service. Existing accounts sign in with their password; a new e-mail address "
        "creates a workspace after the terms are accepted in the app.</p>";
    if (!error.empty()) html += "<p class=\"error\" role=\"alert\">" + html_escape(error) + "</p>";
    html +=
        "<form method=\"post\" action=\"\">"
        "<label>Email Address<input type=\"email\" name=\"email\" required autocomplete=\"email\" "
        "value=\"" +
        html_escape(email) +
        "\"></label>"
        "<label>Full name (new accounts only)<input type=\"text\" name=\"fullName\" value=\"" +
        html_escape(full_name) +
        "\"></label>"
        "<label>Password<input type=\"password\" name=\"password\" required "
        "autocomplete=\"current-password\"></label>"
        "<button type=\"submit\" name=\"action\" value=\"continue\">Continue to Pendula</button> "
        "<button type=\"submit\" name=\"action\" value=\"cancel\" formnovalidate>Cancel</button>"
        "</form></body></html>";
    return html;
  }

  void redirect_to_app(httplib::Response& res, const std::string& fragment) {
    std::string target = "pendula://auth/callback#" + fragment;
    res.status = 303;
    res.set_header("Location", target);
    res.set_header("Cache-Control", "no-store");
    res.set_content("<!doctype html><html><body><p><a href=\"" + html_escape(target) +
                        "\">Open Pendula</a> to finish signing in.</p></body></html>",
                    "text/html; charset=utf-8");
  }

  void handle_desktop_login(const httplib::Request& req, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; style-src 'unsafe-inline'; form-action 'self' pendula:");
    if (req.method == "GET") {
      res.status = 200;
      res.set_content(login_page("", req.get_param_value("email"), ""), "text/html; charset=utf-8");
      return;
    }
    if (req.method != "POST") {
      send_json(res, 405,
                error_body(405, req.method + " is not allowed here", "METHOD_NOT_ALLOWED"));
      return;
    }
    // Only this page may submit the form (no cross-site sign-in).
    std::string origin = req.get_header_value("Origin");
    std::string port = std::to_string(self.port_);
    if (!origin.empty() && origin != "http://127.0.0.1:" + port &&
        origin != "http://localhost:" + port) {
      res.status = 403;
      res.set_content(login_page("This form can only be sent from its own page.", "", ""),
                      "text/html; charset=utf-8");
      return;
    }
    if (req.get_param_value("action") == "cancel") {
      redirect_to_app(res, "error=access_denied&error_description=Sign-in%20was%20cancelled.");
      return;
    }
    std::string email = to_lower_ascii(req.get_param_value("email"));
    std::string full_name = req.get_param_value("fullName");
    std::string password = req.get_param_value("password");
    auto again = [&](int status, const std::string& message) {
      res.status = status;
      res.set_content(login_page(message, email, full_name), "text/html; charset=utf-8");
    };
    if (email.empty() || email.find('@') == std::string::npos || email.size() > 320)
      return again(400, "Enter your e-mail address.");
    if (password.empty() || password.size() > 1000) return again(400, "Enter your password.");
    // Stored texts must be valid UTF-8, or every later JSON reply about them would fail.
    if (!valid_utf8(email) || !valid_utf8(full_name)) {
      email.clear();
      full_name.clear();
      return again(400, "The e-mail address and name must be valid UTF-8 text.");
    }
    try {
      std::lock_guard lock(self.db_mutex_);
      Transaction tx(db());
      auto u = db().prepare("SELECT full_name, password_hash FROM users WHERE email = ?");
      u.bind(1, email);
      std::optional<std::string> new_hash;
      if (u.step()) {
        if (u.is_null(1) || !verify_password(password, u.text(1)))
          return again(401, "Wrong e-mail address or password.");
        full_name = u.text(0);
      } else {
        verify_password(password, dummy_hash);
        if (full_name.empty() || full_name.size() > 200)
          return again(
              400, "This e-mail address has no account yet: enter your full name to create one.");
        if (password.size() < 8)
          return again(400, "Choose a password of at least 8 characters for the new account.");
        new_hash = hash_password(password);
      }
      std::string token = issue_sign_in_token(email, full_name, new_hash, now());
      tx.commit();
      redirect_to_app(res, "access_token=" + token);
    } catch (const std::exception& e) {
      t_log_note = std::string("error: ") + e.what();
      again(500, "Something went wrong; try again.");
    }
  }
};

DevServer::DevServer(ServerOptions options)
    : options_(std::move(options)),
      db_(options_.db_path),
      http_(std::make_unique<httplib::Server>()),
      impl_(std::make_unique<Impl>(*this)) {
  open_schema(db_);
  if (options_.faults) admin_token_ = random_hex(32);
  impl_->dummy_hash = hash_password(random_hex(16));
  impl_->register_routes();

  auto& svr = *http_;
  svr.new_task_queue = [] { return new httplib::ThreadPool(32); };
  svr.set_payload_max_length(options_.max_body);
  svr.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    t_log_note.clear();
    std::string origin = req.get_header_value("Origin");
    if (!origin.empty() && allowed_origin(origin)) {
      res.set_header("Access-Control-Allow-Origin", origin);
      res.set_header("Access-Control-Expose-Headers", "Idempotency-Replayed");
    }
    res.set_header("Vary", "Origin");
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    impl_->handle(req, res);
  };
  svr.Get(".*", handler);
  svr.Post(".*", handler);
  svr.Delete(".*", handler);
  svr.Options(".*", handler);
  svr.Put(".*", handler);
  svr.Patch(".*", handler);
  svr.set_error_handler(httplib::Server::HandlerWithResponse([this](const httplib::Request&,
                                                                    httplib::Response& res) {
    if (!res.body.empty() || res.status == 499) return httplib::Server::HandlerResponse::Unhandled;
    std::string message = default_message(res.status);
    if (res.status == 413)
      message = "Request body is larger than the limit of " + std::to_string(options_.max_body) +
                " bytes";
    send_json(res, res.status,
              error_body(res.status, message, res.status == 413 ? "PAYLOAD_TOO_LARGE" : "ERROR"));
    return httplib::Server::HandlerResponse::Handled;
  }));
  svr.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        send_json(res, 500, error_body(500, "Internal server error", "INTERNAL"));
      });
  svr.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    if (!options_.log) return;
    std::string line = format_iso(now_ms()) + " " + req.method + " " + log_safe(req.path) + " " +
                       std::to_string(res.status);
    if (!t_log_note.empty()) line += " " + t_log_note;
    t_log_note.clear();
    // Not a secret: it lets a test follow one record through its retries.
    if (std::string key = req.get_header_value("Idempotency-Key"); !key.empty()) {
      if (key.size() > 200) key = key.substr(0, 200) + "...";
      key = log_safe(std::move(key));
      std::replace(key.begin(), key.end(), ' ', '?');
      line += " key=" + key;
    }
    options_.log(line);
  });
}

DevServer::~DevServer() = default;

int DevServer::bind(int port) {
  if (port == 0) {
    port_ = http_->bind_to_any_port("127.0.0.1");
  } else {
    port_ = http_->bind_to_port("127.0.0.1", port) ? port : -1;
  }
  return port_;
}

bool DevServer::listen() {
  return http_->listen_after_bind();
}

void DevServer::stop() {
  http_->stop();
}

}  // namespace pendula::devserver
