#pragma once
// In-process stand-ins for the shell, for the core's tests: a recording App/Shell and
// a runtime whose clock moves only when the test says so.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "pendula/shell/park.hpp"
#include "pendula/shell/shell.hpp"

namespace pendula::shell::fake {

// ---------------------------------------------------------------- virtual time

// Runs tasks on the test's own thread. Nothing happens until the test calls
// run_ready() or advance(); sleeps end only when virtual time reaches them, in
// deadline order (ties in the order the sleeps began).
class VirtualRuntime final : public Runtime {
 public:
  VirtualRuntime() = default;
  ~VirtualRuntime() override;

  asio::any_io_executor executor() override;
  void spawn(std::function<asio::awaitable<void>()> task) override;
  asio::awaitable<void> sleep(std::chrono::nanoseconds duration) override;

  // The virtual monotonic clock; starts at zero.
  std::chrono::nanoseconds now() const;
  // Runs every task that can go on without time passing.
  void run_ready();
  // Moves the clock forward by `duration`, stopping at each sleeper's deadline.
  void advance(std::chrono::nanoseconds duration);
  std::size_t sleeping_tasks() const;

 private:
  struct Sleeper {
    std::chrono::nanoseconds deadline;
    std::uint64_t order;
    Wakeup wakeup;
  };
  bool wake_due();
  std::optional<std::chrono::nanoseconds> next_deadline() const;

  asio::io_context context_;  // declared first: sleepers are destroyed before it
  mutable std::mutex mutex_;
  std::chrono::nanoseconds now_{0};
  std::uint64_t next_order_ = 0;
  std::vector<Sleeper> sleepers_;
};

// Runs `body` to its end without letting virtual time pass and returns its result;
// throws when the body is still waiting (a sleep or a lock) afterwards.
template <class T>
T finish_now(VirtualRuntime& runtime, std::function<asio::awaitable<T>()> body) {
  std::optional<T> out;
  runtime.spawn([&out, &body]() -> asio::awaitable<void> { out = co_await body(); });
  runtime.run_ready();
  if (!out) throw std::logic_error("the task did not finish without time passing");
  return std::move(*out);
}
inline void finish_now(VirtualRuntime& runtime, std::function<asio::awaitable<void>()> body) {
  bool done = false;
  runtime.spawn([&done, &body]() -> asio::awaitable<void> {
    co_await body();
    done = true;
  });
  runtime.run_ready();
  if (!done) throw std::logic_error("the task did not finish without time passing");
}

// ---------------------------------------------------------------- command calls

class FakeCall final : public CommandCall {
 public:
  FakeCall(std::string name, Json args) : name_(std::move(name)), args_(std::move(args)) {}
  static std::shared_ptr<FakeCall> make(std::string name, Json args = Json::object()) {
    return std::make_shared<FakeCall>(std::move(name), std::move(args));
  }

  const std::string& name() const override { return name_; }
  const Json& args() const override { return args_; }
  void resolve(Json value) override;
  void resolve_json_text(std::string json_text) override;
  void reject(std::string error) override;
  bool answered() const override;

  // Every reply attempt, the ignored ones included: exactly-once means 1.
  int reply_attempts() const;
  bool succeeded() const;
  // The success reply as sent (JSON text), or nullopt.
  std::optional<std::string> reply_text() const;
  // The success reply parsed; null when there is none.
  Json reply_value() const;
  std::optional<std::string> error() const;

 private:
  std::string name_;
  Json args_;
  mutable std::mutex mutex_;
  int attempts_ = 0;
  std::optional<std::string> text_;
  std::optional<std::string> error_;
};

// ---------------------------------------------------------------- the application

struct EmittedEvent {
  std::string name;
  Json payload;
};

struct TrayCall {
  enum class Kind { title, tooltip } kind;
  std::optional<std::string> value;  // a title of nullopt removes it
  bool operator==(const TrayCall&) const = default;
};

// One change of a menu item, as the core asked for it.
struct MenuItemUpdate {
  std::string id;
  std::string text;
  bool enabled = true;
  bool operator==(const MenuItemUpdate&) const = default;
};

// Thrown by FakeApp::exit_now, which may not return.
struct ExitNow {
  int code;
};

class FakeApp final : public App {
 public:
  FakeApp() = default;

