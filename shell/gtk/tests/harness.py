"""Whole-system test helpers: a WebKitWebDriver client (stdlib only), the page side of
the bridge protocol, the tray over D-Bus and X11 window queries.

Every helper that waits polls a condition with a generous deadline; none asserts on
how long something took."""
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

DEADLINE = 30.0


def wait_for(condition, what, deadline=DEADLINE, step=0.05):
    end = time.monotonic() + deadline
    last = None
    while time.monotonic() < end:
        last = condition()
        if last:
            return last
        time.sleep(step)
    raise AssertionError("timed out waiting for " + what + f" (last value: {last!r})")


def read_text(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except OSError:
        return None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Sandbox:
    """A private home for one program run: its own data, config and runtime folders."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="pendula-e2e-")
        self.env = dict(os.environ)
        for key, sub in (("HOME", "home"), ("XDG_DATA_HOME", "home/.local/share"),
                         ("XDG_CONFIG_HOME", "home/.config"), ("XDG_CACHE_HOME", "home/.cache")):
            path = os.path.join(self.root, sub)
            os.makedirs(path, exist_ok=True)
            self.env[key] = path
        self.env.pop("WAYLAND_DISPLAY", None)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


class WebDriverError(Exception):
    pass


class Session:
    """One WebKitWebDriver session driving the program (started by the driver)."""

    def __init__(self, binary, args=(), env=None):
        self.port = free_port()
        self.driver = subprocess.Popen([shutil.which("WebKitWebDriver") or "WebKitWebDriver", f"--port={self.port}"], env=env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.base = f"http://127.0.0.1:{self.port}"
        wait_for(self._driver_up, "WebKitWebDriver to listen")
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": ["--automation", *args]}}}}
        value = self._request("POST", "/session", caps)
        self.id = value["sessionId"]

    def _driver_up(self):
        try:
            with urllib.request.urlopen(self.base + "/status", timeout=1) as r:
                return json.load(r)["value"]["ready"]
        except (OSError, ValueError, KeyError):
            return False

    def _request(self, method, path, body=None, timeout=30):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.load(r)["value"]
        except urllib.error.HTTPError as e:
            try:
                detail = json.load(e)["value"]
            except ValueError:
                detail = str(e)
            raise WebDriverError(f"{method} {path}: {detail}") from None

    def cmd(self, method, path, body=None, timeout=30):
        return self._request(method, f"/session/{self.id}{path}", body, timeout)

    def execute(self, script, *args):
        return self.cmd("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        return self.cmd("POST", "/execute/async", {"script": script, "args": list(args)})

    def url(self):
        return self.cmd("GET", "/url")

    def navigate(self, url):
        return self.cmd("POST", "/url", {"url": url})

    def rect(self):
        return self.cmd("GET", "/window/rect")

    def set_rect(self, **rect):
        return self.cmd("POST", "/window/rect", rect)

    def close(self):
        try:
            self._request("DELETE", f"/session/{self.id}", timeout=10)
        except (WebDriverError, OSError):
            pass
        finally:
            self.driver.terminate()
            try:
                self.driver.wait(10)
            except subprocess.TimeoutExpired:
                self.driver.kill()


# ---------------------------------------------------------------- the page side of the bridge

INSTALL_EVENT_LOG = """
if (!window.__pendulaTestEvents) {
  window.__pendulaTestEvents = [];
  window.addEventListener("message", (e) => {
    const m = e.data;
    if (e.source === window && m && m.pendula === "event") window.__pendulaTestEvents.push([m.event, m.json]);
  });
}
return document.documentElement.hasAttribute("data-pendula-shell");
"""

INVOKE = """
const [cmd, args, done] = arguments;
const id = "test-" + Math.random().toString(36).slice(2);
const onMessage = (e) => {
  const m = e.data;
  if (m && m.pendula === "reply" && m.id === id) {
    window.removeEventListener("message", onMessage);
    done(m);
  }
};
window.addEventListener("message", onMessage);
const message = {pendula: "invoke", id, cmd};
if (args !== "__absent__") message.args = args;
window.postMessage(message, "*");
"""


# A call whose round trip is timed in the page itself, without WebDriver's overhead:
# session.execute_async(TIMED_INVOKE, cmd, args) -> {ms, ok, json, error}.
TIMED_INVOKE = """
const [cmd, args, done] = arguments;
const id = "timed-" + Math.random().toString(36).slice(2);
const started = performance.now();
const onMessage = (e) => {
  const m = e.data;
  if (m && m.pendula === "reply" && m.id === id) {
    window.removeEventListener("message", onMessage);
    done({ms: performance.now() - started, ok: m.ok, json: m.json, error: m.error});
  }
};
window.addEventListener("message", onMessage);
window.postMessage({pendula: "invoke", id, cmd, args}, "*");
"""

# Starts a call without waiting for it: session.execute(START_CALL, id, cmd, args); its
# reply lands in window.__held[id] when it comes.
START_CALL = """
const [id, cmd, args] = arguments;
window.__held = window.__held || {};
window.addEventListener("message", (e) => {
  const m = e.data;
  if (m && m.pendula === "reply" && m.id === id) window.__held[id] = m;
});
window.postMessage({pendula: "invoke", id, cmd, args}, "*");
"""


def invoke(session, cmd, args=None):
    """Calls through the relay; returns ("ok", value) or ("error", text)."""
    reply = session.execute_async(INVOKE, cmd, args)
    if reply.get("ok"):
        return "ok", json.loads(reply["json"])
    return "error", reply["error"]


def events(session):
    return [(name, json.loads(text)) for name, text in session.execute("return window.__pendulaTestEvents || [];")]


def app_page_back(session, address="pendula-ui://main/index.html"):
    """Whether the window shows its app page again, loaded, in a new document (one without
    the window.__oldDocument mark the test set on the old one). For polling while documents
    come and go: a script that lands in one being unloaded (WebDriver's "no such frame")
    counts as not yet."""
    try:
        return session.execute("return [location.href, document.readyState, !!window.__oldDocument];") == [
            address, "complete", False]
    except WebDriverError:
        return False


def wait_page(session):
    wait_for(lambda: session.execute("return document.readyState;") == "complete", "the page to load")
    return session.execute(INSTALL_EVENT_LOG)


# ---------------------------------------------------------------- processes

def process_state(pid):
    """The state letter of a process ('Z' for a zombie), or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat_line = f.read()
    except OSError:
        return None
    return stat_line[stat_line.rfind(")") + 2]


def status_recorder(box, binary):
    """A stand-in for `binary` that runs it and then writes its exit status to a file (the
    status of a program WebDriver starts cannot be read otherwise). Returns the stand-in's
    path and the status file's; the status is read with read_text once the program ended."""
    status = box.path("exit-status")
    wrapper = box.path("recording-" + os.path.basename(binary))
    with open(wrapper, "w") as f:
        f.write(f'#!/bin/sh\n"{binary}" "$@"\necho $? > "{status}.tmp" && mv "{status}.tmp" "{status}"\n')
    os.chmod(wrapper, 0o700)
    return wrapper, status


def web_process_of(pid):
    """The WebKit web process started by the program `pid`, or None while there is none."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            children = [int(c) for c in f.read().split()]
    except OSError:
        return None
    for child in children:
        try:
            with open(f"/proc/{child}/comm") as f:
                if f.read().strip().startswith("WebKitWebProces"):
                    return child
        except OSError:
            pass
    return None


def ended(pid):
    """Gone, or a zombie waiting for its parent: either way it runs no more."""
    return process_state(pid) in (None, "Z")


# ---------------------------------------------------------------- the tray over D-Bus

def gdbus(*args):
    return subprocess.run(["gdbus", "call", "--session", *args], capture_output=True, text=True, timeout=10)


def tray_service():
    out = gdbus("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                "--method", "org.freedesktop.DBus.ListNames").stdout
    names = [n.strip(" '") for n in out.strip("()[],\n").split(",")]
    items = [n for n in names if n.startswith("org.kde.StatusNotifierItem-")]
    return items[0] if items else None


def tray_pid(service):
    """The pid of the program behind a tray item (org.kde.StatusNotifierItem-<pid>-1)."""
    return int(service.split("-")[1])


def tray_property(service, name):
    r = gdbus("--dest", service, "--object-path", "/StatusNotifierItem", "--method",
              "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", name)
    if r.returncode != 0:
        raise AssertionError(r.stderr)
    return r.stdout.strip()


def tray_label(service):
    # "(<'01:02:05'>,)" -> 01:02:05
    return tray_property(service, "XAyatanaLabel")[3:-4]


def tray_tooltip(service):
    # "(<('', @a(iiay) [], 'Pendula Tracker', '')>,)": the third member is the text.
    out = tray_property(service, "ToolTip")
    parts = out.split("'")
    return parts[3] if len(parts) > 3 else None


def tray_call(service, method, *args):
    return gdbus("--dest", service, "--object-path", "/StatusNotifierItem", "--method",
                 f"org.kde.StatusNotifierItem.{method}", *args)


def menu_layout(service):
    r = gdbus("--dest", service, "--object-path", "/MenuBar", "--method", "com.canonical.dbusmenu.GetLayout",
              "--", "0", "-1", "@as []")
    if r.returncode != 0:
        raise AssertionError(r.stderr)
    return r.stdout


def menu_items(service):
    """[(id, label-or-type)] of the root's children, in order."""
    import re
    out = menu_layout(service)
    items = []
    for m in re.finditer(r"\((\d+), \{([^}]*)\}, @av \[\]\)", out):
        props = m.group(2)
        label = re.search(r"'label': <'([^']*)'>", props)
        kind = re.search(r"'type': <'([^']*)'>", props)
        items.append((int(m.group(1)), label.group(1) if label else (kind.group(1) if kind else "")))
    return items


def parse_gvariant(text):
    """The value of GVariant text as gdbus prints it: tuples and arrays become lists, dicts
    dicts, variants their value; type annotations ("uint32 2", "@av []") are read past."""
    pos = 0
    escapes = {"a": "\a", "b": "\b", "f": "\f", "n": "\n", "r": "\r", "t": "\t", "v": "\v"}

    def skip():
        nonlocal pos
        while pos < len(text) and text[pos] in " \n,":
            pos += 1

    def string():
        nonlocal pos
        quote = text[pos]
        pos += 1
        out = []
        while text[pos] != quote:
            c = text[pos]
            if c == "\\":
                pos += 1
                c = text[pos]
                if c in "uU":
                    width = 4 if c == "u" else 8
                    out.append(chr(int(text[pos + 1:pos + 1 + width], 16)))
                    pos += width
                else:
                    out.append(escapes.get(c, c))
            else:
                out.append(c)
            pos += 1
        pos += 1
        return "".join(out)

    def value():
        nonlocal pos
        skip()
        c = text[pos]
        if c == "@":  # a type annotation: "@av []"
            while text[pos] != " ":
                pos += 1
            return value()
        if c in "'\"":
            return string()
        if c in "([{<":
            close = {"(": ")", "[": "]", "{": "}", "<": ">"}[c]
            pos += 1
            items, keys = [], []
            while True:
                skip()
                if text[pos] == close:
                    pos += 1
                    break
                item = value()
                skip()
                if text[pos] == ":":
                    pos += 1
                    keys.append(item)
                    item = value()
                items.append(item)
            if c == "{":
                return dict(zip(keys, items))
            if c == "<":
                return items[0]
            return items
        word = ""
        while pos < len(text) and text[pos] not in " ,)]}>:\n":
            word += text[pos]
            pos += 1
        if word in ("true", "false"):
            return word == "true"
        if word in ("uint32", "int32", "uint64", "int64", "byte", "int16", "uint16", "double",
                    "objectpath", "signature", "handle"):
            return value()
        try:
            return int(word, 0)
        except ValueError:
            return float(word)

    return value()


def menu_entries(service):
    """The root's children in order, each {"id", "label", "enabled", "type"} as the menu
    sends them (dbusmenu leaves out a property at its default: enabled, type "standard")."""
    _revision, (_root, _root_props, children) = parse_gvariant(menu_layout(service).strip())
    out = []
    for item_id, props, _ in children:
        out.append({"id": item_id, "label": props.get("label", ""), "enabled": props.get("enabled", True),
                    "type": props.get("type", "standard")})
    return out


def menu_click(service, item_id):
    return gdbus("--dest", service, "--object-path", "/MenuBar", "--method", "com.canonical.dbusmenu.Event",
                 str(item_id), "clicked", "<0>", "0")


# ---------------------------------------------------------------- X11 windows

def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=10)


def window_ids(title="Pendula Tracker"):
    out = xdotool("search", "--name", f"^{title}$").stdout.split()
    return [int(w) for w in out]


def main_window(title="Pendula Tracker"):
    """The id of the first window with this title, once there is one."""
    return wait_for(lambda: (window_ids(title) or [None])[0], f"the window {title!r}")


def window_pid(wid):
    """The process that owns an X window (its _NET_WM_PID)."""
    return int(xdotool("getwindowpid", str(wid)).stdout.strip())


def open_app(binary):
    """A fresh sandbox with the program in it under WebDriver, its page loaded:
    (sandbox, session, window id)."""
    box = Sandbox()
    session = Session(binary, env=box.env)
    wait_page(session)
    return box, session, main_window()


def active_window():
    out = xdotool("getactivewindow").stdout.strip()
    return int(out) if out else None


def window_state(wid):
    return subprocess.run(["xprop", "-id", str(wid), "_NET_WM_STATE"], capture_output=True, text=True).stdout


def window_geometry(wid):
    out = xdotool("getwindowgeometry", str(wid)).stdout
    for line in out.splitlines():
        if "Geometry:" in line:
            w, h = line.split("Geometry:")[1].strip().split("x")
            return int(w), int(h)
    return None


def main(module_globals):
    import argparse
    import sys
    import unittest
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--watcher")
    parser.add_argument("rest", nargs="*")
    opts = parser.parse_args()
    module_globals["APP"] = os.path.abspath(opts.app)
    module_globals["WATCHER"] = opts.watcher and os.path.abspath(opts.watcher)
    sys.argv = [sys.argv[0], *opts.rest]
    unittest.main(module=module_globals["__name__"])
