"""Time away from the computer. Presence is any input the X server sees, pointer motion and
scrolling as much as typing: a user who only reads and scrolls for minutes is never asked about
idle time. After five minutes with no input at all the tracker asks ("Idle Time Detected"),
bringing its window forward over the window the user was in, or marking it urgent. "Discard"
ends the running entry at the moment input stopped and carries on in a new entry with the same
project, task, notes and billable choice, so the time away is on no entry; "Keep Time" leaves
the entry as it was.

Quiet is measured as the X server measures it (its MIT-SCREEN-SAVER idle counter), checked
against the test's own clock of its last xdotool input. Nothing the test does during the quiet
is input: WebDriver's scripts and X queries reach no input device. The answer to the dialog is a
real click through the X server, as the returning user's is."""
import os
import re
import sys
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import h, wait_for  # noqa: E402

IDLE_TITLE = "Idle Time Detected"
AWAY = re.compile(r"You have been away for (\d+) minutes?\.")
IDLE_LIMIT = 300
# The dialog must not be open before this much quiet, and must be open by the second figure.
NOT_BEFORE = 270
OPEN_BY = 360
# Work without keys or clicks lasts longer than the idle limit (shorter for quick local runs).
PRESENT_SECONDS = float(os.environ.get("PENDULA_E2E_PRESENT_SECONDS", "360"))
WORK_ROUNDS = 4
# How far the stored times may sit from the moments the test saw (a request's way to the backend).
NEAR = 5


def readings(win, tray, backend):
    """The running time as the window, the tray and the backend each have it, in seconds."""
    entry = e2e.running_entry(backend.dump())
    return {"window": win.shown_elapsed(), "tray": e2e.label_seconds(h.tray_label(tray)),
            "backend": entry and entry["elapsedSeconds"]}


def in_step(values, slack=2):
    known = [v for v in values.values() if v is not None]
    return len(known) == len(values) and max(known) - min(known) <= slack