  // Knobs, set before use.
  bool has_main_window = true;
  bool fail_emit = false;
  bool fail_tray_creation = false;
  bool fail_tray_updates = false;
  bool fail_window_calls = false;
  bool fail_exit_request = false;
  bool fail_scheme_registration = false;
  std::optional<Icon> icon;

  template <class T>
  void set_state(std::shared_ptr<T> value) {
    state_ = std::move(value);
    state_type_ = std::type_index(typeid(T));
  }
  void set_state(std::shared_ptr<void> value, std::type_index type) {
    state_ = std::move(value);
    state_type_ = type;
  }

  VirtualRuntime& virtual_runtime() { return runtime_; }
  // Runs tasks on `runtime` (e.g. a real AsioRuntime) instead of virtual time.
  void use_runtime(std::shared_ptr<Runtime> runtime) { runtime_override_ = std::move(runtime); }

  // App
  Runtime& runtime() override {
    if (runtime_override_) return *runtime_override_;
    return runtime_;
  }
  Result<void> emit(std::string_view event, const Json& payload) override;
  std::shared_ptr<Window> get_window(std::string_view label) override;
  Result<void> create_tray(TrayDefinition definition) override;
  std::shared_ptr<Tray> tray_by_id(std::string_view id) override;
  std::optional<Icon> default_window_icon() override { return icon; }
  Result<void> request_exit(int code) override;
  [[noreturn]] void exit_now(int code) override;
  Result<void> register_url_schemes() override;
  void on_open_url(std::function<void(const Json& payload)> handler) override;

  // Test side: a URL-opened notification as the system would deliver it.
  void deliver_open_url(const Json& payload);

  // Test side: the user picks a menu item, as a panel would deliver it: a disabled item (or an
  // id the menu does not have) never reaches the handler. Returns whether the handler ran.
  bool activate_menu_item(const std::string& id);
  // The tray's menu as it shows now: the definition with every accepted item change applied.
  std::vector<MenuEntry> tray_menu() const;

  // Records, in order. The journal interleaves everything the core asked for:
  // "emit:<name>", "window:<label>:show|unminimize|set_focus|request_attention", "tray:title=<t>",
  // "tray:title-removed", "tray:tooltip=<t>", "tray:item=<id>|<text>|on|off", "exit:<code>",
  // "register-schemes".
  std::vector<std::string> journal() const;
  std::vector<EmittedEvent> events() const;
  std::vector<TrayCall> tray_calls() const;
  std::vector<MenuItemUpdate> menu_updates() const;
  std::vector<std::string> window_calls() const;
  std::vector<int> exit_requests() const;
  std::optional<TrayDefinition> tray_definition() const;
  int url_handlers() const;
  void clear_records();

  // Used by the fake window and tray.
  void record_window(std::string entry);
  void record_tray(TrayCall call);
  Result<void> update_menu_item(MenuItemUpdate update);

 protected:
  std::pair<std::shared_ptr<void>, std::type_index> raw_state() override {
    return {state_, state_type_};
  }

 private:
  VirtualRuntime runtime_;
  std::shared_ptr<Runtime> runtime_override_;
  std::shared_ptr<void> state_;
  std::type_index state_type_ = std::type_index(typeid(void));

  mutable std::mutex mutex_;
  std::vector<std::string> journal_;
  std::vector<EmittedEvent> events_;
  std::vector<TrayCall> tray_calls_;
  std::vector<MenuItemUpdate> menu_updates_;
  std::vector<std::string> window_calls_;
  std::vector<int> exit_requests_;
  std::optional<TrayDefinition> tray_;
  std::shared_ptr<Tray> tray_handle_;
  std::vector<std::function<void(const Json&)>> url_handlers_;
};

// ---------------------------------------------------------------- the shell

// Builds a FakeApp from the definition, runs the setup action, lets the test act
// while "the event loop runs" (while_running), and returns exit_code — or fails to
// start when fail_to_start is set.
class FakeShell final : public Shell {
 public:
  std::optional<std::string> fail_to_start;
  int exit_code = 0;
  std::function<void(FakeApp& app, AppDefinition& definition)> while_running;

  Result<int> run(AppDefinition definition, AppConfiguration configuration) override;

  int runs = 0;
  std::shared_ptr<FakeApp> app;
  std::optional<AppDefinition> definition;
  std::optional<AppConfiguration> configuration;
  std::optional<Result<void>> setup_result;
};

}  // namespace pendula::shell::fake
