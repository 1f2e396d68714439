#include "pendula/shell/fake.hpp"

#include <algorithm>

#include "pendula/shell/asio_runtime.hpp"

namespace pendula::shell::fake {

// ---------------------------------------------------------------- VirtualRuntime

VirtualRuntime::~VirtualRuntime() {
  std::vector<Sleeper> doomed;
  {
    std::lock_guard lock(mutex_);
    doomed.swap(sleepers_);
  }
  doomed.clear();  // hands the parked coroutines to the context, which destroys them
}

asio::any_io_executor VirtualRuntime::executor() {
  return context_.get_executor();
}

void VirtualRuntime::spawn(std::function<asio::awaitable<void>()> task) {
  spawn_logged(context_.get_executor(), std::move(task));
}

asio::awaitable<void> VirtualRuntime::sleep(std::chrono::nanoseconds duration) {
  if (duration < std::chrono::nanoseconds::zero()) duration = std::chrono::nanoseconds::zero();
  co_await park([this, duration](Wakeup wakeup) {
    std::lock_guard lock(mutex_);
    // Saturate: a deadline past the end of the clock is simply never reached.
    auto deadline = duration > std::chrono::nanoseconds::max() - now_
                        ? std::chrono::nanoseconds::max()
                        : now_ + duration;
    sleepers_.push_back(Sleeper{deadline, next_order_++, std::move(wakeup)});
  });
}

std::chrono::nanoseconds VirtualRuntime::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::size_t VirtualRuntime::sleeping_tasks() const {
  std::lock_guard lock(mutex_);
  return sleepers_.size();
}

bool VirtualRuntime::wake_due() {
  std::vector<Sleeper> due;
  {
    std::lock_guard lock(mutex_);
    auto split = std::stable_partition(sleepers_.begin(), sleepers_.end(),
                                       [this](const Sleeper& s) { return s.deadline > now_; });
    std::move(split, sleepers_.end(), std::back_inserter(due));
    sleepers_.erase(split, sleepers_.end());
  }
  std::sort(due.begin(), due.end(), [](const Sleeper& a, const Sleeper& b) {
    return a.deadline != b.deadline ? a.deadline < b.deadline : a.order < b.order;
  });
  for (auto& sleeper : due) sleeper.wakeup.resume();
  return !due.empty();
}

std::optional<std::chrono::nanoseconds> VirtualRuntime::next_deadline() const {
  std::lock_guard lock(mutex_);
  std::optional<std::chrono::nanoseconds> next;
  for (const auto& s : sleepers_) {
    if (!next || s.deadline < *next) next = s.deadline;
  }
  return next;
}

void VirtualRuntime::run_ready() {
  do {
    context_.restart();
    context_.poll();
  } while (wake_due());
}

void VirtualRuntime::advance(std::chrono::nanoseconds duration) {
  std::chrono::nanoseconds target;
  {
    std::lock_guard lock(mutex_);
    target = now_ + duration;
  }
  run_ready();
  for (;;) {
    auto next = next_deadline();
    if (!next || *next > target) break;
    {
      std::lock_guard lock(mutex_);
      now_ = std::max(now_, *next);
    }
    run_ready();
  }
  {
    std::lock_guard lock(mutex_);
    now_ = target;
  }
  run_ready();
}

// ---------------------------------------------------------------- FakeCall

void FakeCall::resolve(Json value) {
  resolve_json_text(value.dump());
}

void FakeCall::resolve_json_text(std::string json_text) {
  std::lock_guard lock(mutex_);
  if (attempts_++ == 0) text_ = std::move(json_text);
}

void FakeCall::reject(std::string error) {
  std::lock_guard lock(mutex_);
  if (attempts_++ == 0) error_ = std::move(error);
}

bool FakeCall::answered() const {
  std::lock_guard lock(mutex_);
  return attempts_ > 0;
}

int FakeCall::reply_attempts() const {
  std::lock_guard lock(mutex_);
  return attempts_;
}

bool FakeCall::succeeded() const {
  std::lock_guard lock(mutex_);
  return text_.has_value();
}

std::optional<std::string> FakeCall::reply_text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

Json FakeCall::reply_value() const {
  std::lock_guard lock(mutex_);
  return text_ ? Json::parse(*text_) : Json();
}

std::optional<std::string> FakeCall::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

// ---------------------------------------------------------------- FakeApp

namespace {

class FakeWindow final : public Window {
 public:
  FakeWindow(FakeApp& app, std::string label, bool fail)
      : app_(app), label_(std::move(label)), fail_(fail) {}
  Result<void> show() override { return record("show"); }
  Result<void> unminimize() override { return record("unminimize"); }
  Result<void> set_focus() override { return record("set_focus"); }
  Result<void> request_attention() override { return record("request_attention"); }

