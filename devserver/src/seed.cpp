#include "seed.hpp"

#include <stdexcept>

#include "auth.hpp"
#include "util.hpp"

namespace pendula::devserver {

using nlohmann::json;

namespace {

[[noreturn]] void fail(const std::string& where, const std::string& what) {
  throw std::runtime_error("seed: " + where + ": " + what);
}

const json& member(const json& obj, const char* key, const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end()) fail(where, std::string("missing \"") + key + "\"");
  return *it;
}

std::string req_string(const json& obj, const char* key, const std::string& where,
                       size_t max_len = 200) {
  const json& v = member(obj, key, where);
  if (!v.is_string() || v.get_ref<const std::string&>().empty())
    fail(where, std::string("\"") + key + "\" must be a non-empty string");
  if (v.get_ref<const std::string&>().size() > max_len)
    fail(where, std::string("\"") + key + "\" is too long");
  return v.get<std::string>();
}

std::string opt_string(const json& obj, const char* key, const std::string& where,
                       const std::string& fallback) {
  auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  if (!it->is_string()) fail(where, std::string("\"") + key + "\" must be a string");
  return it->get<std::string>();
}

std::optional<int64_t> opt_time(const json& obj, const char* key, const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) fail(where, std::string("\"") + key + "\" must be a timestamp text");
  auto t = parse_iso(it->get<std::string>());
  if (!t) fail(where, std::string("\"") + key + "\" is not an ISO 8601 timestamp");
  return t;
}

const json& list(const json& seed, const char* key) {
  static const json kEmpty = json::array();
  auto it = seed.find(key);
  if (it == seed.end()) return kEmpty;
  if (!it->is_array()) fail(key, "must be a list");
  return *it;
}

}  // namespace

void apply_seed(Db& db, const json& seed) {
  if (!seed.is_object()) fail("top level", "must be a JSON object");
  const int64_t now = now_ms();
  Transaction tx(db);

  int position = 0;
  for (const auto& org : list(seed, "organizations")) {
    std::string where = "organizations[" + std::to_string(position++) + "]";
    if (!org.is_object()) fail(where, "must be an object");
    db.prepare("INSERT OR IGNORE INTO organizations(id, name, created_ms) VALUES (?, ?, ?)")
        .bind_all(req_string(org, "id", where), req_string(org, "name", where), now)
        .run();
  }

  position = 0;
  for (const auto& user : list(seed, "users")) {
    std::string where = "users[" + std::to_string(position++) + "]";
    if (!user.is_object()) fail(where, "must be an object");
    std::string email = to_lower_ascii(req_string(user, "email", where));
    if (email.find('@') == std::string::npos) fail(where, "\"email\" is not an e-mail address");
    std::string full_name = req_string(user, "fullName", where);
    std::optional<std::string> password_hash;
    if (user.contains("passwordHash")) {
      password_hash = req_string(user, "passwordHash", where, 1000);
      if (password_hash->rfind("scrypt$", 0) != 0)
        fail(where, "\"passwordHash\" is not a hash made by make-seed");
    } else if (user.contains("password")) {
      std::string pw = req_string(user, "password", where, 1000);
      password_hash = hash_password(pw);
    }
    std::string id = opt_string(user, "id", where, "usr_" + random_hex(10));
    auto terms_at = opt_time(user, "termsAcceptedAt", where);
    auto privacy_at = opt_time(user, "privacyAcceptedAt", where);
    std::optional<std::string> version;
    if (user.contains("termsVersion")) version = req_string(user, "termsVersion", where);

    auto existing = db.prepare("SELECT id FROM users WHERE email = ?");
    existing.bind(1, email);
    if (existing.step()) {
      id = existing.text(0);
      // The seed is the source of its users' passwords: a regenerated demo seed must work
      // against a database kept from an earlier run.
      if (password_hash)
        db.prepare("UPDATE users SET password_hash = ? WHERE id = ?")
            .bind_all(password_hash, id)
            .run();
    } else {
      db.prepare(
            "INSERT INTO users(id, email, full_name, password_hash, terms_accepted_ms, "
            "privacy_accepted_ms, terms_version, created_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?)")
          .bind_all(id, email, full_name, password_hash, terms_at, privacy_at, version, now)
          .run();
    }
    auto orgs_it = user.find("organizations");
    if (orgs_it != user.end()) {
      if (!orgs_it->is_array()) fail(where, "\"organizations\" must be a list of identifiers");
      int member_pos = 0;
      for (const auto& org_id : *orgs_it) {
        if (!org_id.is_string()) fail(where, "\"organizations\" must hold strings");
        auto check = db.prepare("SELECT 1 FROM organizations WHERE id = ?");
        check.bind(1, org_id.get<std::string>());
        if (!check.step())
          fail(where, "unknown organisation \"" + org_id.get<std::string>() + "\"");
        db.prepare(
              "INSERT OR IGNORE INTO memberships(user_id, org_id, role, position) VALUES (?, ?, "
              "?, ?)")
            .bind_all(id, org_id.get<std::string>(), member_pos == 0 ? "OWNER" : "MEMBER",
                      member_pos)
            .run();
        ++member_pos;
      }
    }
  }

  position = 0;
  for (const auto& project : list(seed, "projects")) {
    std::string where = "projects[" + std::to_string(position) + "]";
    if (!project.is_object()) fail(where, "must be an object");
    std::string id = req_string(project, "id", where);
    std::string org_id = req_string(project, "organizationId", where);
    auto check = db.prepare("SELECT 1 FROM organizations WHERE id = ?");
    check.bind(1, org_id);
    if (!check.step()) fail(where, "unknown organisation \"" + org_id + "\"");
    int64_t interval = 3;
    if (auto it = project.find("screenshotIntervalMins"); it != project.end()) {
      if (!it->is_number_integer() || it->get<int64_t>() < 0 || it->get<int64_t>() > 1440)
        fail(where, "\"screenshotIntervalMins\" must be a whole number from 0 to 1440");
      interval = it->get<int64_t>();
    }
    bool blur = false;
    if (auto it = project.find("blurScreenshots"); it != project.end()) {
      if (!it->is_boolean()) fail(where, "\"blurScreenshots\" must be true or false");
      blur = it->get<bool>();
    }
    db.prepare(
          "INSERT OR IGNORE INTO projects(id, org_id, name, code, client_name, "
          "screenshot_interval_mins, blur_screenshots, position) VALUES (?, ?, ?, ?, ?, ?, ?, ?)")
        .bind_all(id, org_id, req_string(project, "name", where),
                  opt_string(project, "code", where, ""),
                  opt_string(project, "clientName", where, ""), interval, blur ? 1 : 0, position)
        .run();
    auto tasks_it = project.find("tasks");
    if (tasks_it != project.end()) {
      if (!tasks_it->is_array()) fail(where, "\"tasks\" must be a list");
      int task_pos = 0;
      for (const auto& task : *tasks_it) {
        std::string twhere = where + ".tasks[" + std::to_string(task_pos) + "]";
        if (!task.is_object()) fail(twhere, "must be an object");
        std::string task_id = req_string(task, "id", twhere);
        auto owner = db.prepare("SELECT project_id FROM tasks WHERE id = ?");
        owner.bind(1, task_id);
        if (owner.step() && owner.text(0) != id)
          fail(twhere, "task \"" + task_id + "\" already belongs to another project");
        db.prepare(
              "INSERT OR IGNORE INTO tasks(id, project_id, name, priority, position) VALUES (?, "
              "?, ?, ?, ?)")
            .bind_all(task_id, id, req_string(task, "name", twhere),
                      opt_string(task, "priority", twhere, "MEDIUM"), task_pos)
            .run();
        ++task_pos;
      }
    }
    ++position;
  }
  tx.commit();
}

