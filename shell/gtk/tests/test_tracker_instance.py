"""A second launch hands its links to the running copy and ends with status 0."""
import os
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

APP = None
ALREADY = "[Pendula] Tracker is already running. Bringing the existing window forward."


def oauth_events(session):
    return [payload for name, payload in h.events(session) if name == "pendula-oauth-callback"]


class SecondLaunch(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.box = h.Sandbox()
        cls.s = h.Session(APP, ["pendula://auth/callback?first=1"], env=cls.box.env)
        h.wait_page(cls.s)
        h.invoke(cls.s, "shell:listeners_ready")
        cls.wid = h.main_window()
        cls.support = cls.box.path("home/.local/share/app.pendula.tracker")

    @classmethod
    def tearDownClass(cls):
        cls.s.close()
        cls.box.close()

    def second(self, *links):
        return subprocess.run([APP, *links], env=self.box.env, capture_output=True, text=True, timeout=20)

    def test_instance_socket_is_private(self):
        self.assertEqual(stat.S_IMODE(os.stat(self.support).st_mode), 0o700)
        sock = os.stat(os.path.join(self.support, "instance.sock"))
        self.assertTrue(stat.S_ISSOCK(sock.st_mode))
        self.assertEqual(stat.S_IMODE(sock.st_mode), 0o600)

    def test_links_reach_the_running_copy_in_order(self):
        self.assertEqual(h.invoke(self.s, "shell:startup_links"), ("ok", ["pendula://auth/callback?first=1"]))
        before = len(oauth_events(self.s))
        links = ["pendula://auth/callback#access_token=abc&x=1", "PENDULA://Auth/callback?error=denied"]
        r = self.second(*links)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(ALREADY + "\n", r.stderr)
        got = h.wait_for(lambda: oauth_events(self.s)[before:] or None, "the deep-link event")
        # One event, the links in their serialised forms, in order.
        self.assertEqual(got, [["pendula://auth/callback#access_token=abc&x=1",
                                "pendula://Auth/callback?error=denied"]])
        raw = [p for n, p in h.events(self.s) if n == "shell:deep-link"]
        self.assertEqual(raw[-1], links)
        # Still running and answering.
        self.assertEqual(h.invoke(self.s, "snapshot_interval", {})[0], "ok")

    def test_tray_activate_brings_the_window_forward(self):
        service = h.wait_for(h.tray_service, "the tray item")
        h.xdotool("windowminimize", str(self.wid))
        h.wait_for(lambda: "_NET_WM_STATE_HIDDEN" in h.window_state(self.wid), "the window to minimise")
        self.assertEqual(h.tray_call(service, "Activate", "0", "0").returncode, 0)
        h.wait_for(lambda: "_NET_WM_STATE_HIDDEN" not in h.window_state(self.wid), "the window to come back")
        h.wait_for(lambda: h.active_window() == self.wid, "the window to take the focus")

    def test_plain_second_launch_brings_the_window_forward(self):
        before = len(oauth_events(self.s))
        h.xdotool("windowminimize", str(self.wid))
        h.wait_for(lambda: "_NET_WM_STATE_HIDDEN" in h.window_state(self.wid), "the window to minimise")
        r = self.second()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(ALREADY, r.stderr)
        h.wait_for(lambda: "_NET_WM_STATE_HIDDEN" not in h.window_state(self.wid), "the window to come back")
        h.wait_for(lambda: h.active_window() == self.wid, "the window to take the focus")
        self.assertEqual(len(oauth_events(self.s)), before)
        self.assertEqual(len(h.window_ids()), 1)


if __name__ == "__main__":
    h.main(globals())