 private:
  Result<void> record(const char* what) {
    app_.record_window(label_ + ":" + what);
    if (fail_) return make_error(std::string("window refused ") + what);
    return {};
  }
  FakeApp& app_;
  std::string label_;
  bool fail_;
};

class FakeTray final : public Tray {
 public:
  FakeTray(FakeApp& app, const bool& fail) : app_(app), fail_(fail) {}
  Result<void> set_title(std::optional<std::string> title) override {
    app_.record_tray(TrayCall{TrayCall::Kind::title, std::move(title)});
    if (fail_) return make_error("tray refused the title");
    return {};
  }
  Result<void> set_tooltip(std::string tooltip) override {
    app_.record_tray(TrayCall{TrayCall::Kind::tooltip, std::move(tooltip)});
    if (fail_) return make_error("tray refused the tooltip");
    return {};
  }
  Result<void> set_menu_item(std::string_view id, std::string text, bool enabled) override {
    if (fail_) return make_error("tray refused the menu change");
    return app_.update_menu_item(MenuItemUpdate{std::string(id), std::move(text), enabled});
  }

 private:
  FakeApp& app_;
  const bool& fail_;
};

}  // namespace

Result<void> FakeApp::emit(std::string_view event, const Json& payload) {
  std::lock_guard lock(mutex_);
  journal_.push_back("emit:" + std::string(event));
  events_.push_back(EmittedEvent{std::string(event), payload});
  if (fail_emit) return make_error("no listener could take the event");
  return {};
}

std::shared_ptr<Window> FakeApp::get_window(std::string_view label) {
  if (label != "main" || !has_main_window) return nullptr;
  return std::make_shared<FakeWindow>(*this, std::string(label), fail_window_calls);
}

Result<void> FakeApp::create_tray(TrayDefinition definition) {
  std::lock_guard lock(mutex_);
  journal_.push_back("create-tray:" + definition.id);
  if (fail_tray_creation) return make_error("the tray host is not available");
  tray_ = std::move(definition);
  tray_handle_ = std::make_shared<FakeTray>(*this, fail_tray_updates);
  return {};
}

std::shared_ptr<Tray> FakeApp::tray_by_id(std::string_view id) {
  std::lock_guard lock(mutex_);
  if (!tray_ || tray_->id != id) return nullptr;
  return tray_handle_;
}

Result<void> FakeApp::request_exit(int code) {
  std::lock_guard lock(mutex_);
  journal_.push_back("exit:" + std::to_string(code));
  exit_requests_.push_back(code);
  if (fail_exit_request) return make_error("the event loop is gone");
  return {};
}

void FakeApp::exit_now(int code) {
  {
    std::lock_guard lock(mutex_);
    journal_.push_back("exit-now:" + std::to_string(code));
  }
  throw ExitNow{code};
}

Result<void> FakeApp::register_url_schemes() {
  std::lock_guard lock(mutex_);
  journal_.push_back("register-schemes");
  if (fail_scheme_registration) return make_error("scheme registration refused");
  return {};
}

void FakeApp::on_open_url(std::function<void(const Json& payload)> handler) {
  std::lock_guard lock(mutex_);
  url_handlers_.push_back(std::move(handler));
}

void FakeApp::deliver_open_url(const Json& payload) {
  std::vector<std::function<void(const Json&)>> handlers;
  {
    std::lock_guard lock(mutex_);
    handlers = url_handlers_;
  }
  for (auto& handler : handlers) handler(payload);
}

void FakeApp::record_window(std::string entry) {
  std::lock_guard lock(mutex_);
  journal_.push_back("window:" + entry);
  window_calls_.push_back(std::move(entry));
}

void FakeApp::record_tray(TrayCall call) {
  std::lock_guard lock(mutex_);
  if (call.kind == TrayCall::Kind::title) {
    journal_.push_back(call.value ? "tray:title=" + *call.value : "tray:title-removed");
  } else {
    journal_.push_back("tray:tooltip=" + call.value.value_or(""));
  }
  tray_calls_.push_back(std::move(call));
}

Result<void> FakeApp::update_menu_item(MenuItemUpdate update) {
  std::lock_guard lock(mutex_);
  if (!tray_) return make_error("there is no tray");
  auto item = std::find_if(tray_->menu.begin(), tray_->menu.end(), [&](const MenuEntry& e) {
    return e.kind == MenuEntry::Kind::item && e.id == update.id;
  });
  if (item == tray_->menu.end()) return make_error("the tray's menu has no item " + update.id);
  item->text = update.text;
  item->enabled = update.enabled;
  journal_.push_back("tray:item=" + update.id + "|" + update.text + "|" +
                     (update.enabled ? "on" : "off"));
  menu_updates_.push_back(std::move(update));
  return {};
}

bool FakeApp::activate_menu_item(const std::string& id) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lock(mutex_);
    if (!tray_) return false;
    auto item = std::find_if(tray_->menu.begin(), tray_->menu.end(), [&](const MenuEntry& e) {
      return e.kind == MenuEntry::Kind::item && e.id == id;
    });
    if (item == tray_->menu.end() || !item->enabled) return false;
    handler = tray_->on_menu;
  }
  if (!handler) return false;
  handler(id);  // outside the lock: the handler calls back into the app
  return true;
}

