#include "deep_links.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "json_text.hpp"
#include "main_queue.hpp"
#include "pendula/platform/engine_environment.hpp"
#include "pendula/shell/result.hpp"

namespace pendula::shell::gtk {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMainWindow = "main";
constexpr const char* kDeepLinkEvent = "shell:deep-link";

// Desktop-entry quoting of one Exec argument. A backslash is escaped twice: once
// for the quoting and once for the file's string escapes. nullopt for text that
// cannot stand in the file at all (line breaks).
std::optional<std::string> desktop_exec_quote(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '\n' || c == '\r') return std::nullopt;
    if (c == '\\') {
      out += "\\\\\\\\";
    } else if (c == '"' || c == '`' || c == '$') {
      out += '\\';
      out += c;
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

void DeepLinks::on_open_url(std::function<void(const Json&)> handler) {
  // Registered from setup (main thread) as a rule; hop there if not.
  if (MainQueue::instance().on_main_thread()) {
    handlers_.push_back(std::move(handler));
  } else {
    MainQueue::instance().post(
        [this, h = std::move(handler)]() mutable { handlers_.push_back(std::move(h)); });
  }
}

void DeepLinks::open(std::vector<std::string> links) {
  {
    std::lock_guard lock(pending_mutex_);
    if (!setup_done_) {
      pending_.push_back(std::move(links));
      return;
    }
  }
  MainQueue::instance().post([this, l = std::move(links)]() mutable { deliver(std::move(l)); });
}

void DeepLinks::setup_done() {
  std::lock_guard lock(pending_mutex_);
  setup_done_ = true;
  for (auto& links : pending_) {
    MainQueue::instance().post([this, l = std::move(links)]() mutable { deliver(std::move(l)); });
  }
  pending_.clear();
}

void DeepLinks::deliver(std::vector<std::string> links) {
  if (links.empty()) {
    windows_.focus(kMainWindow);
    return;
  }
  Json payload = Json::array();
  for (auto& l : links) payload.push_back(l);
  for (auto& handler : handlers_) handler(payload);
  events_.deliver(kDeepLinkEvent, to_json_text(payload));
}

Result<void> DeepLinks::register_schemes() {
  if (configuration_.url_schemes.empty()) return {};
  // The user's applications folder, where the desktop looks for handlers.
  const char* data_home = g_get_user_data_dir();
  const fs::path dir = fs::path(data_home) / "applications";
  const std::string entry_name = configuration_.identifier + ".desktop";
  const fs::path entry = dir / entry_name;
  std::error_code ec;
  if (!fs::exists(entry, ec)) {
    fs::create_directories(dir, ec);
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return make_error("cannot find the program's own path");
    const auto exec = desktop_exec_quote(std::string(exe, std::size_t(n)));
    if (!exec) return make_error("the program's path cannot be written in a desktop entry");
    std::string mime;
    for (const auto& s : configuration_.url_schemes) mime += "x-scheme-handler/" + s + ";";
    std::ofstream out(entry);
    out << "[Desktop Entry]\nType=Application\nName=Pendula Tracker\n"
        << "Comment=Time and activity tracker\n"
        << "Exec=" << *exec << " %u\n"
        << "Icon=" << configuration_.identifier << "\nTerminal=false\nNoDisplay=true\n"
        << "Categories=Office;ProjectManagement;\nMimeType=" << mime << "\n";
    if (!out) return make_error("cannot write " + entry.string());
  }
  for (const auto& s : configuration_.url_schemes) {
    const std::string handler = "x-scheme-handler/" + s;
    gchar* argv[] = {const_cast<gchar*>("xdg-mime"), const_cast<gchar*>("default"),
                     const_cast<gchar*>(entry_name.c_str()), const_cast<gchar*>(handler.c_str()),
                     nullptr};
    GError* error = nullptr;
    GPid pid = 0;
    auto env = platform::child_environment();
    if (!g_spawn_async(nullptr, argv, env.data(),
                       GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                   G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                       nullptr, nullptr, &pid, &error)) {
      std::string why = error ? error->message : "spawn failed";
      g_clear_error(&error);
      return make_error("xdg-mime: " + why);
    }
    g_child_watch_add(
        pid, [](GPid p, gint, gpointer) { g_spawn_close_pid(p); }, nullptr);
  }
  return {};
}

}  // namespace pendula::shell::gtk
