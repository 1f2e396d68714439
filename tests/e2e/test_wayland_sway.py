"""The whole program in a headless sway session (scripts/with-sway), run as the unprivileged
user sway needs: the capability report, the active window, screenshots and idle time from the
compositor's own protocols, and a working day with the figures the report predicts."""
import json
import os
import shutil
import subprocess
import sys
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import h, wait_for  # noqa: E402

# foot's background in the session's settings (scripts/with-sway).
FOOT_RGB = (0xFF, 0x80, 0x00)


def swaymsg(*args):
    r = subprocess.run(["swaymsg", *args], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, f"swaymsg {' '.join(args)}: {r.stdout}{r.stderr}"
    return r.stdout


def sway_windows():
    """(app_id, title, focused, rect) of every native window in sway's tree."""
    found = []

    def walk(node):
        if node.get("type") in ("con", "floating_con") and node.get("pid"):
            found.append((node.get("app_id"), node.get("name"), node.get("focused"), node.get("rect")))
        for child in node.get("nodes", []) + node.get("floating_nodes", []):
            walk(child)
    walk(json.loads(swaymsg("-t", "get_tree")))
    return found


class Foot:
    """A native Wayland window (foot) with a known title."""

    def __init__(self, title):
        self.title = title
        self.proc = subprocess.Popen(["foot", "-T", title, "sleep", "600"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: self.window(), f"the foot window {title!r}")

    def window(self):
        return next((w for w in sway_windows() if w[1] == self.title), None)

    def focus(self):
        swaymsg(f'[title="{self.title}"] focus')
        wait_for(lambda: (self.window() or (0, 0, False))[2], f"{self.title!r} to have the focus")

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)


def pixel(width, rgb, x, y):
    i = (y * width + x) * 3
    return tuple(rgb[i:i + 3])


def close_to(a, b, slack=24):
    """JPEG's colours: each channel within `slack` of the original."""
    return all(abs(p - q) <= slack for p, q in zip(a, b))


def in_sway():
    return bool(os.environ.get("SWAYSOCK")) and bool(os.environ.get("WAYLAND_DISPLAY"))


class SwayDesktop(e2e.Desktop):
    """The program's sandbox inside the sway session: the compositor's sockets stay in its
    environment (the X11 sandbox removes WAYLAND_DISPLAY)."""

    def __init__(self):
        super().__init__()
        for key in ("WAYLAND_DISPLAY", "SWAYSOCK", "XDG_RUNTIME_DIR", "DISPLAY", "XDG_CURRENT_DESKTOP",
                    "XDG_SESSION_TYPE"):
            if key in os.environ:
                self.box.env[key] = os.environ[key]


class SwayTest(e2e.DesktopTest):
    def setUp(self):
        if not in_sway():
            self.skipTest("needs the headless sway session of scripts/with-sway")
        self.desk = SwayDesktop()
        self.backend = e2e.Backend(self.desk.box.root, accepted_terms=self.accepted_terms).start()
        self.app = None
        self.feet = []

    def tearDown(self):
        for f in self.feet:
            f.close()
        super().tearDown()

    def foot(self, title):
        f = Foot(title)
        self.feet.append(f)
        return f

    def report(self, win):
        status, report = h.invoke(win.s, "get_capability_report", {})
        self.assertEqual(status, "ok", report)
        return report

    def expect_sway_report(self, report):
        self.assertEqual(report["session"], "wlroots")
        self.assertEqual(report["desktop"], "sway")
        for key in ("idle_time", "active_window", "screenshots"):
            self.assertEqual(report[key]["coverage"], "measured", report)
        # The harness's user reads no input devices (there are none in a headless session):
        # keys and buttons come from XWayland's clients only.
        self.assertEqual(report["input_counts"]["coverage"], "partial", report)
        self.assertIn("only X11 (XWayland) applications are seen", report["input_counts"]["reason"])
        self.assertEqual(report["notice"], "Partly measured: input counts.")


class Services(SwayTest):
    def test_the_report_and_each_service_under_sway(self):
        win = self.desk.launch()
        win.wait_loaded()
        self.expect_sway_report(self.report(win))
        # The window says so too, in one line that blocks nothing.
        notice = win.wait_element("//*[@data-testid='capability-notice']", "the window's capability notice")
        self.assertIn("Partly measured: input counts.", win.text_of(notice))

        # The active window: the focused native window, by app_id and title.
        first = self.foot("Pendula notes " + uuid.uuid4().hex[:6])
        second = self.foot("Pendula plan " + uuid.uuid4().hex[:6])
        for f in (first, second, first):
            f.focus()
            status, info = h.invoke(win.s, "get_active_app", {})
            self.assertEqual(status, "ok", info)
            self.assertEqual((info["app_name"], info["title"]), ("foot", f.title))

        # A screenshot at the output's size, with foot's pixels where sway put foot.
        first.focus()
        status, shot = h.invoke(win.s, "take_screenshot", {"shouldBlur": False})
        self.assertEqual(status, "ok", shot)
        self.assertEqual((shot["width"], shot["height"]), (1920, 1080))
        import base64
        data = base64.b64decode(shot["base64_image"].split(",", 1)[1])
        width, height, rgb = e2e.decode_jpeg(data, self.desk.box.root)
        self.assertEqual((width, height), (1920, 1080))
        rect = first.window()[3]
        cx, cy = rect["x"] + rect["width"] // 2, rect["y"] + rect["height"] // 2
        for dx, dy in ((0, 0), (-rect["width"] // 4, rect["height"] // 4), (rect["width"] // 4, -rect["height"] // 4)):
            self.assertTrue(close_to(pixel(width, rgb, cx + dx, cy + dy), FOOT_RGB),
                            (cx + dx, cy + dy, pixel(width, rgb, cx + dx, cy + dy)))

        # Idle time grows without input and starts again at input through the compositor.
        def idle():
            status, seconds = h.invoke(win.s, "get_idle_seconds", {})
            self.assertEqual(status, "ok", seconds)
            return seconds
        wait_for(lambda: idle() >= 3, "3 seconds of idle time", deadline=30)

        def moved_and_reset():
            swaymsg("seat", "-", "cursor", "move", "5", "5")
            return idle() == 0
        wait_for(moved_and_reset, "idle time back at 0 after the pointer moved", deadline=30)


class WorkingDay(SwayTest):
    accepted_terms = False

    def test_a_working_day_with_the_figures_the_report_predicts(self):
        b = self.backend
        win = self.desk.launch()
        win.wait_loaded()
        self.expect_sway_report(self.report(win))
        win.use_backend(b.port)
        win.sign_in(b.credentials["email"], b.credentials["password"])
        win.accept_terms()
        project = b.project(screenshotIntervalMins=1)
        win.choose_project(project["name"])
        notes = "Wayland day " + uuid.uuid4().hex[:8]
        win.set_notes(notes)
        win.click(win.start_button())
        entry = wait_for(lambda: (e2e.entries_of(b.dump(), isRunning=True) or [None])[0],
                         "a running entry on the backend", deadline=30)
        eid = entry["id"]

        # Work in a native window: the activity records name it (measured).
        work = self.foot("Quarterly plan " + uuid.uuid4().hex[:6])
        work.focus()
        acts = wait_for(lambda: [a for a in e2e.rows_for(b.dump(), "activities", eid)
                                 if a["windowTitle"] == work.title],
                        "activity records of the native window", deadline=90)
        for a in acts:
            self.assertEqual(a["appName"], "foot", a)
            self.assertGreater(a["durationSeconds"], 0)

        # The session's first capture closes the interval that holds what came before.
        first = wait_for(lambda: e2e.rows_for(b.dump(), "screenshots", eid), "the first screenshot",
                         deadline=60)
        seen_before = {s["id"] for s in first}
        width, height, _ = e2e.decode_jpeg(b.screenshot_image(first[0]["id"]), self.desk.box.root)
        self.assertEqual((width, height), (1920, 1080))

        # Input counts are partial: clicks given to the native window through the compositor
        # are not seen, while real input to an X11 application (through XWayland) is.
        swaymsg("seat", "-", "cursor", "move", "3", "3")
        for _ in range(3):
            swaymsg("seat", "-", "cursor", "press", "button1")
            swaymsg("seat", "-", "cursor", "release", "button1")
        self.app = e2e.OtherApp("Budget sheet " + uuid.uuid4().hex[:6])
        given = e2e.give_input(self.app, keys=11, left_clicks=2, middle_clicks=1)

        def next_shot():
            later = [s for s in e2e.rows_for(b.dump(), "screenshots", eid) if s["id"] not in seen_before]
            return later[0] if later else None
        shot = wait_for(next_shot, "a screenshot after the input", deadline=120, step=1)
        self.assertEqual((shot["mouseEvents"], shot["keyboardEvents"]), given)
        width, height, _ = e2e.decode_jpeg(b.screenshot_image(shot["id"]), self.desk.box.root)
        self.assertEqual((width, height), (1920, 1080))

        win.click(win.stop_button())
        stopped = wait_for(lambda: [e for e in e2e.entries_of(b.dump(), id=eid) if e.get("endTime")],
                           "the entry to be stopped on the backend")[0]
        self.assertFalse(stopped["isRunning"])
        self.assertGreater(stopped["durationSeconds"], 0)


if __name__ == "__main__":
    e2e.main(globals())
