"""pendula-tracker from its page: the seven commands, their argument errors, the tray
clock they drive, and the link opener."""
import json
import os
import stat
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

APP = None
REFUSED = "That link cannot be opened from the tracker."


def raw(session, cmd, args):
    reply = session.execute_async(h.INVOKE, cmd, args)
    return reply


class Commands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.box = h.Sandbox()
        # xdg-open replaced on the search path by a stub that records its arguments.
        bin_dir = cls.box.path("bin")
        os.makedirs(bin_dir)
        cls.record = cls.box.path("xdg-open.log")
        stub = os.path.join(bin_dir, "xdg-open")
        with open(stub, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s|%s\\n" "$#" "$1" >> "{cls.record}"\n')
        os.chmod(stub, stat.S_IRWXU)
        cls.box.env["PATH"] = bin_dir + os.pathsep + cls.box.env["PATH"]
        cls.s = h.Session(APP, env=cls.box.env)
        h.wait_page(cls.s)
        cls.service = h.wait_for(h.tray_service, "the tray item")

    @classmethod
    def tearDownClass(cls):
        cls.s.close()
        cls.box.close()

    def test_main_window_from_the_configuration(self):
        self.assertEqual(self.s.execute("return [window.innerWidth, window.innerHeight];"), [380, 620])
        self.assertTrue(self.s.execute("return location.href;").startswith("pendula-ui://main/"))
        wid = h.main_window()
        h.xdotool("windowsize", str(wid), "100", "2000")
        h.wait_for(lambda: self.s.execute("return [window.innerWidth, window.innerHeight];") == [340, 800],
                   "the size to stop at the limits")
        h.xdotool("windowsize", str(wid), "380", "620")

    def test_session_clock_reaches_the_tray(self):
        self.assertEqual(h.tray_label(self.service), "")
        self.assertEqual(h.tray_tooltip(self.service), "Pendula Tracker")
        started = time.monotonic()
        self.assertEqual(h.invoke(self.s, "start_timer", {"baseElapsedSeconds": 3725}), ("ok", None))
        label, tooltip = h.tray_label(self.service), h.tray_tooltip(self.service)
        # start_timer shows the time itself, before the refresher's next tick; only a
        # machine too slow to read it within that second may already see the next one.
        shown = ["01:02:05"] if time.monotonic() - started < 0.9 else ["01:02:05", "01:02:06"]
        self.assertIn(label, shown)
        self.assertEqual(tooltip, "Pendula \u00b7 " + label)
        h.wait_for(lambda: h.tray_label(self.service) == "01:02:06", "the tray clock to advance")
        self.assertEqual(h.tray_tooltip(self.service), "Pendula \u00b7 01:02:06")

        reply = raw(self.s, "get_tracker_metrics", {})
        self.assertTrue(reply["ok"])
        keys = list(json.loads(reply["json"]).keys())
        self.assertEqual(keys, ["is_tracking", "elapsed_seconds", "idle_seconds", "mouse_events_count",
                                "keyboard_events_count", "activity_score"])
        self.assertLess(reply["json"].index('"is_tracking"'), reply["json"].index('"activity_score"'))
        metrics = json.loads(reply["json"])
        self.assertTrue(metrics["is_tracking"])
        self.assertGreaterEqual(metrics["elapsed_seconds"], 3726)

        status, total = h.invoke(self.s, "stop_timer", {})
        self.assertEqual(status, "ok")
        self.assertIsInstance(total, int)
        self.assertGreaterEqual(total, 3726)
        h.wait_for(lambda: h.tray_label(self.service) == "", "the tray title to clear", deadline=5)
        self.assertEqual(h.tray_tooltip(self.service), "Pendula Tracker")

    def test_records_keep_their_shapes(self):
        status, counts = h.invoke(self.s, "snapshot_interval", {})
        self.assertEqual(status, "ok")
        self.assertEqual(len(counts), 2)
        self.assertTrue(all(isinstance(c, int) and c >= 0 for c in counts))

        for args in ({}, {"unexpected": True}):
            reply = raw(self.s, "get_active_app", args)
            self.assertTrue(reply["ok"], reply)
            self.assertEqual(list(json.loads(reply["json"]).keys()), ["app_name", "title", "process_id"])

        reply = raw(self.s, "take_screenshot", {"shouldBlur": False})
        self.assertTrue(reply["ok"], reply)
        shot = json.loads(reply["json"])
        self.assertEqual(list(shot.keys()), ["base64_image", "width", "height", "is_blurred"])
        self.assertTrue(shot["base64_image"].startswith("data:image/jpeg;base64,/9j/"))
        self.assertEqual((shot["width"], shot["height"], shot["is_blurred"]), (1920, 1080, False))

    def test_malformed_calls_reject_and_change_nothing(self):
        cases = [
            ("take_screenshot", {}, "shouldBlur"),
            ("take_screenshot", {"shouldBlur": "true"}, "shouldBlur"),
            ("start_timer", {"intervalSeconds": -5}, "intervalSeconds"),
            ("start_timer", {"baseElapsedSeconds": 1.5}, "baseElapsedSeconds"),
            ("start_timer", {"intervalSeconds": "60"}, "intervalSeconds"),
            ("open_external_url", {"url": 42}, "url"),
            ("open_external_url", {}, "url"),
            ("Start_Timer", {}, None),
            ("get_tracker_metric", {}, None),
            ("", {}, None),
        ]
        for cmd, args, key in cases:
            with self.subTest(cmd=cmd, args=args):
                status, text = h.invoke(self.s, cmd, args)
                self.assertEqual(status, "error")
                if key:
                    self.assertIn(f"`{key}`", text)
                    self.assertIn(f"`{cmd}`", text)
        status, metrics = h.invoke(self.s, "get_tracker_metrics", {})
        self.assertFalse(metrics["is_tracking"])
        self.assertEqual(h.tray_label(self.service), "")

    def test_optional_arguments_may_be_absent_or_null(self):
        for args in ({}, {"intervalSeconds": None, "baseElapsedSeconds": None}):
            with self.subTest(args=args):
                started = time.monotonic()
                self.assertEqual(h.invoke(self.s, "start_timer", args), ("ok", None))
                label = h.tray_label(self.service)
                self.assertIn(label, ["00:00:00"] if time.monotonic() - started < 0.9 else ["00:00:00", "00:00:01"])
                status, _ = h.invoke(self.s, "stop_timer", {})
                self.assertEqual(status, "ok")

    def test_link_opener(self):
        for link in ("http://pendula.app/help/", "https://pendula.app.evil.example/", "https://pendula.app?x",
                     "https://pendula.app/a b", "", "javascript:alert(1)"):
            with self.subTest(link=link):
                self.assertEqual(h.invoke(self.s, "open_external_url", {"url": link}), ("error", REFUSED))
        self.assertFalse(os.path.exists(self.record))
        links = [" HTTPS://PENDULA.APP/help/", "https://accounts.google.com/o/oauth2"]
        for link in links:
            self.assertEqual(h.invoke(self.s, "open_external_url", {"url": link}), ("ok", None))
        expected = "".join(f"1|{link}\n" for link in links)
        h.wait_for(lambda: h.read_text(self.record) == expected,
                   "xdg-open to receive the links unchanged")


class NoLinkOpener(unittest.TestCase):
    def test_a_missing_opener_is_reported_with_the_system_text(self):
        box = h.Sandbox()
        empty = box.path("empty-bin")
        os.makedirs(empty)
        box.env["PATH"] = empty
        s = h.Session(APP, env=box.env)
        try:
            h.wait_page(s)
            self.assertEqual(h.invoke(s, "open_external_url", {"url": "https://pendula.app/help/"}),
                             ("error", "No such file or directory"))
            self.assertEqual(h.invoke(s, "open_external_url", {"url": "https://pendula.app.x/"}), ("error", REFUSED))
        finally:
            s.close()
            box.close()


class ALongCapture(unittest.TestCase):
    """A capture tool that takes 8 s holds a handler thread; the session commands, the
    metrics and the tray's Quit do not wait for it."""

    def setUp(self):
        self.box = h.Sandbox()
        bin_dir = self.box.path("bin")
        os.makedirs(bin_dir)
        self.pids = self.box.path("scrot.pids")
        # scrot replaced by a stub that ignores SIGTERM (as a stuck tool may) and waits 8 s in a
        # child of its own: only SIGKILL to the whole run ends it.
        stub = os.path.join(bin_dir, "scrot")
        with open(stub, "w") as f:
            f.write('#!/bin/sh\ntrap "" TERM\nsleep 8 &\n'
                    f'echo "$$ $!" > "{self.pids}.tmp" && mv "{self.pids}.tmp" "{self.pids}"\n'
                    'wait $!\n')
        os.chmod(stub, stat.S_IRWXU)
        self.box.env["PATH"] = bin_dir + os.pathsep + self.box.env["PATH"]
        app, self.status = h.status_recorder(self.box, APP)
        self.s = h.Session(app, env=self.box.env)
        h.wait_page(self.s)
        self.service = h.wait_for(h.tray_service, "the tray item")
        self.pid = h.tray_pid(self.service)

    def tearDown(self):
        self.s.close()
        self.box.close()

    def timed(self, cmd, args):
        reply = self.s.execute_async(h.TIMED_INVOKE, cmd, args)
        self.assertTrue(reply["ok"], reply)
        return reply["ms"], json.loads(reply["json"])

    def test_session_commands_and_quit_do_not_wait_for_a_running_capture(self):
        self.s.execute(h.START_CALL, "capture", "take_screenshot", {"shouldBlur": False})
        tool = [int(p) for p in h.wait_for(lambda: h.read_text(self.pids), "the capture tool to start").split()]
        self.assertTrue(all(not h.ended(p) for p in tool))

        ms, value = self.timed("start_timer", {})
        self.assertIsNone(value)
        self.assertLess(ms, 100, "start_timer waited for the capture")
        ms, metrics = self.timed("get_tracker_metrics", {})
        self.assertTrue(metrics["is_tracking"])
        self.assertLess(ms, 100, "get_tracker_metrics waited for the capture")
        ms, counts = self.timed("snapshot_interval", {})
        self.assertEqual(len(counts), 2)
        self.assertLess(ms, 100, "snapshot_interval waited for the capture")
        # The capture is still running: it is what held the handler thread all along.
        self.assertIsNone(self.s.execute("return window.__held.capture || null;"))
        self.assertTrue(all(not h.ended(p) for p in tool))

        item = [i for i, label in h.menu_items(self.service) if label == "Quit Pendula"][0]
        asked = time.monotonic()
        self.assertEqual(h.menu_click(self.service, item).returncode, 0)
        h.wait_for(lambda: h.ended(self.pid), "the program to exit", deadline=5, step=0.01)
        took = time.monotonic() - asked
        self.assertLess(took, 1.0, f"the program took {took:.2f} s to quit")
        # The tool and the child it started were ended, not left behind.
        h.wait_for(lambda: all(h.ended(p) for p in tool), "the capture tool to end", deadline=1, step=0.01)
        self.assertEqual(h.wait_for(lambda: h.read_text(self.status), "the exit status", deadline=5), "0\n")


if __name__ == "__main__":
    h.main(globals())
