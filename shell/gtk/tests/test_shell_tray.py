"""The tray item over D-Bus: properties, the dbusmenu menu, Activate and Quit."""
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

APP = None
WATCHER = None


class Tray(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.box = h.Sandbox()
        cls.s = h.Session(APP, env=cls.box.env)
        h.wait_page(cls.s)
        # Events reach the page only once it says it listens (the menu handler's are read).
        h.invoke(cls.s, "shell:listeners_ready")
        cls.service = h.wait_for(h.tray_service, "the tray item on the bus")
        cls.wid = h.main_window()

    @classmethod
    def tearDownClass(cls):
        cls.s.close()
        cls.box.close()

    def test_idle_item_without_a_watcher(self):
        self.assertEqual(h.tray_label(self.service), "")
        self.assertEqual(h.tray_tooltip(self.service), "Pendula Tracker")
        self.assertIn("false", h.tray_property(self.service, "ItemIsMenu"))
        self.assertIn("/MenuBar", h.tray_property(self.service, "Menu"))
        pixmap = h.tray_property(self.service, "IconPixmap")
        self.assertIn("(32, 32, [byte 0x", pixmap)
        # Opaque orange centre of the icon, as ARGB: ff ff 5a 1f.
        self.assertIn("0xff, 0xff, 0x5a, 0x1f", pixmap)

    def test_menu_items_in_order_with_their_enabled_state(self):
        self.set_item("status", "Not tracking", False)
        self.set_item("toggle", "Start Tracking", False)
        entries = h.wait_for(lambda: (lambda e: e[1]["label"] == "Start Tracking" and not e[1]["enabled"] and e)(
            h.menu_entries(self.service)), "the menu as made")
        self.assertEqual([(e["label"], e["enabled"], e["type"]) for e in entries],
                         [("Not tracking", False, "standard"), ("Start Tracking", False, "standard"),
                          ("Show Pendula", True, "standard"), ("", True, "separator"),
                          ("Quit Pendula", True, "standard")])

    def set_item(self, item, text, enabled):
        self.assertEqual(h.invoke(self.s, "tray_item", {"id": item, "text": text, "enabled": enabled}),
                         ("ok", None))

    def test_items_change_in_place_and_show_their_text_as_written(self):
        before = h.menu_entries(self.service)
        # (item, text, enabled) -> the label on the bus: dbusmenu's mnemonic mark "_" doubled.
        cases = [
            ("status", "snake_case \u00b7 fix_it", False, "snake__case \u00b7 fix__it"),
            ("status", "it's \"quoted\" \\ } ] >", False, "it's \"quoted\" \\ } ] >"),
            ("toggle", "Stop Tracking", True, "Stop Tracking"),
            ("toggle", "Start Tracking", False, "Start Tracking"),
        ]
        for item, text, enabled, label in cases:
            with self.subTest(text=text):
                self.set_item(item, text, enabled)
                index = 0 if item == "status" else 1
                entries = h.wait_for(lambda: (lambda e: (e[index]["label"], e[index]["enabled"]) == (label, enabled) and e)(
                    h.menu_entries(self.service)), f"{item} to read {label!r}")
                # The same items, in the same places: only what was asked changed.
                self.assertEqual([e["id"] for e in entries], [e["id"] for e in before])
                self.assertEqual(entries[2:], before[2:])
        self.assertEqual(h.invoke(self.s, "tray_item", {"id": "nope", "text": "x", "enabled": True}),
                         ("error", "the tray's menu has no item nope"))
        self.assertEqual(h.invoke(self.s, "tray_item", {"id": "status", "text": 5, "enabled": True})[0], "error")

    def test_a_disabled_item_never_reaches_the_handler(self):
        before = len(h.events(self.s))
        self.set_item("toggle", "Start Tracking", False)
        toggle = h.wait_for(lambda: (lambda e: not e[1]["enabled"] and e[1]["id"])(h.menu_entries(self.service)),
                            "the toggle to be disabled")
        self.assertEqual(h.menu_click(self.service, toggle).returncode, 0)
        self.set_item("toggle", "Start Tracking", True)
        h.wait_for(lambda: h.menu_entries(self.service)[1]["enabled"], "the toggle to be enabled")
        self.assertEqual(h.menu_click(self.service, toggle).returncode, 0)
        # Clicks are handled in the order they came: the enabled one's arrival means the
        # disabled one has been dealt with.
        seen = h.wait_for(lambda: [e for e in h.events(self.s)[before:] if e[0] == "test-menu"] or None,
                          "the enabled click to reach the handler")
        self.assertEqual([e[1] for e in seen], ["toggle"])
        self.set_item("toggle", "Start Tracking", False)

    def test_title_and_tooltip_follow_the_core(self):
        cases = [({"title": "01:02:05", "tooltip": "Pendula \u00b7 01:02:05"}, "01:02:05", "Pendula \u00b7 01:02:05"),
                 ({"title": "100:00:00"}, "100:00:00", "Pendula \u00b7 01:02:05"),
                 ({"title": None, "tooltip": "Pendula Tracker"}, "", "Pendula Tracker")]
        for args, label, tooltip in cases:
            with self.subTest(args=args):
                self.assertEqual(h.invoke(self.s, "tray", args), ("ok", None))
                h.wait_for(lambda: h.tray_label(self.service) == label, f"label {label!r}")
                self.assertEqual(h.tray_tooltip(self.service), tooltip)

    def check_brought_forward(self, action):
        h.xdotool("windowminimize", str(self.wid))
        h.wait_for(lambda: "_NET_WM_STATE_HIDDEN" in h.window_state(self.wid), "the window to minimise")
        action()
        h.wait_for(lambda: "_NET_WM_STATE_HIDDEN" not in h.window_state(self.wid), "the window to come back")
        h.wait_for(lambda: h.active_window() == self.wid, "the window to take the focus")

    def test_activate_shows_unminimises_and_focuses(self):
        self.check_brought_forward(lambda: self.assertEqual(h.tray_call(self.service, "Activate", "0", "0").returncode, 0))

    def test_show_item_brings_the_window_forward(self):
        show = [i for i, label in h.menu_items(self.service) if label == "Show Pendula"][0]
        self.check_brought_forward(lambda: self.assertEqual(h.menu_click(self.service, show).returncode, 0))


class Quit(unittest.TestCase):
    def test_quit_item_ends_the_program_with_status_0(self):
        box = h.Sandbox()
        try:
            proc = subprocess.Popen([APP], env=box.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                service = h.wait_for(h.tray_service, "the tray item on the bus")
                quit_id = [i for i, label in h.menu_items(service) if label == "Quit Pendula"][0]
                h.menu_click(service, quit_id)
                self.assertEqual(proc.wait(20), 0)
            finally:
                if proc.poll() is None:
                    proc.kill()
        finally:
            box.close()

    def test_quit_does_not_wait_for_commands_that_hold_the_handler_threads(self):
        box = h.Sandbox()
        app, status = h.status_recorder(box, APP)
        s = h.Session(app, env=box.env)
        try:
            h.wait_page(s)
            service = h.wait_for(h.tray_service, "the tray item on the bus")
            pid = h.tray_pid(service)
            # A call that holds a handler thread for 10 s, and two more waiting behind it.
            for i in range(3):
                s.execute(h.START_CALL, f"held-{i}", "wait_for_file", {"path": box.path("never")})
            time.sleep(0.2)
            quit_id = [i for i, label in h.menu_items(service) if label == "Quit Pendula"][0]
            asked = time.monotonic()
            self.assertEqual(h.menu_click(service, quit_id).returncode, 0)
            h.wait_for(lambda: h.ended(pid), "the program to exit", deadline=5, step=0.01)
            took = time.monotonic() - asked
            self.assertLess(took, 1.0, f"the program took {took:.2f} s to quit")
            # Left behind, not crashed into: the program still ends with status 0.
            self.assertEqual(h.wait_for(lambda: h.read_text(status), "the exit status", deadline=5), "0\n")
        finally:
            s.close()
            box.close()


class Watcher(unittest.TestCase):
    def test_item_registers_with_each_watcher_that_appears(self):
        box = h.Sandbox()
        log = box.path("watcher.log")
        watchers = []
        proc = None

        def start_watcher():
            w = subprocess.Popen([WATCHER, log])
            watchers.append(w)
            return w

        try:
            start_watcher()
            h.wait_for(lambda: "org.kde.StatusNotifierWatcher" in h.gdbus(
                "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                "--method", "org.freedesktop.DBus.ListNames").stdout, "the watcher on the bus")
            proc = subprocess.Popen([APP], env=box.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            service = h.wait_for(h.tray_service, "the tray item")
            lines = h.wait_for(lambda: (h.read_text(log) or "").splitlines(), "a registration")
            self.assertEqual([line.split()[1] for line in lines], [service])
            # A panel that restarts gets the item again.
            watchers[0].terminate()
            watchers[0].wait(10)
            start_watcher()
            lines = h.wait_for(lambda: len((h.read_text(log) or "").splitlines()) >= 2 and
                               (h.read_text(log) or "").splitlines(), "a second registration")
            self.assertEqual([line.split()[1] for line in lines], [service, service])
        finally:
            if proc:
                proc.kill()
                proc.wait()
            for w in watchers:
                if w.poll() is None:
                    w.terminate()
                    w.wait(10)
            box.close()


if __name__ == "__main__":
    h.main(globals())