class Idle(e2e.DesktopTest):
    other_app = "Reading list"

    def start_session(self, billable):
        """Signed in, the last task of the 1-minute project chosen, notes typed, billable set,
        and the session started; returns the backend's running entry."""
        b = self.backend
        self.win = win = self.desk.launch().signed_in(b)
        self.tray = e2e.tray_of(win.pid)
        self.wid = e2e.tracker_window()
        self.project = b.project(screenshotIntervalMins=1)
        self.task = self.project["tasks"][-1]
        win.choose_task(self.task["name"])
        self.notes = "Idle check " + uuid.uuid4().hex[:8]
        win.set_notes(self.notes)
        win.choose_billable(billable)
        win.watch_shown(IDLE_TITLE)
        win.click(win.start_button())
        entry = wait_for(lambda: e2e.running_entry(b.dump()), "a running entry on the backend")
        self.assertEqual((entry["projectId"], entry["taskId"], entry["notes"]),
                         (self.project["id"], self.task["id"], self.notes))
        return entry

    def dialog_appearances(self):
        return [t / 1000 for t, shown in self.win.shown_log(IDLE_TITLE) if shown]

    def away(self):
        """Work in the other window, laid over the tracker's, then no input at all until the
        dialog opens. Returns the moment input stopped (the X server's view)."""
        win = self.win
        self.app.cover(self.wid)
        # Half a minute of work first, so the entry's end at the last input is not its start.
        for n in range(WORK_ROUNDS):
            if n:
                time.sleep(10)
            e2e.give_input(self.app, keys=8, left_clicks=2)
        last_input = time.time()
        quiet_since = time.time() - e2e.x_idle_seconds()
        self.assertLess(abs(quiet_since - last_input), 2,
                        "the X server's idle counter does not match the test's last input")
        # Before the question, nothing brings the tracker forward: the check after it can fail.
        self.assertTrue(e2e.is_above(self.app.wid, self.wid), e2e.stacking())
        self.assertEqual(e2e.attention_marks(self.wid), [])

        while IDLE_TITLE not in win.body_text():
            quiet = time.time() - quiet_since
            self.assertLess(quiet, OPEN_BY, f"no idle dialog after {quiet:.0f} s without input")
            self.assertGreater(e2e.x_idle_seconds(), quiet - 2, "input reached the X server during the quiet")
            time.sleep(2)
        first = self.dialog_appearances()
        self.assertTrue(first, win.shown_log(IDLE_TITLE))
        self.assertGreaterEqual(first[0] - quiet_since, NOT_BEFORE,
                                f"the idle dialog opened after only {first[0] - quiet_since:.0f} s without input")
        e2e.log(f"the idle dialog opened {first[0] - quiet_since:.0f} s after the last input")

        m = wait_for(lambda: AWAY.search(win.body_text()), "the away time in the dialog")
        self.assertGreaterEqual(int(m[1]), IDLE_LIMIT // 60, m[0])

        # The user is in another window: the tracker comes forward, or asks to be looked at.
        def noticed():
            if e2e.is_above(self.wid, self.app.wid):
                return "raised"
            return ", ".join(e2e.attention_marks(self.wid))
        how = wait_for(noticed, "the tracker's window to be raised or marked urgent", deadline=15)
        e2e.log("the tracker's window asked for the user:", how, "stacking:", e2e.stacking())
        return quiet_since

    def answer(self, label):
        """The returning user brings the window up if it was only marked, and clicks."""
        if not e2e.is_above(self.wid, self.app.wid):
            e2e.xdotool("windowactivate", "--sync", str(self.wid))
            wait_for(lambda: e2e.is_above(self.wid, self.app.wid), "the tracker's window on top")
        pressed_from = time.time()
        self.win.real_click(self.win.button(label), self.wid)
        pressed_to = time.time()
        wait_for(lambda: IDLE_TITLE not in self.win.body_text(), "the idle dialog to close")
        return pressed_from, pressed_to

    def in_step_readings(self, at_most=None, at_least=None):
        """Waits for the window, the tray and the backend to agree on the running time (and to
        lie in the given bounds); returns their readings."""
        last = {}

        def agreed():
            nonlocal last
            last = readings(self.win, self.tray, self.backend)
            if not in_step(last):
                return None
            if at_most is not None and max(last.values()) > at_most():
                return None
            if at_least is not None and min(last.values()) < at_least():
                return None
            return last
        try:
            return wait_for(agreed, "the window, the tray and the backend to agree", deadline=20, step=0.5)
        except AssertionError:
            self.fail(f"running time out of step or out of bounds: {last}")

    # Reading without typing or clicking, one kind of input at a time (each kind alone for
    # longer than the idle limit, so a tracker deaf to that kind would ask): every ~20 s the
    # pointer wanders to another point, or the wheel turns over the other window.
    def wander(self, n):
        w, hgt = e2e.screen_size()
        e2e.xdotool("mousemove", "--sync", str((97 * n) % (w - 200) + 100), str((61 * n) % (hgt - 200) + 100))

    def scroll(self, n):
        e2e.xdotool("click", "--repeat", "3", "--delay", "80", "5" if n % 2 else "4")

    def test_pointer_motion_is_not_idle(self):
        self.present_without_keys(self.wander)

    def test_scrolling_is_not_idle(self):
        self.present_without_keys(self.scroll)

    def present_without_keys(self, act):
        b = self.backend
        entry = self.start_session(billable=True)
        win = self.win
        self.app.focus()
        ax, ay = self.app.centre()
        e2e.xdotool("mousemove", "--sync", str(ax), str(ay))
        began = time.monotonic()
        most_idle = 0.0
        n = 0
        while time.monotonic() - began < PRESENT_SECONDS:
            n += 1
            act(n)
            round_end = time.monotonic() + 20
            while time.monotonic() < round_end:
                most_idle = max(most_idle, e2e.x_idle_seconds())
                self.assertNotIn(IDLE_TITLE, win.body_text(), f"after {time.monotonic() - began:.0f} s")
                time.sleep(2)
        # The test's own input reached the X server as input.
        self.assertLess(most_idle, 60)

        self.assertEqual(self.dialog_appearances(), [], "the idle dialog opened during work without keys")
        dump = b.dump()
        self.assertEqual([(e["id"], e["isRunning"]) for e in dump["timeEntries"]], [(entry["id"], True)])
        win.stop_button()
        values = self.in_step_readings(at_least=lambda: PRESENT_SECONDS - 5)
        e2e.log("after work without keys:", values)

    def test_no_input_opens_the_dialog_raised_and_discard_removes_the_idle_span(self):
        b = self.backend
        first = self.start_session(billable=False)
        quiet_since = self.away()
        pressed_from, pressed_to = self.answer("Discard")

        def both():
            dump = b.dump()
            old = e2e.entries_of(dump, id=first["id"])[0]
            new = e2e.running_entry(dump)
            return old["endTime"] and new and new["id"] != old["id"] and (old, new, dump)
        old, new, dump = wait_for(both, "the idle entry stopped and a new one running", deadline=30)
        e2e.log("after Discard:", old, new)
        self.assertLessEqual(abs(e2e.epoch_of(old["endTime"]) - quiet_since), NEAR,
                             f"the entry ended at {old['endTime']}, input stopped at "
                             f"{time.strftime('%H:%M:%S', time.gmtime(quiet_since))}")
        chosen = (self.project["id"], self.task["id"], self.notes, False)
        self.assertEqual((old["projectId"], old["taskId"], old["notes"], old["isBillable"]), chosen)
        self.assertEqual((new["projectId"], new["taskId"], new["notes"], new["isBillable"]), chosen)
        started = e2e.epoch_of(new["startTime"])
        self.assertTrue(pressed_from - 1 <= started <= pressed_to + NEAR,
                        f"the new entry started at {new['startTime']}, Discard was pressed at "
                        f"{time.strftime('%H:%M:%S', time.gmtime(pressed_to))}")
        self.assertEqual(len(dump["timeEntries"]), 2, dump["timeEntries"])
        self.assertLessEqual(abs(old["durationSeconds"] - (quiet_since - e2e.epoch_of(old["startTime"]))), NEAR)

        # The time away is gone everywhere: all three count from the press.
        since_press = lambda: time.time() - pressed_from + 2  # noqa: E731
        values = self.in_step_readings(at_most=since_press)
        e2e.log("running time after Discard:", values)
        # The answer was input: the question does not come straight back.
        time.sleep(15)
        self.assertEqual(len(self.dialog_appearances()), 1, self.win.shown_log(IDLE_TITLE))
        self.in_step_readings(at_most=since_press)

    def test_keep_time_changes_nothing(self):
        b = self.backend
        entry = self.start_session(billable=True)
        self.away()
        self.answer("Keep Time")
        since_start = lambda: time.time() - e2e.epoch_of(entry["startTime"]) - 2  # noqa: E731
        values = self.in_step_readings(at_least=since_start)
        e2e.log("running time after Keep Time:", values)
        self.assertGreater(min(values.values()), IDLE_LIMIT)
        kept = b.dump()["timeEntries"]
        self.assertEqual(len(kept), 1, kept)
        self.assertEqual((kept[0]["id"], kept[0]["startTime"], kept[0]["isRunning"], kept[0]["isBillable"]),
                         (entry["id"], entry["startTime"], True, True))


if __name__ == "__main__":
    e2e.main(globals())
