"""A bad day, end to end. One tracked session of ten minutes (PENDULA_E2E_BAD_DAY_SECONDS) with
real input in another window, during which the backend is killed and started again on the same
database and port, answers 503 for a while, commits some activity batches, screenshots and the
stop without replying, keeps one activity batch past the program's deadline, and expires the
user's sign-in (the user signs in again in the dialog that appears); the program itself is
killed outright and started again (it resumes the server's running entry) and its page is
reloaded once.

The program writes one console line for every record it makes ("Recorded activity sample <key>",
"Recorded screenshot <key>"); PENDULA_WEB_CONSOLE=1 lets those lines out of the program (WebKit
writes them to standard error, whatever its setting's name says), and both streams are read.
Once the session is stopped and the local queue is empty, every record made must be stored by
the backend exactly once (the backend keeps each row's Idempotency-Key), and the time entries
must add up to the time worked.

Worked time is what the timer ran, as the test saw it: from the press of "Start" to the press
of "Stop", counted in stretches. The stretch while no copy of the program was running (after the
SIGKILL, until the new copy showed the running session again) counts only when the server's
entry was still running when the new copy came up, because the resumed clock then continues
from the server's start (the user's session never ended); otherwise that gap is not worked."""
import json
import os
import re
import signal
import sys
import threading
import time
from collections import Counter

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import h, wait_for  # noqa: E402

SESSION_SECONDS = float(os.environ.get("PENDULA_E2E_BAD_DAY_SECONDS", "600"))
# The fixed pauses of the day shrink with a shorter session (quick local runs).
SCALE = min(1.0, SESSION_SECONDS / 600)
OUTAGE_SECONDS = 40 * SCALE
UNAVAILABLE_SECONDS = 30 * SCALE
SETTLE_SECONDS = max(10.0, 20 * SCALE)
DURATION_TOLERANCE = 15

QUEUE_KEYS = ("crewloom_offline_sessions", "crewloom_offline_activities",
              "crewloom_offline_screenshots", "crewloom_offline_stops")
OPEN_SESSION_KEY = "crewloom_offline_open_session"
EXPIRED_NOTICE = "Your session has expired. Sign in again."
RECORDED = re.compile(r"\[Native Tracker\] Recorded (activity sample|screenshot) (\S+)")

# Runs the program with its output streams appended to files shared by every copy started (the
# driver that starts the program throws its output away).
CONSOLE_WRAPPER = """#!/bin/sh
exec "$PENDULA_E2E_REAL_PROGRAM" "$@" >>"$PENDULA_E2E_CONSOLE" 2>>"$PENDULA_E2E_CONSOLE.stderr"
"""


class Work:
    """The user at work in another window: typing and clicking every few seconds, and the window's
    title changing every 1.5 s (so each activity sample can be told apart). Paused while the
    test itself uses the tracker's window."""

    def __init__(self, app):
        self.app = app
        self.done = threading.Event()
        self.paused = threading.Event()
        self.counter = 0
        self.errors = []
        self.threads = [threading.Thread(target=self._rename, daemon=True),
                        threading.Thread(target=self._type, daemon=True)]
        for t in self.threads:
            t.start()

    def _rename(self):
        while not self.done.wait(1.5):
            self.counter += 1
            e2e.xdotool_try("set_window", "--name", f"{self.app.title} #{self.counter}", self.app.wid)

    def _type(self):
        while not self.done.wait(8):
            if self.paused.is_set():
                continue
            try:
                e2e.give_input(self.app, keys=6, left_clicks=1)
            except AssertionError as e:  # a focus change mid-way; the next round tries again
                self.errors.append(str(e))

    def stop(self):
        self.done.set()
        for t in self.threads:
            t.join(30)