std::vector<MenuEntry> FakeApp::tray_menu() const {
  std::lock_guard lock(mutex_);
  return tray_ ? tray_->menu : std::vector<MenuEntry>{};
}

std::vector<MenuItemUpdate> FakeApp::menu_updates() const {
  std::lock_guard lock(mutex_);
  return menu_updates_;
}

std::vector<std::string> FakeApp::journal() const {
  std::lock_guard lock(mutex_);
  return journal_;
}
std::vector<EmittedEvent> FakeApp::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}
std::vector<TrayCall> FakeApp::tray_calls() const {
  std::lock_guard lock(mutex_);
  return tray_calls_;
}
std::vector<std::string> FakeApp::window_calls() const {
  std::lock_guard lock(mutex_);
  return window_calls_;
}
std::vector<int> FakeApp::exit_requests() const {
  std::lock_guard lock(mutex_);
  return exit_requests_;
}
std::optional<TrayDefinition> FakeApp::tray_definition() const {
  std::lock_guard lock(mutex_);
  return tray_;
}
int FakeApp::url_handlers() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(url_handlers_.size());
}
void FakeApp::clear_records() {
  std::lock_guard lock(mutex_);
  journal_.clear();
  events_.clear();
  tray_calls_.clear();
  menu_updates_.clear();
  window_calls_.clear();
  exit_requests_.clear();
}

// ---------------------------------------------------------------- FakeShell

Result<int> FakeShell::run(AppDefinition def, AppConfiguration config) {
  ++runs;
  configuration = std::move(config);
  if (fail_to_start) return make_error(*fail_to_start);
  app = std::make_shared<FakeApp>();
  app->set_state(def.state, def.state_type);
  definition = std::move(def);
  if (definition->setup) setup_result = definition->setup(*app);
  app->virtual_runtime().run_ready();
  if (while_running) while_running(*app, *definition);
  return exit_code;
}

}  // namespace pendula::shell::fake
