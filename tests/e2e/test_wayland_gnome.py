"""The whole program in a headless GNOME-like session (mutter with a virtual monitor and the
desktop portals, platform/linux/wayland/dbus/mutter-session), run as an unprivileged user:
the capability report, idle time from mutter's idle monitor, and the active window, which
GNOME has no public interface for, refused as not measured rather than made up."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import h, wait_for  # noqa: E402


class GnomeDesktop(e2e.Desktop):
    def __init__(self):
        super().__init__()
        for key in ("WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DISPLAY"):
            if key in os.environ:
                self.box.env[key] = os.environ[key]
        self.box.env["XDG_CURRENT_DESKTOP"] = "GNOME"
        self.box.env["XDG_SESSION_TYPE"] = "wayland"


class Gnome(e2e.DesktopTest):
    def setUp(self):
        if not os.environ.get("PENDULA_IN_MUTTER_SESSION"):
            self.skipTest("needs the headless mutter session of mutter-session")
        self.desk = GnomeDesktop()
        self.backend = e2e.Backend(self.desk.box.root).start()
        self.app = None

    def test_the_report_idle_time_and_the_unmeasured_active_window(self):
        win = self.desk.launch()
        win.wait_loaded()
        status, report = h.invoke(win.s, "get_capability_report", {})
        self.assertEqual(status, "ok", report)
        self.assertEqual((report["session"], report["desktop"]), ("gnome", "GNOME"))
        self.assertEqual(report["idle_time"], {"coverage": "measured",
                                               "reason": "the desktop's org.gnome.Mutter.IdleMonitor"})
        self.assertEqual(report["active_window"],
                         {"coverage": "unavailable",
                          "reason": "GNOME has no public interface for the focused window"})
        self.assertEqual(report["screenshots"]["coverage"], "measured")
        # No input devices and no XWayland in this session: nothing counts keys and buttons.
        self.assertEqual(report["input_counts"]["coverage"], "unavailable", report)
        self.assertEqual(report["notice"], "Not measured in this session: input counts, active window.")

        status, text = h.invoke(win.s, "get_active_app", {})
        self.assertEqual((status, text), ("error", "the active window is not measured in this session: "
                                                   "GNOME has no public interface for the focused window"))
        status, seconds = h.invoke(win.s, "get_idle_seconds", {})
        self.assertEqual(status, "ok", seconds)
        wait_for(lambda: h.invoke(win.s, "get_idle_seconds", {})[1] >= seconds + 2,
                 "mutter's idle time to grow", deadline=30)


if __name__ == "__main__":
    e2e.main(globals())