class BadDay(e2e.DesktopTest):
    other_app = "Quarterly report"

    def setUp(self):
        super().setUp()
        env = self.desk.box.env
        self.console = self.desk.box.path("program-console.log")
        wrapper = self.desk.box.path("bin/pendula-tracker-with-console")
        with open(wrapper, "w") as f:
            f.write(CONSOLE_WRAPPER)
        os.chmod(wrapper, 0o700)
        env["PENDULA_E2E_REAL_PROGRAM"] = env["PENDULA_E2E_PROGRAM"]
        env["PENDULA_E2E_PROGRAM"] = wrapper
        env["PENDULA_E2E_CONSOLE"] = self.console
        env["PENDULA_WEB_CONSOLE"] = "1"

    delayed_key = None

    def tearDown(self):
        # Kept for a look after a failure: the program's console and the backend's request log.
        keep = os.environ.get("PENDULA_E2E_ARTIFACTS")
        if keep:
            import shutil
            os.makedirs(keep, exist_ok=True)
            for name in os.listdir(self.desk.box.root):
                if name.startswith(("program-console", "requests-", "backend.log")):
                    shutil.copy(os.path.join(self.desk.box.root, name), keep)
        super().tearDown()

    # ---- what the program and the backend say
    def console_lines(self):
        return [line for path in (self.console, self.console + ".stderr")
                for line in (h.read_text(path) or "").splitlines()]

    def recorded(self):
        """(kind, key) of every record the program said it made, in order."""
        return [(m[1], m[2]) for m in (RECORDED.search(line) for line in self.console_lines()) if m]

    def logged(self, *parts):
        return [line for _, line in self.backend.requests() if all(p in line for p in parts)]

    def answered(self, status):
        """Request log lines with this status ("<time> <METHOD> <path> <status> ...")."""
        return [line for _, line in self.backend.requests()
                if len(line.split()) > 3 and line.split()[3] == str(status)]

    def admin(self, method, path, body=None):
        # The backend's admin hooks that e2e.Backend has no method for.
        return self.backend._admin(method, path, body)

    def queue(self, win):
        return {k: json.loads(win.storage(k) or "[]") for k in QUEUE_KEYS}

    def queue_empty(self, win):
        try:
            q = self.queue(win)
            return not any(q.values()) and win.storage(OPEN_SESSION_KEY) is None
        except h.WebDriverError:
            return False

    def running_entries(self):
        return e2e.entries_of(self.backend.dump(), isRunning=True)

    def sign_in_again(self, win):
        """The running session shows the expired-session notice beside its timer, not a dialog
        over its Stop button; the notice's "Sign In" opens the dialog. It may still hold the
        e-mail typed earlier, so the fields are emptied before typing."""
        b = self.backend
        self.assertFalse(win.visible("//input[@type='password']"),
                         "a sign-in dialog covers the running session")
        win.press("Sign In")
        for xp, text in (("//input[@type='email']", b.credentials["email"]),
                         ("//input[@type='password']", b.credentials["password"])):
            field = win.wait_element(xp, f"the sign-in field {xp}")
            win.s.cmd("POST", f"/element/{field}/clear", {})
            win.type_into(field, text)
        win.click(win.wait_element("//form//button[@type='submit']", "the sign-in button"))
        wait_for(lambda: not win.visible("//input[@type='password']"), "the sign-in dialog to close",
                 deadline=60)

    def test_a_bad_day_loses_and_duplicates_nothing(self):
        b = self.backend
        day_began = time.monotonic()
        stretches = []  # (what, seconds) the timer ran, as seen here
        win = self.desk.launch().signed_in(b)
        win.choose_project(b.project(screenshotIntervalMins=1)["name"])
        work = Work(self.app)
        try:
            self.app.focus()
            before = time.monotonic()
            win.click(win.start_button())
            started = (before + time.monotonic()) / 2
            win.stop_button()
            entry = wait_for(lambda: (self.running_entries() or [None])[0], "the running entry")
            eid = entry["id"]
            e2e.log("tracking", eid)
            wait_for(lambda: len(e2e.rows_for(b.dump(), "activities", eid)) >= 2,
                     "activity stored live", deadline=60)

            # Replies lost after the commit.
            b.fault(count=3, path="/activities", method="POST", action="drop_reply")
            b.fault(count=2, path="/screenshots", method="POST", action="drop_reply")
            wait_for(lambda: len(self.logged("/activities", "fault=drop_reply")) >= 3
                     and len(self.logged("/screenshots", "fault=drop_reply")) >= 2,
                     "the lost replies of activity batches and screenshots", deadline=240, step=1)
            e2e.log("replies dropped after the commit:", len(self.logged("fault=drop_reply")))

            # The backend dies, and comes back on the same database and port.
            b.stop(signal.SIGKILL)
            e2e.log(f"backend killed for {OUTAGE_SECONDS:.0f} s")
            time.sleep(OUTAGE_SECONDS)  # the outage itself
            port = b.port
            b.start(port=port)
            self.assertEqual(b.port, port)

            # Up, but answering 503 to everything for a while.
            b.fault(count=100000, action="status", status=503)
            time.sleep(UNAVAILABLE_SECONDS)  # the unavailable spell itself
            self.admin("DELETE", "/__admin/faults")
            unavailable = len(self.logged(" 503 fault=status"))
            e2e.log(f"503 answered {unavailable} times")
            self.assertGreater(unavailable, 0, "the tracker sent nothing while the backend answered 503")

            # One activity batch is kept past the program's deadline; the backend still stores it.
            b.fault(count=1, path="/activities", method="POST", action="delay", delayMs=20000)
            delayed = wait_for(lambda: self.logged("/activities", "fault=delay"), "the delayed activity batch",
                               deadline=90, step=1)[0]
            self.delayed_key = delayed.rsplit("key=", 1)[-1] if "key=" in delayed else None

            # The sign-in runs out; the window asks for it again.
            self.admin("POST", "/__admin/expire-tokens", {"email": b.credentials["email"]})
            wait_for(lambda: EXPIRED_NOTICE in win.body_text(), "the expired-session notice", deadline=60,
                     step=0.5)
            self.assertTrue(self.answered(401), "no request was refused after the expiry")
            work.paused.set()
            self.sign_in_again(win)
            work.paused.clear()
            win.stop_button()
            time.sleep(SETTLE_SECONDS)  # work goes on; the new sign-in reaches the disk

            # The program is killed outright and started again.
            self.assertEqual([e["id"] for e in self.running_entries()], [eid])
            killed = time.monotonic()
            stretches.append(("until the SIGKILL", killed - started))
            os.kill(win.pid, signal.SIGKILL)
            wait_for(lambda: win.pid in self.desk.exits(), "the killed program to be gone")
            self.assertEqual(self.desk.exits()[win.pid], 128 + signal.SIGKILL)
            self.desk.session.close()
            still_running = [e["id"] for e in self.running_entries()] == [eid]
            work.paused.set()
            win = self.desk.launch()
            win.wait_loaded()
            win.button("Stop tracking", "Stop", deadline=90)
            resumed = time.monotonic()
            work.paused.clear()
            if still_running:
                stretches.append(("program down, server entry running", resumed - killed))
            else:
                e2e.log("the server's entry was not running when the program came back")
            self.assertEqual([e["id"] for e in self.running_entries()], [eid],
                             "the new copy did not resume the running entry")
            e2e.log(f"program down for {resumed - killed:.1f} s; resumed {eid}")
            time.sleep(SETTLE_SECONDS)  # work goes on in the new copy

            # The page is reloaded.
            work.paused.set()
            win.reload()
            win.button("Stop tracking", "Stop", deadline=90)
            work.paused.clear()

            # The rest of the day, then the stop, whose reply is lost after the commit.
            remaining = SESSION_SECONDS - (time.monotonic() - started)
            e2e.log(f"working on for {max(0, remaining):.0f} s")
            if remaining > 0:
                time.sleep(remaining)  # the session's length is what the test is about
            b.fault(count=1, path="/time/stop", method="POST", action="drop_reply")
            work.paused.set()
            before = time.monotonic()
            win.click(win.stop_button())
            stopped = (before + time.monotonic()) / 2
            stretches.append(("after the restart", stopped - resumed))
            win.start_button()
        finally:
            work.stop()
        wait_for(lambda: self.logged("/time/stop", "fault=drop_reply"), "the stop's lost reply", deadline=60)
        wait_for(lambda: self.queue_empty(win), "the local queue to be empty", deadline=420, step=1)
        wait_for(lambda: [e for e in e2e.entries_of(b.dump(), id=eid) if e.get("endTime")],
                 "the entry to be stopped on the server", deadline=60)

        self.compare(b.dump(), stretches, eid, day_began)

    def compare(self, dump, stretches, eid, day_began):
        recorded = self.recorded()
        made = Counter(key for _, key in recorded)
        kind_of = {key: kind for kind, key in recorded}
        stored = Counter()
        stored_rows = {}
        for table in ("activities", "screenshots"):
            for row in dump[table]:
                key = row.get("idempotencyKey")
                stored[key] += 1
                stored_rows.setdefault(key, []).append((table, row))
        lost = sorted(k for k in made if stored[k] == 0)
        duplicated = {k: n - 1 for k, n in stored.items() if k in made and n > 1}
        unexplained = {k: n for k, n in stored.items() if k not in made}
        said_twice = {k: n for k, n in made.items() if n > 1}

        entries = dump["timeEntries"]
        worked = sum(s for _, s in stretches)
        durations = [e["durationSeconds"] for e in entries]
        by_kind = Counter(kind for kind, _ in recorded)
        e2e.log("---- the bad day in figures")
        e2e.log(f"records made: {len(made)} ({by_kind['activity sample']} activity samples, "
                f"{by_kind['screenshot']} screenshots); rows stored: {sum(stored.values())} "
                f"({len(dump['activities'])} activity, {len(dump['screenshots'])} screenshot)")
        e2e.log(f"stored once: {sum(1 for k in made if stored[k] == 1)}; lost: {len(lost)}; "
                f"duplicated: {sum(duplicated.values())}; stored without a recorded key: "
                f"{sum(unexplained.values())}")
        e2e.log("worked:", ", ".join(f"{what} {s:.1f} s" for what, s in stretches), f"= {worked:.1f} s")
        e2e.log(f"time entries: {len(entries)}, durations {durations} s, sum {sum(durations)} s, "
                f"difference {sum(durations) - worked:+.1f} s")
        e2e.log(f"requests: {len(self.backend.requests())}; lost replies "
                f"{len(self.logged('fault=drop_reply'))}, 503s {len(self.logged(' 503 fault=status'))}, "
                f"401s {len(self.answered(401))}, replayed {len(self.logged(' replayed'))}; "
                f"the whole test took {time.monotonic() - day_began:.0f} s")
        if self.delayed_key:
            e2e.log(f"the batch held past its deadline was sent {len(self.logged('key=' + self.delayed_key))} "
                    f"times, stored {stored[self.delayed_key]} time(s)")
        for key in lost[:20]:
            e2e.log(f"lost {kind_of[key]} {key}; backend log:", self.logged(f"key={key}") or "never sent")
        for key in list(duplicated)[:20]:
            e2e.log(f"duplicated {kind_of[key]} {key}:", [r.get("id") for _, r in stored_rows[key]])
        for key in list(unexplained)[:20]:
            e2e.log(f"stored under a key never recorded: {key!r}:",
                    [(t, r.get("id"), r.get("windowTitle")) for t, r in stored_rows[key]][:5])
        dropped = [line for line in self.console_lines() if "[Offline Sync] Dropped" in line]
        for line in dropped[:20]:
            e2e.log("program:", line)
        report = os.environ.get("PENDULA_E2E_REPORT")
        if report:
            with open(report, "a") as f:
                f.write(json.dumps({"recordsMade": len(made), "rowsStored": sum(stored.values()),
                                    "lost": len(lost), "duplicated": sum(duplicated.values()),
                                    "unexplained": sum(unexplained.values()), "workedSeconds": worked,
                                    "entrySeconds": durations}) + "\n")

        self.assertGreater(by_kind["activity sample"], 0, "the program said it made no activity samples")
        self.assertGreater(by_kind["screenshot"], 0, "the program said it made no screenshots")
        self.assertEqual(said_twice, {}, "the program made two records under one key")
        self.assertEqual(lost, [], "records made but never stored")
        self.assertEqual(duplicated, {}, "records stored more than once")
        self.assertEqual(unexplained, {}, "rows stored that the program never said it made")
        self.assertTrue(all(r["timeEntryId"] == eid for t in ("activities", "screenshots") for r in dump[t]),
                        "rows stored under another entry")
        self.assertEqual([e for e in entries if e["isRunning"]], [], "an entry still runs")
        self.assertLessEqual(abs(sum(durations) - worked), DURATION_TOLERANCE,
                             f"entries last {sum(durations)} s, the timer ran {worked:.1f} s")


if __name__ == "__main__":
    e2e.main(globals())
