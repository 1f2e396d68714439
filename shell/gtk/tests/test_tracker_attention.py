"""pendula-tracker from its page: request_attention brings the window forward over
another program's, and get_idle_seconds follows the X server's idle counter."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

APP = None
URGENCY_HINT = 1 << 8  # XUrgencyHint in WM_HINTS.flags


def stacking():
    """Managed windows, bottom to top, as the window manager stacks them."""
    out = subprocess.run(["xprop", "-root", "_NET_CLIENT_LIST_STACKING"], capture_output=True,
                         text=True).stdout
    if "#" not in out:
        return []
    return [int(w.strip(), 16) for w in out.split("#", 1)[1].split(",") if w.strip()]


def top_window():
    order = stacking()
    return order[-1] if order else None


def urgent(wid):
    out = subprocess.run(["xprop", "-id", str(wid), "-f", "WM_HINTS", "32x", " $0\n", "WM_HINTS"],
                         capture_output=True, text=True).stdout.split()
    return len(out) >= 2 and int(out[1], 16) & URGENCY_HINT != 0


class Blocker:
    """Another program's window, opened over the tracker's and given the focus."""

    def __init__(self):
        self.proc = subprocess.Popen(["xmessage", "-name", "pendula-blocker", "-geometry", "900x1000+0+0",
                                      "another program's window"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        found = lambda: h.xdotool("search", "--classname", "^pendula-blocker$").stdout.split()  # noqa: E731
        self.wid = int(h.wait_for(found, "the other window")[0])
        h.wait_for(lambda: top_window() == self.wid, "the other window on top")
        h.xdotool("windowactivate", str(self.wid))
        h.wait_for(lambda: h.active_window() == self.wid, "the other window to have the focus")

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)


class Attention(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.box, cls.s, cls.wid = h.open_app(APP)

    @classmethod
    def tearDownClass(cls):
        cls.s.close()
        cls.box.close()

    def assert_brought_forward(self):
        h.wait_for(lambda: top_window() == self.wid, "the tracker's window on top of the stacking order")
        h.wait_for(lambda: h.active_window() == self.wid, "the tracker's window to take the focus")
        # It asked for attention and then got the focus: the flag is gone again.
        h.wait_for(lambda: not urgent(self.wid), "the urgency hint to be cleared by the focus")
        self.assertNotIn("_NET_WM_STATE_HIDDEN", h.window_state(self.wid))

    def test_comes_forward_over_another_programs_window(self):
        blocker = Blocker()
        try:
            self.assertNotEqual(top_window(), self.wid)
            self.assertEqual(h.invoke(self.s, "request_attention", {}), ("ok", None))
            self.assert_brought_forward()
        finally:
            blocker.close()

    def test_a_minimised_window_comes_back_forward(self):
        h.xdotool("windowminimize", str(self.wid))
        h.wait_for(lambda: "_NET_WM_STATE_HIDDEN" in h.window_state(self.wid), "the window to minimise")
        blocker = Blocker()
        try:
            self.assertEqual(h.invoke(self.s, "request_attention", {"unexpected": 1}), ("ok", None))
            self.assert_brought_forward()
        finally:
            blocker.close()

    def test_a_window_that_has_the_focus_is_not_left_flagged(self):
        self.assertEqual(h.invoke(self.s, "request_attention", {}), ("ok", None))
        self.assert_brought_forward()
        self.assertEqual(h.invoke(self.s, "request_attention", {}), ("ok", None))
        # Another round trip through the main thread: the second request has been applied.
        status, _ = h.invoke(self.s, "get_idle_seconds", {})
        self.assertEqual(status, "ok")
        self.assertFalse(urgent(self.wid))
        self.assertEqual(h.active_window(), self.wid)
        self.assertEqual(top_window(), self.wid)


class IdleSeconds(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.box = h.Sandbox()
        cls.s = h.Session(APP, env=cls.box.env)
        h.wait_page(cls.s)

    @classmethod
    def tearDownClass(cls):
        cls.s.close()
        cls.box.close()

    def idle(self):
        status, value = h.invoke(self.s, "get_idle_seconds", {})
        self.assertEqual(status, "ok", value)
        self.assertIsInstance(value, int)
        self.assertGreaterEqual(value, 0)
        return value

    def test_grows_without_input_and_falls_after_pointer_motion(self):
        for move in ("mousemove 700 400", "mousemove 710 420", "click 4"):
            with self.subTest(input=move):
                before = h.wait_for(lambda: (lambda v: v if v >= 2 else None)(self.idle()),
                                    "two idle seconds")
                self.assertEqual(h.xdotool(*move.split()).returncode, 0)
                h.wait_for(lambda: self.idle() < before, f"`{move}` to reset the idle seconds")


if __name__ == "__main__":
    h.main(globals())
