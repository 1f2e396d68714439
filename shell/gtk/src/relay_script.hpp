#pragma once
// The relay: runs in the private script world "pendula-bridge", in the top frame of
// pendula-ui://main pages only. The page cannot see window.webkit; it talks to the
// relay by window.postMessage (the protocol is documented in ui/bridge/).
//   page -> relay  {pendula: "invoke", id, cmd, args}
//   relay -> page  {pendula: "reply", id, ok: true, json} | {pendula: "reply", id, ok: false,
//   error}
//                  {pendula: "event", event, json}
// To the native handler it sends one text: the command name, a line break, and the
// arguments as JSON text. It also keeps the top frame on the app's origin (navigation.hpp).

namespace pendula::shell::gtk {

inline constexpr const char* kRelayWorld = "pendula-bridge";
inline constexpr const char* kRelayHandler = "bridge";

inline constexpr const char* kRelayScript = R"JS((() => {
  const ORIGIN = "pendula-ui://main";
  const mark = () => document.documentElement.setAttribute("data-pendula-shell", "");
  if (document.documentElement) {
    mark();
  } else {
    new MutationObserver((_, observer) => {
      if (document.documentElement) { mark(); observer.disconnect(); }
    }).observe(document, { childList: true });
  }
  // The top frame stays on the app's origin: a navigation the page (or one of its frames)
  // starts to anywhere else is cancelled before it takes the relay with it. The native
  // policy refuses other origins for every frame, but must let about:blank and
  // about:srcdoc through for sub-frames, and cannot tell which frame asks.
  if (typeof navigation !== "undefined") {
    navigation.addEventListener("navigate", (event) => {
      if (event.cancelable && !String(event.destination.url).startsWith(ORIGIN + "/"))
        event.preventDefault();
    });
  }
  const bridge = window.webkit.messageHandlers.bridge;
  const post = (message) => window.postMessage(message, ORIGIN);
  const text = (error) =>
    error && typeof error === "object" && "message" in error ? String(error.message) : String(error);
  window.addEventListener("message", (event) => {
    if (event.source !== window || event.origin !== ORIGIN) return;
    const m = event.data;
    if (!m || typeof m !== "object" || m.pendula !== "invoke") return;
    const id = m.id;
    if (typeof id !== "number" && typeof id !== "string") return;
    const fail = (error) => post({ pendula: "reply", id, ok: false, error });
    if (typeof m.cmd !== "string" || m.cmd === "" || m.cmd.includes("\n")) {
      fail("the command name must be a non-empty text");
      return;
    }
    let args;
    try {
      args = JSON.stringify(m.args === undefined ? null : m.args);
    } catch (e) {
      fail("the arguments of " + m.cmd + " are not JSON: " + text(e));
      return;
    }
    if (args === undefined) args = "null";
    bridge.postMessage(m.cmd + "\n" + args).then(
      (json) => post({ pendula: "reply", id, ok: true, json: String(json) }),
      (error) => fail(text(error)));
  });
  Object.defineProperty(window, "__pendulaDeliverEvent", {
    value: (event, json) => post({ pendula: "event", event, json }),
  });
})();)JS";

}  // namespace pendula::shell::gtk
