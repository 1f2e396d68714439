"""Whole-program test harness: the reference backend as a child process, pendula-tracker under
WebKitWebDriver with its own HOME, the page's own elements, real input through xdotool and the
tray over D-Bus.

The WebDriver client, the sandbox and the tray/X11 helpers come from the shell's own
whole-system tests (shell/gtk/tests/harness.py); this module adds what a user's day needs.
Every wait polls a condition with a generous deadline; nothing asserts how long a step took."""
import json
import os
import re
import signal
import sqlite3
import stat
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.request
import uuid

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "shell", "gtk", "tests"))
import harness as h  # noqa: E402

wait_for = h.wait_for
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"

# Set by main() from the command line.
TRACKER = None
DEVSERVER = None


def log(*parts):
    print("[e2e]", *parts, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- the reference backend

class Backend:
    """pendula-devserver on its own database and demo seed, with the fault switches on."""

    def __init__(self, workdir, accepted_terms=False):
        self.workdir = workdir
        self.db = os.path.join(workdir, "backend.sqlite")
        self.seed_path = os.path.join(workdir, "seed.json")
        extra = ["--accepted-terms"] if accepted_terms else []
        out = subprocess.run([DEVSERVER, "make-seed", "--out", self.seed_path, *extra],
                             capture_output=True, text=True, timeout=60, check=True)
        self.credentials = json.loads(out.stdout.strip().splitlines()[0])
        with open(self.seed_path) as f:
            self.seed = json.load(f)
        self.proc = None
        self.port = 0
        self.admin_token = None
        self.log_path = os.path.join(workdir, "backend.log")
        self.starts = 0

    # The project a test wants, chosen from the seed by its settings (not by name).
    def project(self, **wanted):
        for p in self.seed["projects"]:
            if all(p.get(k) == v for k, v in wanted.items()):
                return p
        raise AssertionError(f"the seed has no project with {wanted}: {self.seed['projects']}")

    def start(self, port=None):
        """Starts on the given port (the first start picks a free one)."""
        if port is None:
            port = self.port
        self.starts += 1
        with open(self.log_path, "a") as logf:
            self.proc = subprocess.Popen(
                [DEVSERVER, "--db", self.db, "--seed", self.seed_path, "--port", str(port), "--faults"],
                stdout=subprocess.PIPE, stderr=logf, text=True)
        first = json.loads(self.proc.stdout.readline())
        assert first["event"] == "listening", first
        self.port = first["port"]
        self.base_url = first["baseUrl"]
        self.admin_token = first["adminToken"]
        # Keep draining the per-request log so the server never blocks on a full pipe.
        import threading
        def drain(stream, path):
            with open(path, "a") as out:
                for line in stream:
                    out.write(line)
                    out.flush()
        self.request_log = os.path.join(self.workdir, f"requests-{self.starts}.log")
        threading.Thread(target=drain, args=(self.proc.stdout, self.request_log), daemon=True).start()
        return self

    def requests(self):
        lines = []
        for n in range(1, self.starts + 1):
            path = os.path.join(self.workdir, f"requests-{n}.log")
            if os.path.exists(path):
                with open(path) as f:
                    lines += [(n, line.rstrip("\n")) for line in f]
        return lines

    def logged(self):
        """Every request the backend logged, as (epoch seconds, method, path, status), in order."""
        out = []
        for _, line in self.requests():
            parts = line.split()
            if len(parts) >= 4 and parts[0][:1].isdigit():
                out.append((epoch_of(parts[0]), parts[1], parts[2], parts[3]))
        return out

    def stop(self, sig=signal.SIGTERM):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            self.proc.wait(30)
        if self.proc:
            self.proc.stdout.close()
        self.proc = None

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def _admin(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                     headers={"Authorization": f"Bearer {self.admin_token}",
                                              "Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as r:
            return json.load(r)

    def dump(self):
        """What the backend stored; read from the file when the server is down."""
        if self.running():
            reply = self._admin("GET", "/__admin/dump")
            return reply.get("data", reply)
        out = subprocess.run([DEVSERVER, "dump", "--db", self.db], capture_output=True, text=True,
                             timeout=60, check=True)
        reply = json.loads(out.stdout)
        return reply.get("data", reply)

    def fault(self, **switch):
        return self._admin("POST", "/__admin/faults", switch)

    def dev_token(self, email):
        return self._admin("POST", "/__admin/dev-token", {"email": email})["accessToken"]

    def screenshot_image(self, shot_id):
        """The stored JPEG bytes of one screenshot, straight from the backend's database."""
        with sqlite3.connect(f"file:{self.db}?mode=ro", uri=True, timeout=30) as db:
            row = db.execute("SELECT image FROM screenshots WHERE id = ?", (shot_id,)).fetchone()
        assert row is not None, f"no stored image for screenshot {shot_id}"
        return bytes(row[0])


def entries_of(dump, **match):
    return [e for e in dump.get("timeEntries", []) if all(e.get(k) == v for k, v in match.items())]


def running_entry(dump):
    running = entries_of(dump, isRunning=True)
    assert len(running) <= 1, f"more than one running entry: {running}"
    return running[0] if running else None


def epoch_of(iso):
    """Seconds since the epoch of one of the backend's ISO 8601 timestamps."""
    from datetime import datetime
    return datetime.fromisoformat(iso.replace("Z", "+00:00")).timestamp()


def rows_for(dump, table, entry_id):
    return [r for r in dump.get(table, []) if r.get("timeEntryId") == entry_id]


# ---------------------------------------------------------------- the program

WRAPPER = """#!/bin/sh
# Runs the real program as a child so the test learns its process id and exit status
# (WebKitWebDriver reaps the browser it starts and keeps the status to itself).
"$PENDULA_E2E_PROGRAM" "$@" &
child=$!
echo "$child" >> "$PENDULA_E2E_STATE/pids"
trap 'kill -TERM "$child" 2>/dev/null' TERM INT HUP
while :; do
  wait "$child"; status=$?
  kill -0 "$child" 2>/dev/null || break
done
echo "$child $status" >> "$PENDULA_E2E_STATE/exits"
exit "$status"
"""


class Desktop:
    """One user's machine: a private HOME, an xdg-open that records what it is asked to open,
    and a way to launch pendula-tracker under WebKitWebDriver (and again from the command line)."""

    def __init__(self):
        self.box = h.Sandbox()
        self.state = self.box.path("state")
        os.makedirs(self.state)
        bin_dir = self.box.path("bin")
        os.makedirs(bin_dir)
        self.opened_log = self.box.path("xdg-open.log")
        stub = os.path.join(bin_dir, "xdg-open")
        with open(stub, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$*" >> "{self.opened_log}"\n')
        os.chmod(stub, stat.S_IRWXU)
        self.wrapper = os.path.join(bin_dir, "pendula-tracker-under-test")
        with open(self.wrapper, "w") as f:
            f.write(WRAPPER)
        os.chmod(self.wrapper, stat.S_IRWXU)
        env = self.box.env
        env["PATH"] = bin_dir + os.pathsep + env["PATH"]
        env["PENDULA_E2E_PROGRAM"] = TRACKER
        env["PENDULA_E2E_STATE"] = self.state
        self.support_dir = os.path.join(env["XDG_DATA_HOME"], "app.pendula.tracker")
        self.session = None

    def opened(self):
        if not os.path.exists(self.opened_log):
            return []
        with open(self.opened_log) as f:
            return [line.rstrip("\n") for line in f]

    def pids(self):
        path = os.path.join(self.state, "pids")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [int(x) for x in f.read().split()]

    def exits(self):
        path = os.path.join(self.state, "exits")
        if not os.path.exists(path):
            return {}
        with open(path) as f:
            return {int(a): int(b) for a, b in (line.split() for line in f if line.strip())}

    def launch(self):
        """Starts the program under WebKitWebDriver; returns the Window driving it."""
        before = len(self.pids())
        self.session = h.Session(self.wrapper, env=self.box.env)
        pid = wait_for(lambda: self.pids()[before] if len(self.pids()) > before else None,
                       "the program's process id")
        return Window(self.session, pid)

    def run_again(self, *args, timeout=60):
        """A second launch from the command line, as a user (or the browser) would start it."""
        return subprocess.run([TRACKER, *args], env=self.box.env, capture_output=True, text=True,
                              timeout=timeout)

    def close(self):
        if self.session is not None:
            self.session.close()
        for pid in self.pids():
            if pid not in self.exits():
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        self.box.close()


# ---------------------------------------------------------------- the window's own elements

def xpath_literal(text):
    if "'" not in text:
        return f"'{text}'"
    return "concat('" + text.replace("'", "', \"'\", '") + "')"


class Window:
    def __init__(self, session, pid):
        self.s = session
        self.pid = pid

    # -- plain WebDriver element commands
    def find_all(self, xpath):
        return [e[ELEMENT] for e in self.s.cmd("POST", "/elements", {"using": "xpath", "value": xpath})]

    def visible(self, xpath):
        # The page re-renders under us: an element that went stale mid-query counts as absent.
        try:
            return [e for e in self.find_all(xpath) if self.is_displayed(e)]
        except h.WebDriverError as e:
            if "stale" in str(e):
                return []
            raise

    def is_displayed(self, el):
        try:
            return bool(self.s.cmd("GET", f"/element/{el}/displayed"))
        except h.WebDriverError:
            return False

    def wait_element(self, xpath, what=None, deadline=30):
        return wait_for(lambda: (self.visible(xpath) or [None])[0], what or xpath, deadline=deadline)

    def click(self, el):
        self.s.cmd("POST", f"/element/{el}/click", {})

    def type_into(self, el, text):
        self.s.cmd("POST", f"/element/{el}/value", {"text": text})

    def enabled(self, el):
        return bool(self.s.cmd("GET", f"/element/{el}/enabled"))

    def text_of(self, el):
        return self.s.cmd("GET", f"/element/{el}/text")

    def body_text(self):
        try:
            return self.s.execute("return document.body ? document.body.innerText : '';")
        except h.WebDriverError:
            return ""

    def button(self, *labels, deadline=30):
        """A visible, enabled button whose text, aria-label or title is one of the labels."""
        conds = " or ".join(
            f"normalize-space(.)={xpath_literal(l)} or @aria-label={xpath_literal(l)} or @title={xpath_literal(l)}"
            for l in labels)
        xp = f"//button[{conds}]"

        def ready():
            for el in self.visible(xp):
                if self.enabled(el):
                    return el
            return None
        return wait_for(ready, f"a button {labels}", deadline=deadline)

    def press(self, *labels, deadline=30):
        self.click(self.button(*labels, deadline=deadline))

    # -- the page
    def _page_script(self, script):
        """Runs a script, or None while the page is being replaced: WebDriver drops a script
        that is still running when the document unloads (the reload after use_backend)."""
        try:
            return self.s.execute(script)
        except h.WebDriverError as e:
            if "no such frame" in str(e) or "unload" in str(e):
                return None
            raise

    def wait_loaded(self):
        wait_for(lambda: self._page_script("return document.readyState;") == "complete", "the page to load")
        wait_for(lambda: self.body_text().strip() != "", "the page to render")

    def reload(self):
        """Reloads and waits for the new document, not the old one still finishing."""
        self._page_script("window.__pendulaBeforeReload = true; location.reload();")
        wait_for(lambda: self._page_script(
            "return !window.__pendulaBeforeReload && document.readyState === 'complete';"),
            "the reloaded page to load")
        self.wait_loaded()

    def use_backend(self, backend_port):
        """Points the UI at a test backend through its stored server address, then reloads.

        The UI drops a stored address that names this machine as "localhost" or "127.0.0.1"
        (so a build never stays stuck on a developer's server); the short form of the loopback
        address, which the URL parser turns into 127.0.0.1, is kept."""
        url = f"http://127.1:{backend_port}/api/v1"
        self.s.execute("localStorage.setItem('api_server_url', arguments[0]);", url)
        self.reload()
        stored = self.s.execute("return localStorage.getItem('api_server_url');")
        assert stored == url, f"the UI did not keep the server address: {stored!r}"

    def sign_in(self, email, password):
        email_input = self.wait_element("//input[@type='email']", "the sign-in e-mail field")
        self.type_into(email_input, email)
        self.type_into(self.wait_element("//input[@type='password']"), password)
        self.click(self.wait_element("//form//button[@type='submit']", "the sign-in button"))
        wait_for(lambda: not self.visible("//input[@type='password']"), "the sign-in dialog to close")

    def signed_in(self, backend):
        """The usual first steps: the test backend, the password sign-in."""
        self.wait_loaded()
        self.use_backend(backend.port)
        self.sign_in(backend.credentials["email"], backend.credentials["password"])
        return self

    def accept_terms(self):
        """The consent dialog: both boxes, then "Agree and continue"."""
        dialog = "//*[@role='dialog' and .//*[@id='consent-title']]"
        self.wait_element(dialog, "the consent dialog")
        for box in self.visible(dialog + "//input[@type='checkbox']"):
            if not self.s.cmd("GET", f"/element/{box}/selected"):
                self.click(box)
        self.press("Agree and continue")
        wait_for(lambda: not self.visible(dialog), "the consent dialog to close")

    def choose_project(self, name):
        """Opens the project picker and chooses the project itself (not one of its tasks)."""
        self._pick(name, f"the project {name!r}")

    def choose_task(self, task):
        """Opens the project picker and chooses one task (its project comes with it)."""
        self._pick(task, f"the task {task!r}")

    def _pick(self, name, what):
        lit = xpath_literal(name)
        opener = "//button[@aria-haspopup='listbox']"
        listed = f"//*[@role='option'][.//*[normalize-space(.)={lit}] or normalize-space(.)={lit}]"
        plain = f"//select/option[normalize-space(.)={lit}]"

        def target():
            found = self.visible(listed) or self.visible(plain)
            if found:
                return found[0]
            for el in self.visible(opener):
                if self.enabled(el):
                    self.click(el)
            return None
        self.click(wait_for(target, f"{what} in the picker", deadline=30, step=0.5))
        wait_for(lambda: not self.visible(listed) or self.visible(plain), "the picker to close")
        wait_for(lambda: name in self.body_text(), f"{name!r} to show as chosen")

    def listed_entry(self, text):
        """The text of the list item that names the given text (a finished entry)."""
        items = self.visible(f"//li[contains(., {xpath_literal(text)})]")
        return self.text_of(items[0]) if items else None

    def set_notes(self, text):
        self.type_into(self.notes_field(), text)

    def notes_field(self):
        return self.wait_element("//input[contains(@placeholder, 'deliverable')] | //textarea[contains(@placeholder, 'deliverable')]",
                                 "the notes field")

    def replace_notes(self, text):
        """Empties the notes field with the keyboard (End, then Backspace per character, as the
        page hears typing) and types the new text."""
        field = self.notes_field()
        old = self.s.cmd("GET", f"/element/{field}/property/value") or ""
        if old:
            self.type_into(field, "\ue010" + "\ue003" * len(old))
        self.type_into(field, text)
        wait_for(lambda: self.s.cmd("GET", f"/element/{field}/property/value") == text,
                 f"the notes field to read {text!r}")

    BILLABLE = {True: "Billable Work", False: "Non-Billable"}

    def billable_choice(self):
        """True or False as the billable button reads, None while it is not shown."""
        for flag, label in self.BILLABLE.items():
            if self.visible(f"//button[normalize-space(.)={xpath_literal(label)}]"):
                return flag
        return None

    def choose_billable(self, flag):
        current = wait_for(lambda: self.billable_choice() is not None and [self.billable_choice()],
                           "the billable button")[0]
        if current != flag:
            self.press(self.BILLABLE[current])
        wait_for(lambda: self.billable_choice() == flag, f"the billable button to read {self.BILLABLE[flag]!r}")

    def sign_in_shown(self):
        return bool(self.visible("//input[@type='password']"))

    def watch_shown(self, text):
        """Records, from now on, each time the text appears on the page or goes away, as
        [page clock in ms, shown] (a mutation observer also sees a dialog that came and went
        between two polls)."""
        self.s.execute("""
          const text = arguments[0];
          window.__e2eShown = window.__e2eShown || {};
          const log = window.__e2eShown[text] = [];
          let shown = null;
          const look = () => {
            const now = !!document.body && document.body.textContent.includes(text);
            if (now !== shown) { shown = now; log.push([Date.now(), now]); }
          };
          look();
          new MutationObserver(look).observe(document.documentElement,
                                             {subtree: true, childList: true, characterData: true});
        """, text)

    def shown_log(self, text):
        return self.s.execute("return (window.__e2eShown || {})[arguments[0]] || [];", text)

    def real_click(self, el, wid):
        """Button 1 on the element's centre through the X server, as a hand on the mouse would
        (so the server counts it as input, which WebDriver's own clicks are not). The page
        reports where the pointer is, which places the web view on the screen whatever the
        window manager's frame adds; the click is made only once the page sees the pointer
        over the element."""
        self.s.execute("""
          if (!window.__e2ePointer) {
            window.__e2ePointer = {seen: 0};
            addEventListener('mousemove', (e) => {
              window.__e2ePointer = {seen: window.__e2ePointer.seen + 1, x: e.clientX, y: e.clientY, target: e.target};
            }, true);
          }""")
        ref = {ELEMENT: el}
        g = window_geometry(wid)

        def pointer():
            return self.s.execute("const p = window.__e2ePointer; return [p.seen, p.x, p.y];")

        def probe(x, y):
            # One move to a point the pointer is not at yet: the page's newest event is then
            # this move's (several moves in a row may reach the page as one).
            if pointer_location() == (x, y):
                x += 1
            before = pointer()[0]
            xdotool("mousemove", "--sync", str(x), str(y))
            _, cx, cy = wait_for(lambda: pointer()[0] > before and pointer(), "the page to see the pointer (is its window covered?)",
                                 deadline=10)
            return x, y, cx, cy
        sx, sy, cx, cy = probe(g["X"] + g["WIDTH"] // 2, g["Y"] + g["HEIGHT"] // 2)
        origin_x, origin_y = sx - cx, sy - cy
        ex, ey = self.s.execute(
            "const r = arguments[0].getBoundingClientRect(); return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];",
            ref)
        probe(origin_x + ex, origin_y + ey)
        over = self.s.execute("const t = window.__e2ePointer.target; return !!t && arguments[0].contains(t);", ref)
        assert over, f"the pointer at {origin_x + ex},{origin_y + ey} is not over the element (page origin {origin_x},{origin_y})"
        xdotool("click", "1")

    def start_button(self):
        return self.button("Start tracking", "Start")

    def stop_button(self):
        return self.button("Stop tracking", "Stop")

    def shown_elapsed(self):
        """The running time the window shows, in seconds (the first HH:MM:SS on the page)."""
        m = re.search(r"\b(\d{2}):(\d{2}):(\d{2})\b", self.body_text())
        return None if not m else int(m[1]) * 3600 + int(m[2]) * 60 + int(m[3])

    def storage(self, key):
        return self.s.execute("return localStorage.getItem(arguments[0]);", key)

    def watch_texts(self, pattern):
        """Records, from now on, every distinct match of the pattern in the window's header bar,
        in order (a mutation observer sees states too short-lived for polling)."""
        self.s.execute("""
          const re = new RegExp(arguments[0], 'g');
          window.__e2eSeen = window.__e2eSeen || [];
          const seen = window.__e2eSeen;
          const look = () => {
            const header = document.querySelector('header');
            const text = header ? header.innerText : '';
            const found = (text.match(re) || []).join(' | ');
            if (seen.length === 0 || seen[seen.length - 1] !== found) seen.push(found);
          };
          look();
          new MutationObserver(look).observe(document.body, {subtree: true, childList: true, characterData: true});
        """, pattern)

    def seen_texts(self):
        return self.s.execute("return window.__e2eSeen || [];")


# ---------------------------------------------------------------- the tray

def tray_of(pid):
    name = f"org.kde.StatusNotifierItem-{pid}-1"
    return wait_for(lambda: name if name in tray_services() else None, f"the tray item of {pid}")


def tray_services():
    out = h.gdbus("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                  "--method", "org.freedesktop.DBus.ListNames").stdout
    return [n.strip(" '") for n in out.strip("()[],\n").split(",")]


def label_seconds(text):
    m = re.fullmatch(r"(\d+):(\d{2}):(\d{2})", text or "")
    return None if not m else int(m[1]) * 3600 + int(m[2]) * 60 + int(m[3])


# ---------------------------------------------------------------- real input and other windows

def xdotool(*args):
    r = subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=30)
    if r.returncode != 0:
        raise AssertionError(f"xdotool {' '.join(args)}: {r.stderr}")
    return r.stdout


def screen_size():
    w, hgt = xdotool("getdisplaygeometry").split()
    return int(w), int(hgt)


class OtherApp:
    """A plain X client for the user to work in: an xmessage window with a known title."""

    def __init__(self, title, name="notes"):
        self.title = title
        self.proc = subprocess.Popen(
            ["xmessage", "-name", name, "-title", title, "-geometry", "900x600+500+200",
             "-center", "Working on " + title + "\n" + ("lorem ipsum dolor sit amet " * 4 + "\n") * 10],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.wid = wait_for(lambda: (xdotool_try("search", "--name", f"^{re.escape(title)}$") or [None])[0],
                            f"the window {title!r}")

    def focus(self):
        xdotool("windowactivate", "--sync", self.wid)
        wait_for(lambda: xdotool_try("getactivewindow") == [self.wid], f"{self.title!r} to be active")

    def centre(self):
        out = xdotool("getwindowgeometry", "--shell", self.wid)
        g = dict(line.split("=") for line in out.split())
        # Upper part of the message text: away from the button at the bottom.
        return int(g["X"]) + int(g["WIDTH"]) // 2, int(g["Y"]) + int(g["HEIGHT"]) // 4

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)

    def cover(self, wid):
        """Puts this window over the other one and makes it the active window."""
        g = window_geometry(wid)
        x, y = g["X"], g["Y"]
        for _ in range(2):
            # The window manager's frame shifts where a move lands: correct by what it did.
            xdotool("windowmove", "--sync", self.wid, str(x), str(y))
            mine = window_geometry(self.wid)
            x, y = x + g["X"] - mine["X"], y + g["Y"] - mine["Y"]
        self.focus()


def xdotool_try(*args):
    r = subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=30)
    return r.stdout.split() if r.returncode == 0 else []


def window_geometry(wid):
    out = xdotool("getwindowgeometry", "--shell", str(wid))
    return {k: int(v) for k, v in (line.split("=") for line in out.split()) if k != "SCREEN"}


def pointer_location():
    out = dict(part.split(":") for part in xdotool("getmouselocation").split())
    return int(out["x"]), int(out["y"])


def tracker_window():
    """The program's main window (the X client window, not the window manager's frame)."""
    return wait_for(lambda: (h.window_ids() or [None])[0], "the program's window")


def stacking():
    """Client windows from the bottom of the stack to the top, as the window manager keeps them."""
    out = subprocess.run(["xprop", "-root", "_NET_CLIENT_LIST_STACKING"], capture_output=True,
                         text=True, timeout=30).stdout
    return [int(w, 16) for w in re.findall(r"0x[0-9a-fA-F]+", out)]


def is_above(upper, lower):
    order = stacking()
    return int(upper) in order and int(lower) in order and order.index(int(upper)) > order.index(int(lower))


URGENCY_HINT = 1 << 8  # XUrgencyHint in WM_HINTS.flags


def attention_marks(wid):
    """How the window asks for the user, as the X server holds it: "urgency" when WM_HINTS
    carries the urgency hint, "demands-attention" for the window manager's state of that name."""
    marks = []
    out = subprocess.run(["xprop", "-id", str(wid), "-notype", "-f", "WM_HINTS", "32c", "=$0\n", "WM_HINTS"],
                         capture_output=True, text=True, timeout=30).stdout
    m = re.search(r"=(\d+)", out)
    if m and int(m[1]) & URGENCY_HINT:
        marks.append("urgency")
    if "_NET_WM_STATE_DEMANDS_ATTENTION" in h.window_state(wid):
        marks.append("demands-attention")
    return marks


class _XIdle:
    """The X server's own idle counter (MIT-SCREEN-SAVER extension): the time since the last
    input event of any kind, pointer motion included."""

    def __init__(self):
        import ctypes
        import ctypes.util

        class Info(ctypes.Structure):
            _fields_ = [("window", ctypes.c_ulong), ("state", ctypes.c_int), ("kind", ctypes.c_int),
                        ("til_or_since", ctypes.c_ulong), ("idle", ctypes.c_ulong),
                        ("eventMask", ctypes.c_ulong)]
        x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        xss = ctypes.CDLL(ctypes.util.find_library("Xss") or "libXss.so.1")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        xss.XScreenSaverAllocInfo.restype = ctypes.POINTER(Info)
        xss.XScreenSaverQueryInfo.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(Info)]
        self.display = x11.XOpenDisplay(None)
        assert self.display, "cannot open the X display for the idle counter"
        self.root = x11.XDefaultRootWindow(self.display)
        self.info = xss.XScreenSaverAllocInfo()
        self.xss = xss

    def seconds(self):
        assert self.xss.XScreenSaverQueryInfo(self.display, self.root, self.info), "no MIT-SCREEN-SAVER"
        return self.info.contents.idle / 1000.0


_x_idle = None


def x_idle_seconds():
    global _x_idle
    if _x_idle is None:
        _x_idle = _XIdle()
    return _x_idle.seconds()


def give_input(app, keys, left_clicks, middle_clicks=0, right_clicks=0):
    """Real input through the X server (no --window, so the raw events reach the tap):
    lower-case letters typed into the app and clicks on its text. Returns (mouse, keyboard)
    as the tracker counts them: a left click is a press and a release, a middle click one
    press, a right click nothing; every key press one."""
    app.focus()
    x, y = app.centre()
    xdotool("mousemove", "--sync", str(x), str(y))
    for _ in range(left_clicks):
        xdotool("click", "1")
    for _ in range(middle_clicks):
        xdotool("click", "2")
    for _ in range(right_clicks):
        xdotool("click", "3")
    letters = ("workday" * (keys // 7 + 1))[:keys]
    if letters:
        xdotool("type", "--delay", "40", letters)
    return 2 * left_clicks + middle_clicks, len(letters)


# ---------------------------------------------------------------- images

def decode_jpeg(data, workdir):
    """Decodes the JPEG fully with djpeg; returns (width, height, rgb bytes)."""
    src = tempfile.NamedTemporaryFile(dir=workdir, suffix=".jpg", delete=False)
    src.write(data)
    src.close()
    r = subprocess.run(["djpeg", "-pnm", src.name], capture_output=True, timeout=60)
    os.unlink(src.name)
    assert r.returncode == 0, f"djpeg could not decode the image: {r.stderr.decode(errors='replace')}"
    ppm = r.stdout
    fields = []
    pos = 0
    while len(fields) < 4:
        m = re.compile(rb"\s*(#[^\n]*\n\s*)*(\S+)").match(ppm, pos)
        fields.append(m.group(2))
        pos = m.end()
    magic, width, height = fields[0], int(fields[1]), int(fields[2])
    channels = 3 if magic == b"P6" else 1
    pixels = ppm[pos + 1:]
    assert len(pixels) == width * height * channels, "truncated pixel data"
    if channels == 1:
        pixels = bytes(b for p in pixels for b in (p, p, p))
    return width, height, pixels


def roughness(width, height, rgb):
    """Mean absolute difference between horizontally neighbouring pixels (green channel),
    sampled on every 4th row: sharp text and edges score high, a blurred image low."""
    total = 0
    count = 0
    stride = width * 3
    for y in range(0, height, 4):
        row = rgb[y * stride + 1:(y + 1) * stride:3]
        total += sum(abs(a - b) for a, b in zip(row, row[1:]))
        count += len(row) - 1
    return total / max(count, 1)


# ---------------------------------------------------------------- entry point

def main(module_globals):
    import argparse
    import unittest
    global TRACKER, DEVSERVER
    parser = argparse.ArgumentParser()
    parser.add_argument("--tracker", required=True)
    parser.add_argument("--devserver", required=True)
    parser.add_argument("rest", nargs="*")
    opts = parser.parse_args()
    TRACKER = os.path.abspath(opts.tracker)
    DEVSERVER = os.path.abspath(opts.devserver)
    sys.argv = [sys.argv[0], *opts.rest]
    unittest.main(module=module_globals["__name__"], verbosity=2)


def save_screenshot(window, path):
    """The window as WebDriver sees it (kept next to the test's logs when a step fails)."""
    import base64
    try:
        with open(path, "wb") as f:
            f.write(base64.b64decode(window.s.cmd("GET", "/screenshot")))
    except Exception as e:  # noqa: BLE001 - a diagnostic only
        log("no screenshot:", e)


class DesktopTest(unittest.TestCase):
    """Each test gets its own desktop (HOME, display session) and its own backend; a test
    that types into another window names it in `other_app`."""

    accepted_terms = True
    other_app = None  # window title prefix of an xmessage window to work in

    def setUp(self):
        self.desk = Desktop()
        self.backend = Backend(self.desk.box.root, accepted_terms=self.accepted_terms).start()
        self.app = OtherApp(self.other_app + " " + uuid.uuid4().hex[:6]) if self.other_app else None

    def tearDown(self):
        if self.app:
            self.app.close()
        self.desk.close()
        self.backend.stop()

