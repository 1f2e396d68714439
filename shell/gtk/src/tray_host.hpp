#pragma once
// The App's side of the tray: the one tray item (tray.hpp), made and changed on the main
// thread whatever thread asks, and looked up by id from any thread.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pendula/shell/shell.hpp"
#include "tray.hpp"

namespace pendula::shell::gtk {

class TrayHost {
 public:
  // `title` is the item's title on the bus (the product name).
  explicit TrayHost(const std::string& title) : title_(title) {}
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  // Any thread; from another thread it waits for the main thread's outcome.
  Result<void> create(TrayDefinition definition);
  std::shared_ptr<Tray> by_id(std::string_view id);

  // Main thread.
  void set_label(const std::string& label);
  void set_tooltip(const std::string& tooltip);
  void set_item(const std::string& id, const std::string& text, bool enabled);

  // Any thread: whether the tray's menu has an item with this id.
  bool has_item(std::string_view id);

 private:
  Result<void> create_here(TrayDefinition definition);

  const std::string& title_;
  std::unique_ptr<SniTray> tray_;  // main thread
  std::mutex ids_mutex_;
  std::vector<std::string> ids_;
  std::vector<std::string> item_ids_;
};

}  // namespace pendula::shell::gtk
