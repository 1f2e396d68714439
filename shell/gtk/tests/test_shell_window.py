"""The main window: size and its limits, the served UI paths, focus and web data."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

APP = None


class Window(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.box, cls.s, cls.wid = h.open_app(APP)

    @classmethod
    def tearDownClass(cls):
        cls.s.close()
        cls.box.close()

    def inner(self):
        return self.s.execute("return [window.innerWidth, window.innerHeight];")

    def test_opens_at_its_size_with_its_title(self):
        self.assertEqual(self.inner(), [380, 620])
        self.assertEqual(self.s.cmd("GET", "/title"), "Pendula Tracker")

    def test_sizes_outside_the_limits_are_refused(self):
        cases = [((100, 100), (340, 520)), ((2000, 1500), (480, 800)), ((400, 700), (400, 700)),
                 ((100, 1500), (340, 800))]
        for (w, hgt), expected in cases:
            with self.subTest(request=(w, hgt)):
                h.xdotool("windowsize", str(self.wid), str(w), str(hgt))
                got = h.wait_for(lambda: self.inner() if self.inner() == list(expected) else None,
                                 f"inner size {expected}", deadline=5)
                self.assertEqual(got, list(expected))

    def test_every_unknown_path_serves_the_page(self):
        for path in ("/auth/callback", "/auth/callback?token=x#a=b", "/no/such/page", "/index.html"):
            with self.subTest(path=path):
                self.s.navigate("pendula-ui://main" + path)
                self.assertEqual(self.s.cmd("GET", "/title"), "Pendula Tracker")
                self.assertTrue(self.s.execute(
                    "return document.documentElement.hasAttribute('data-pendula-shell');"))
                self.assertEqual(self.s.url(), "pendula-ui://main" + path)

    def test_files_carry_their_content_type(self):
        got = self.s.execute_async("""
            const done = arguments[0];
            fetch("/index.html").then((r) => r.text().then((t) => done([r.status, r.headers.get("content-type"), t.includes("<title>Pendula Tracker</title>")])), (e) => done(String(e)));
        """)
        self.assertEqual(got, [200, "text/html; charset=utf-8", True])
        got = self.s.execute_async("""
            const done = arguments[0];
            fetch("/assets/page.css").then((r) => r.text().then((t) => done([r.status, r.headers.get("content-type"), t.includes("#0f172a")])), (e) => done(String(e)));
        """)
        self.assertEqual(got, [200, "text/css; charset=utf-8", True])

    def test_z_a_top_frame_sent_to_about_blank_comes_back_to_the_app(self):
        # From outside the page (WebDriver, like a browser's address bar) the page's guard is
        # not asked: the window loads its page again as soon as about:blank commits.
        self.s.execute("window.__oldDocument = true;")
        self.s.navigate("about:blank")
        h.wait_for(lambda: h.app_page_back(self.s), "the app page")
        self.assertTrue(h.wait_page(self.s))
        self.assertEqual(h.invoke(self.s, "echo", {"back": 1}), ("ok", {"back": 1}))


class WebData(unittest.TestCase):
    def test_local_storage_survives_a_restart(self):
        box = h.Sandbox()
        try:
            s = h.Session(APP, env=box.env)
            h.wait_page(s)
            s.execute("localStorage.setItem('auth_token', 'kept');")
            s.close()
            self.assertTrue(os.path.isdir(box.path("home/.local/share/app.pendula.shelltest/webdata")))
            s = h.Session(APP, env=box.env)
            h.wait_page(s)
            self.assertEqual(s.execute("return localStorage.getItem('auth_token');"), "kept")
            s.close()
        finally:
            box.close()


def main_thread_wakes(pid):
    with open(f"/proc/{pid}/task/{pid}/status") as f:
        return sum(int(line.split()[1]) for line in f if "ctxt_switches" in line)


class TypingElsewhere(unittest.TestCase):
    """The program runs all day beside the user's work: what is typed elsewhere is not its
    business, what is typed into it still arrives whole."""

    @classmethod
    def setUpClass(cls):
        cls.box, cls.s, cls.wid = h.open_app(APP)
        cls.pid = h.window_pid(cls.wid)
        cls.web = h.wait_for(lambda: h.web_process_of(cls.pid), "the web process")
        cls.other = subprocess.Popen(["xmessage", "-title", "elsewhere", "-geometry", "300x200+600+300",
                                      "typing goes here"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.other_wid = h.main_window("elsewhere")

    @classmethod
    def tearDownClass(cls):
        cls.other.terminate()
        cls.other.wait(10)
        cls.s.close()
        cls.box.close()

    def activate(self, wid):
        h.xdotool("windowactivate", "--sync", str(wid))
        h.wait_for(lambda: h.active_window() == wid, f"window {wid} to be active")

    def test_modifiers_held_in_another_window_wake_neither_process(self):
        self.activate(self.other_wid)
        before = {pid: main_thread_wakes(pid) for pid in (self.pid, self.web)}
        # 600 modifier changes: each one used to be a keyboard-state event for both displays.
        h.xdotool("key", "--repeat", "300", "--delay", "5", "shift")
        for pid, name in ((self.pid, "program"), (self.web, "web process")):
            with self.subTest(process=name):
                woke = main_thread_wakes(pid) - before[pid]
                self.assertLess(woke, 150, f"the {name}'s main thread woke {woke} times for 300 Shift presses elsewhere")

    def test_shifted_keys_typed_into_the_window_reach_the_page(self):
        self.s.execute("""
            window.__keys = [];
            addEventListener('keydown', (e) => __keys.push([e.key, e.shiftKey]));
        """)
        self.activate(self.wid)
        h.xdotool("key", "shift+a", "b", "shift+c")
        got = h.wait_for(lambda: (lambda k: k if len(k) >= 5 else None)(self.s.execute("return __keys;")),
                         "the keys in the page")
        self.assertEqual(got, [["Shift", True], ["A", True], ["b", False], ["Shift", True], ["C", True]])


if __name__ == "__main__":
    h.main(globals())
