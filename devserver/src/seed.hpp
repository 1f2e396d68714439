#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "db.hpp"

namespace pendula::devserver {

// Adds the seed's organisations, users (with memberships), projects and tasks that the
// database does not hold yet; existing rows are left as they are. Throws std::runtime_error
// with a message naming the offending member when the seed is malformed.
void apply_seed(Db& db, const nlohmann::json& seed);

struct DemoSeed {
  nlohmann::json seed;  // what goes into the file (no clear-text password)
  std::string email;
  std::string password;
  std::string organization_id;
};

// One organisation, one user and three projects with tasks: one project with a one-minute
// screenshot interval, one with blurred screenshots.
DemoSeed make_demo_seed(const std::string& email, const std::string& password, bool accepted_terms);

}  // namespace pendula::devserver
