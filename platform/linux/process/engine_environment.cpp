#include "pendula/platform/engine_environment.hpp"

#include <cstdlib>
#include <cstring>

extern char** environ;

// Set by the program's engine-settings library, when it is linked in: it sets its variables
// while the libraries load, before anything here runs, and names them here.
extern "C" [[gnu::weak]] const char* pendula_engine_settings_made();

namespace pendula::platform {

namespace {

std::vector<std::string> made_before_main() {
  std::vector<std::string> names;
  const char* list = pendula_engine_settings_made ? pendula_engine_settings_made() : nullptr;
  for (const char* at = list; at && *at;) {
    const char* end = std::strchr(at, ',');
    names.emplace_back(at, end ? size_t(end - at) : std::strlen(at));
    at = end ? end + 1 : nullptr;
  }
  return names;
}

// Written only at start-up, before any thread is started, and only read after.
std::vector<std::string>& set_by_us() {
  static std::vector<std::string> names = made_before_main();
  return names;
}

bool named(const char* entry, const std::string& name) {
  return std::strncmp(entry, name.c_str(), name.size()) == 0 && entry[name.size()] == '=';
}

}  // namespace

void set_engine_variable(const std::string& name, const std::string& value) {
  if (std::getenv(name.c_str()) != nullptr) return;
  if (setenv(name.c_str(), value.c_str(), 0) == 0) set_by_us().push_back(name);
}

std::vector<char*> child_environment() {
  std::vector<char*> out;
  for (char** entry = environ; entry && *entry; ++entry) {
    bool ours = false;
    for (const auto& name : set_by_us()) ours = ours || named(*entry, name);
    if (!ours) out.push_back(*entry);
  }
  out.push_back(nullptr);
  return out;
}

}  // namespace pendula::platform
