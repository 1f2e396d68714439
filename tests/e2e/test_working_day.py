"""A working day in miniature: sign in with the password, accept the terms, pick the project
with a 1-minute interval, start, work in another window with real input, stop."""
import os
import re
import sys
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import h, wait_for  # noqa: E402


def shown_durations(text):
    """Every duration a line of the entry list may show, as (seconds, half of its precision)."""
    found = []
    for m in re.finditer(r"\b(\d+):(\d{2}):(\d{2})\b", text):
        found.append((int(m[1]) * 3600 + int(m[2]) * 60 + int(m[3]), 0.5))
    for m in re.finditer(r"\b(\d+)h\s*(\d+)m\b", text):
        found.append((int(m[1]) * 3600 + int(m[2]) * 60, 30))
    for m in re.finditer(r"(?<![\d:])(\d+(?:\.(\d+))?)\s*h(?:rs?)?\b", text):
        places = len(m[2] or "")
        found.append((float(m[1]) * 3600, 3600 * 0.5 * 10 ** -places))
    for m in re.finditer(r"(?<![\dh] )\b(\d+)\s*m(?:in)?\b", text):
        found.append((int(m[1]) * 60, 30))
    return found


class WorkingDay(e2e.DesktopTest):
    accepted_terms = False
    other_app = "Quarterly plan"

    def test_a_working_day(self):
        b = self.backend
        win = self.desk.launch()
        win.wait_loaded()
        win.use_backend(b.port)
        tray = e2e.tray_of(win.pid)

        win.sign_in(b.credentials["email"], b.credentials["password"])
        # The demo user has not accepted the terms yet: the dialog follows the sign-in.
        win.accept_terms()
        user = [u for u in b.dump()["users"] if u["email"] == b.credentials["email"]][0]
        self.assertEqual(user.get("termsVersion"), "2026.8")
        project = b.project(screenshotIntervalMins=1)
        win.choose_project(project["name"])
        notes = "Working day " + uuid.uuid4().hex[:8]
        win.set_notes(notes)

        win.click(win.start_button())

        entry = wait_for(lambda: (e2e.entries_of(b.dump(), isRunning=True) or [None])[0],
                         "a running entry on the backend", deadline=30)
        self.assertEqual(entry["projectId"], project["id"])
        self.assertEqual(entry["notes"], notes)
        eid = entry["id"]

        # The session's first capture closes the interval that holds the clicks made so far.
        first = wait_for(lambda: e2e.rows_for(b.dump(), "screenshots", eid), "the first screenshot",
                         deadline=60)
        given = e2e.give_input(self.app, keys=17, left_clicks=3, middle_clicks=2, right_clicks=2)
        seen_before = {s["id"] for s in first}

        # Within the minute's interval the next capture carries exactly that input.
        def next_shot():
            later = [s for s in e2e.rows_for(b.dump(), "screenshots", eid) if s["id"] not in seen_before]
            return later[0] if later else None
        shot = wait_for(next_shot, "a screenshot after the input", deadline=120, step=1)
        self.assertEqual((shot["mouseEvents"], shot["keyboardEvents"]), given)
        self.assertFalse(shot["isBlurred"])
        self.assertTrue(0 <= shot["activityScore"] <= 100)
        width, height, _ = e2e.decode_jpeg(b.screenshot_image(shot["id"]), self.desk.box.root)
        self.assertEqual((width, height), e2e.screen_size())

        # Activity records name the window the user worked in, with its category.
        def activities_of_app():
            return [a for a in e2e.rows_for(b.dump(), "activities", eid) if a["windowTitle"] == self.app.title]
        acts = wait_for(activities_of_app, "activity records of the window worked in", deadline=60)
        e2e.log("activity records:", acts[:2])
        for a in acts:
            self.assertIn(a["appName"].lower(), ("notes", "xmessage"), a)
            self.assertEqual(a["category"], expected_category(a["appName"]), a)
            self.assertGreater(a["durationSeconds"], 0)

        beats = wait_for(lambda: b.dump()["heartbeats"].get(eid, 0), "heartbeats", deadline=60)
        self.assertGreaterEqual(beats, 1)

        # The tray shows the running time, in step with the window and moving on.
        label = e2e.label_seconds(h.tray_label(tray))
        self.assertIsNotNone(label, h.tray_label(tray))
        shown = win.shown_elapsed()
        self.assertIsNotNone(shown)
        self.assertLessEqual(abs(label - shown), 2)
        wait_for(lambda: (e2e.label_seconds(h.tray_label(tray)) or 0) > label, "the tray clock to move on")

        win.click(win.stop_button())
        stopped = wait_for(lambda: [e for e in e2e.entries_of(b.dump(), id=eid) if e.get("endTime")],
                           "the entry to be stopped on the backend")[0]
        self.assertFalse(stopped["isRunning"])
        duration = stopped["durationSeconds"]
        # The session lasted at least as long as the tray had counted when we looked.
        self.assertGreaterEqual(duration, label)
        self.assertLessEqual(abs(duration - span_seconds(stopped["startTime"], stopped["endTime"])), 1)

        # The window lists the finished entry with its duration.
        line = wait_for(lambda: win.listed_entry(notes), "the finished entry in the window's list")
        durations = shown_durations(line)
        self.assertTrue(any(abs(seconds - duration) <= slack + 1 for seconds, slack in durations),
                        f"{line!r} shows no duration near {duration} s")
        win.start_button()  # ready for the next session


def span_seconds(start, end):
    from datetime import datetime
    parse = lambda t: datetime.fromisoformat(t.replace("Z", "+00:00"))
    return (parse(end) - parse(start)).total_seconds()


def expected_category(app_name):
    """The tracker's own productivity lists, read from the UI's source."""
    with open(os.path.join(e2e.ROOT, "ui", "app", "classify.ts")) as f:
        source = f.read()

    def listed(name):
        body = re.search(name + r"[^=]*=\s*\[(.*?)\]", source, re.S).group(1)
        return re.findall(r"'([^']*)'", body)
    name = app_name.lower().strip()
    if any(e in name for e in listed("productiveApps")):
        return "PRODUCTIVE"
    if any(e in name for e in listed("unproductiveApps")):
        return "UNPRODUCTIVE"
    return "NEUTRAL"


if __name__ == "__main__":
    e2e.main(globals())