DemoSeed make_demo_seed(const std::string& email, const std::string& password,
                        bool accepted_terms) {
  DemoSeed out;
  out.email = to_lower_ascii(email);
  out.password = password;
  out.organization_id = "org_demo";
  json user = {{"id", "usr_demo"},
               {"email", out.email},
               {"fullName", "Demo User"},
               {"passwordHash", hash_password(password)},
               {"organizations", json::array({out.organization_id})}};
  if (accepted_terms) {
    std::string now = format_iso(now_ms());
    user["termsAcceptedAt"] = now;
    user["privacyAcceptedAt"] = now;
    user["termsVersion"] = "2026.8";
  }
  out.seed = {
      {"organizations", json::array({{{"id", out.organization_id}, {"name", "Pendula Demo"}}})},
      {"users", json::array({user})},
      {"projects",
       json::array({
           {{"id", "prj_website"},
            {"organizationId", out.organization_id},
            {"name", "Website Redesign"},
            {"code", "WEB"},
            {"clientName", "Acme Corp"},
            {"screenshotIntervalMins", 1},
            {"blurScreenshots", false},
            {"tasks",
             json::array({{{"id", "tsk_landing"}, {"name", "Landing page"}, {"priority", "HIGH"}},
                          {{"id", "tsk_navigation"},
                           {"name", "Navigation menu"},
                           {"priority", "MEDIUM"}}})}},
           {{"id", "prj_legal"},
            {"organizationId", out.organization_id},
            {"name", "Contract Review"},
            {"code", "LEG"},
            {"clientName", "Globex Legal"},
            {"screenshotIntervalMins", 5},
            {"blurScreenshots", true},
            {"tasks",
             json::array({{{"id", "tsk_nda"}, {"name", "NDA redlines"}, {"priority", "HIGH"}},
                          {{"id", "tsk_archive"},
                           {"name", "Archive old contracts"},
                           {"priority", "LOW"}}})}},
           {{"id", "prj_internal"},
            {"organizationId", out.organization_id},
            {"name", "Internal Tools"},
            {"code", "INT"},
            {"clientName", "Pendula"},
            {"screenshotIntervalMins", 10},
            {"blurScreenshots", false},
            {"tasks",
             json::array(
                 {{{"id", "tsk_ci"}, {"name", "Build pipeline"}, {"priority", "MEDIUM"}}})}},
       })}};
  return out;
}

}  // namespace pendula::devserver
