#pragma once
// The desktop-shell API the native core is written against. shell/gtk implements it
// with GTK 3 + WebKitGTK; shell/fake records every call for the core's tests.
//
// Threading contract (every implementation keeps it):
//  - App methods may be called from any thread; window and tray changes are applied
//    on the shell's event-loop thread, in the order requested.
//  - Command calls go one of two ways, as the handler says for each name (CommandLane):
//    "at once" calls are handed to the handler as soon as they arrive, on whichever thread
//    the shell received them (the event loop in shell/gtk), and never wait behind another
//    call; every other call is delivered on one of a few handler threads, never the event
//    loop, where it may block. Replies may be sent from any thread.
//  - Runtime tasks run on the async runtime's worker threads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "pendula/shell/result.hpp"

namespace pendula::shell {

using Json = nlohmann::json;

// ---------------------------------------------------------------- command calls

// One call from the UI layer: a name, a JSON object of arguments, and a responder
// that takes exactly one reply. Replies after the first are ignored.
class CommandCall {
 public:
  virtual ~CommandCall() = default;
  virtual const std::string& name() const = 0;
  virtual const Json& args() const = 0;
  virtual void resolve(Json value) = 0;         // success with a JSON value
  virtual void reject(std::string error) = 0;   // failure with an error text
  virtual bool answered() const = 0;
  // Success with a value already written as JSON text. Records travel this way
  // because their key order is fixed and Json sorts object keys. The default parses
  // the text back (the value survives, the order does not); a shell that forwards
  // JSON text to the page should override it and send the text unchanged.
  virtual void resolve_json_text(std::string json_text) { resolve(Json::parse(json_text)); }
};
using CommandCallPtr = std::shared_ptr<CommandCall>;

// Typed argument extraction. On failure these return the shell's argument error,
// which names the key and the command, e.g.
//   invalid args `shouldBlur` for command `take_screenshot`: expected a boolean
// An optional argument that is absent or JSON null is "not given" (std::nullopt).
Result<std::optional<std::uint64_t>> optional_u64_arg(const CommandCall& call, std::string_view key);
Result<std::uint64_t> required_u64_arg(const CommandCall& call, std::string_view key);
Result<bool> required_bool_arg(const CommandCall& call, std::string_view key);
Result<std::string> required_string_arg(const CommandCall& call, std::string_view key);

// The text of the shell's own error for a name no handler recognised.
std::string unknown_command_error(std::string_view name);

// Incoming argument objects are bounded before any handler sees them; a call over
// these limits is rejected by the shell with an error reply.
inline constexpr std::size_t kMaxArgumentBytes = 1 << 20;
inline constexpr int kMaxArgumentDepth = 32;
// Checks a raw argument text against the bounds and parses it; the error names why.
Result<Json> parse_bounded_arguments(std::string_view text);

// ---------------------------------------------------------------- runtime

// The async runtime: an Asio io_context (or a virtual-time stand-in in tests).
class Runtime {
 public:
  virtual ~Runtime() = default;
  virtual asio::any_io_executor executor() = 0;
  // Runs a detached task. A stray exception is logged on standard error and ends
  // only that task.
  virtual void spawn(std::function<asio::awaitable<void>()> task) = 0;
  // Sleeps on the monotonic clock (virtual time in tests).
  virtual asio::awaitable<void> sleep(std::chrono::nanoseconds duration) = 0;
};

// ---------------------------------------------------------------- windows and tray

class Window {
 public:
  virtual ~Window() = default;
  virtual Result<void> show() = 0;
  virtual Result<void> unminimize() = 0;
  virtual Result<void> set_focus() = 0;
  // Brings the window to the user: shows and unminimises it, raises it and asks for the
  // focus with a current timestamp, and flags it as wanting attention (the urgency hint)
  // so that a desktop that refuses to hand over the focus still marks it. The flag is
  // cleared when the window gains the focus; a window that already has it is not flagged.
  virtual Result<void> request_attention() = 0;
};

struct MenuEntry {
  enum class Kind { item, separator } kind = Kind::item;
  std::string id;
  // Shown as written: a shell whose menus take mnemonics ("_" before a letter) escapes them,
  // so an underscore in a project's name stays an underscore.
  std::string text;
  // A disabled item is shown greyed and never reaches the tray's menu handler.
  bool enabled = true;
};

enum class PointerButton { left, right, middle };
enum class ButtonState { down, up };
struct PointerEvent {
  enum class Kind { click, double_click, enter, move, leave } kind = Kind::click;
  PointerButton button = PointerButton::left;
  ButtonState state = ButtonState::up;
};

struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, row-major
};

struct TrayDefinition {
  std::string id;
  std::vector<MenuEntry> menu;
  std::string tooltip;
  bool show_menu_on_left_click = true;
  std::function<void(const std::string& item_id)> on_menu;
  std::function<void(const PointerEvent&)> on_pointer;
  std::optional<Icon> icon;
};

