#include "tray_host.hpp"

#include <algorithm>
#include <condition_variable>
#include <optional>

#include "main_queue.hpp"

namespace pendula::shell::gtk {

namespace {

class GtkTrayHandle final : public Tray {
 public:
  explicit GtkTrayHandle(TrayHost* host) : host_(host) {}
  Result<void> set_title(std::optional<std::string> title) override {
    MainQueue::instance().post([host = host_, t = title.value_or("")] { host->set_label(t); });
    return {};
  }
  Result<void> set_tooltip(std::string tooltip) override {
    MainQueue::instance().post([host = host_, t = std::move(tooltip)] { host->set_tooltip(t); });
    return {};
  }
  Result<void> set_menu_item(std::string_view id, std::string text, bool enabled) override {
    if (!host_->has_item(id)) return make_error("the tray's menu has no item " + std::string(id));
    MainQueue::instance().post([host = host_, i = std::string(id), t = std::move(text), enabled] {
      host->set_item(i, t, enabled);
    });
    return {};
  }

 private:
  TrayHost* host_;
};

}  // namespace

Result<void> TrayHost::create_here(TrayDefinition definition) {
  if (tray_) return make_error("this shell shows one tray item");
  std::string id = definition.id;
  std::vector<std::string> items;
  for (const auto& entry : definition.menu) {
    if (entry.kind == MenuEntry::Kind::item) items.push_back(entry.id);
  }
  auto tray = SniTray::create(std::move(definition), title_);
  if (!tray) return make_error(tray.error());
  tray_ = std::move(*tray);
  std::lock_guard lock(ids_mutex_);
  ids_.push_back(id);
  item_ids_ = std::move(items);
  return {};
}

Result<void> TrayHost::create(TrayDefinition definition) {
  if (MainQueue::instance().on_main_thread()) return create_here(std::move(definition));
  // From another thread: build it on the main thread and wait for the outcome.
  std::mutex m;
  std::condition_variable cv;
  std::optional<Result<void>> outcome;
  MainQueue::instance().post([&, d = std::move(definition)]() mutable {
    auto r = create_here(std::move(d));
    std::lock_guard lock(m);
    outcome = std::move(r);
    cv.notify_all();
  });
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return outcome.has_value(); });
  return std::move(*outcome);
}

std::shared_ptr<Tray> TrayHost::by_id(std::string_view id) {
  std::lock_guard lock(ids_mutex_);
  if (std::find(ids_.begin(), ids_.end(), id) == ids_.end()) return nullptr;
  return std::make_shared<GtkTrayHandle>(this);
}

void TrayHost::set_label(const std::string& label) {
  if (tray_) tray_->set_label(label);
}

void TrayHost::set_tooltip(const std::string& tooltip) {
  if (tray_) tray_->set_tooltip(tooltip);
}

void TrayHost::set_item(const std::string& id, const std::string& text, bool enabled) {
  if (tray_) tray_->set_item(id, text, enabled);
}

bool TrayHost::has_item(std::string_view id) {
  std::lock_guard lock(ids_mutex_);
  return std::find(item_ids_.begin(), item_ids_.end(), id) != item_ids_.end();
}

}  // namespace pendula::shell::gtk
