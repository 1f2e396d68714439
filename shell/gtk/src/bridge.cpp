#include "bridge.hpp"

#include <atomic>
#include <utility>

#include "json_text.hpp"
#include "main_queue.hpp"
#include "relay_script.hpp"

namespace pendula::shell::gtk {

namespace {

// One call from the page, answered through its reply object on the main thread.
class BridgeCall final : public CommandCall {
 public:
  BridgeCall(std::string name, Json args, WebKitScriptMessageReply* reply, JSCContext* context)
      : name_(std::move(name)),
        args_(std::move(args)),
        reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}

  ~BridgeCall() override {
    if (!answered_.exchange(true)) {
      send(false, "command " + name_ + " ended without a reply");
    } else {
      release();
    }
  }

  const std::string& name() const override { return name_; }
  const Json& args() const override { return args_; }
  void resolve(Json value) override { resolve_json_text(to_json_text(value)); }
  void resolve_json_text(std::string json_text) override {
    if (!answered_.exchange(true)) send(true, std::move(json_text));
  }
  void reject(std::string error) override {
    if (!answered_.exchange(true)) send(false, std::move(error));
  }
  bool answered() const override { return answered_; }

 private:
  void send(bool ok, std::string text) {
    auto* reply = std::exchange(reply_, nullptr);
    auto* context = std::exchange(context_, nullptr);
    MainQueue::instance().post([ok, text = std::move(text), reply, context] {
      if (ok) {
        // JSON text holds no raw NUL (it would be escaped), so a C string carries it.
        JSCValue* value = jsc_value_new_string(context, text.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
      } else {
        webkit_script_message_reply_return_error_message(reply, text.c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }
  void release() {
    auto* reply = std::exchange(reply_, nullptr);
    auto* context = std::exchange(context_, nullptr);
    if (!reply && !context) return;
    MainQueue::instance().post([reply, context] {
      if (reply) webkit_script_message_reply_unref(reply);
      if (context) g_object_unref(context);
    });
  }

  std::string name_;
  Json args_;
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> answered_{false};
};

void reply_now(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& json) {
  JSCValue* value = jsc_value_new_string(context, json.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

}  // namespace

Result<void> Bridge::install(WebKitUserContentManager* content_manager) {
  // Connected before registering, so no message can arrive unheard.
  g_signal_connect(content_manager, "script-message-with-reply-received::bridge",
                   G_CALLBACK(&Bridge::on_message), this);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          content_manager, kRelayHandler, kRelayWorld)) {
    return make_error("the command bridge could not be registered");
  }
  const gchar* allow[] = {"pendula-ui://main/*", nullptr};
  WebKitUserScript* relay = webkit_user_script_new_for_world(
      kRelayScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      kRelayWorld, allow, nullptr);
  webkit_user_content_manager_add_script(content_manager, relay);
  webkit_user_script_unref(relay);
  return {};
}

gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* message,
                            WebKitScriptMessageReply* reply, gpointer self) {
  static_cast<Bridge*>(self)->receive(message, reply);
  return TRUE;  // answered now or later, always exactly once
}

void Bridge::receive(JSCValue* message, WebKitScriptMessageReply* reply) {
  JSCContext* context = jsc_value_get_context(message);
  if (!jsc_value_is_string(message)) {
    webkit_script_message_reply_return_error_message(reply, "malformed bridge message");
    return;
  }
  gchar* raw = jsc_value_to_string(message);
  std::string text = raw ? raw : "";
  g_free(raw);
  const auto newline = text.find('\n');
  if (newline == std::string::npos || newline == 0) {
    webkit_script_message_reply_return_error_message(reply, "malformed bridge message");
    return;
  }
  std::string name = text.substr(0, newline);
  if (name == "shell:startup_links") {
    Json links = Json::array();
    for (const auto& l : startup_links_) links.push_back(l);
    reply_now(reply, context, to_json_text(links));
    return;
  }
  if (name == "shell:listeners_ready") {
    reply_now(reply, context, "null");
    events_.set_ready();
    return;
  }
  auto args = parse_bounded_arguments(std::string_view(text).substr(newline + 1));
  if (!args) {
    webkit_script_message_reply_return_error_message(
        reply, ("invalid args for command `" + name + "`: " + args.error()).c_str());
    return;
  }
  dispatcher_.submit(std::make_shared<BridgeCall>(std::move(name), std::move(*args), reply, context));
}

}  // namespace pendula::shell::gtk