class Tray {
 public:
  virtual ~Tray() = default;
  virtual Result<void> set_title(std::optional<std::string> title) = 0;  // nullopt removes it
  virtual Result<void> set_tooltip(std::string tooltip) = 0;
  // Changes the text and enabled flag of the menu item with this id; an id the menu does not
  // have is an error. A tray without changeable menus keeps the default, which refuses.
  virtual Result<void> set_menu_item(std::string_view id, std::string text, bool enabled) {
    (void)id, (void)text, (void)enabled;
    return make_error("this tray's menu cannot be changed");
  }
};

// ---------------------------------------------------------------- the application

class App {
 public:
  virtual ~App() = default;

  virtual Runtime& runtime() = 0;

  // Emits an event to every listener of the page. Events emitted before the page
  // has said its listeners are ready are queued, not lost.
  virtual Result<void> emit(std::string_view event, const Json& payload) = 0;

  virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;

  virtual Result<void> create_tray(TrayDefinition definition) = 0;
  virtual std::shared_ptr<Tray> tray_by_id(std::string_view id) = 0;

  virtual std::optional<Icon> default_window_icon() = 0;

  // Asks the event loop to end with this code; an error when it cannot be delivered.
  virtual Result<void> request_exit(int code) = 0;
  // The shell's pre-exit clean-up, then immediate process exit.
  [[noreturn]] virtual void exit_now(int code) = 0;

  // Deep links.
  virtual Result<void> register_url_schemes() = 0;
  // The payload is the notification's JSON (a list of URL texts when well formed).
  virtual void on_open_url(std::function<void(const Json& payload)> handler) = 0;

  // The shared state registered with the shell (see AppDefinition::state).
  template <class T>
  std::shared_ptr<T> state() {
    auto [ptr, type] = raw_state();
    if (!ptr || type != std::type_index(typeid(T))) return nullptr;
    return std::static_pointer_cast<T>(ptr);
  }

 protected:
  virtual std::pair<std::shared_ptr<void>, std::type_index> raw_state() = 0;
};

// ---------------------------------------------------------------- configuration

struct WindowDefinition {
  std::string label = "main";
  std::string title;
  std::string url = "index.html";  // on the program's own origin
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  int max_width = 0, max_height = 0;
  bool resizable = true;
  bool visible = true;
  bool focused = true;
};

// One embedded UI file: brotli-compressed bytes and the content type to serve.
struct EmbeddedFile {
  std::string_view path;  // "/index.html"
  std::string_view content_type;
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

struct AppConfiguration {
  std::string identifier;
  std::string product_name;
  std::string version;
  std::vector<WindowDefinition> windows;
  std::vector<std::string> url_schemes;  // "pendula"
  std::span<const EmbeddedFile> files;
  std::optional<Icon> default_window_icon;
};

// Where the shell delivers a call.
enum class CommandLane {
  // The handler answers, or hands the call on (e.g. spawns a runtime task), without
  // blocking: delivered at once, wherever the call arrived, never behind a blocking call.
  at_once,
  // The handler may block until it has answered: delivered on a handler thread.
  blocking,
};

// The handler of every command call: returns true when it recognised the name and took
// charge of the reply, false (without replying) otherwise. It may say per name which lane
// its calls take; without that, every call takes the blocking lane.
class CommandHandler {
 public:
  using Body = std::function<bool(const CommandCallPtr& call, App& app)>;
  using Lanes = std::function<CommandLane(std::string_view name)>;

  CommandHandler() = default;
  template <class F>
    requires(std::is_constructible_v<Body, F> &&
             !std::is_same_v<std::remove_cvref_t<F>, CommandHandler>)
  CommandHandler(F body) : body_(std::move(body)) {}
  CommandHandler(Body body, Lanes lanes) : body_(std::move(body)), lanes_(std::move(lanes)) {}

  explicit operator bool() const { return static_cast<bool>(body_); }
  bool operator()(const CommandCallPtr& call, App& app) const { return body_(call, app); }
  CommandLane lane(std::string_view name) const {
    return lanes_ ? lanes_(name) : CommandLane::blocking;
  }

 private:
  Body body_;
  Lanes lanes_;
};

struct AppDefinition {
  bool deep_link = true;
  std::function<Result<void>(App& app)> setup;
  std::shared_ptr<void> state;
  std::type_index state_type = std::type_index(typeid(void));
  CommandHandler handler;

  template <class T>
  void manage(std::shared_ptr<T> value) {
    state = std::move(value);
    state_type = std::type_index(typeid(T));
  }
};

// A shell builds the application from the definition and configuration and runs its
// event loop. Returns the exit code requested through App::request_exit, or an error
// when the shell cannot start or its loop ends with an error.
class Shell {
 public:
  virtual ~Shell() = default;
  virtual Result<int> run(AppDefinition definition, AppConfiguration configuration) = 0;
};

}  // namespace pendula::shell
