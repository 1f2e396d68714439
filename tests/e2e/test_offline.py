"""Offline and back. A session started and stopped while the backend is down arrives, once the
backend returns, as one manual entry with its activity and screenshots under the server's
identifier, the header badge going from the pending count through "Syncing..." to nothing.
A running session whose backend dies for a while loses nothing the queue held; replies lost
after the commit (the "drop_reply" fault) are counted as the duplicates they cause."""
import base64
import hashlib
import json
import os
import re
import signal
import sys
import threading
import time
import uuid
from collections import Counter

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import wait_for  # noqa: E402

OFFLINE_SECONDS = float(os.environ.get("PENDULA_E2E_OFFLINE_SECONDS", "60"))
KEYS = ("crewloom_offline_sessions", "crewloom_offline_activities", "crewloom_offline_screenshots")
BADGE = r"Offline \(\d+\)|Offline|Syncing\.\.\.|\d+ queued"


def image_sha(data_url):
    return hashlib.sha256(base64.b64decode(data_url.split(",", 1)[1])).hexdigest()


class Offline(e2e.DesktopTest):
    other_app = "Travel draft"

    def queue(self, win):
        return [json.loads(win.storage(k) or "[]") for k in KEYS]

    def test_session_made_offline_arrives_as_a_manual_entry(self):
        b = self.backend
        win = self.desk.launch().signed_in(b)
        project = b.project(screenshotIntervalMins=1)
        win.choose_project(project["name"])
        notes = "Away session " + uuid.uuid4().hex[:8]
        win.set_notes(notes)
        b.stop()

        win.watch_texts(BADGE)
        win.click(win.start_button())
        win.stop_button()  # tracking, under a temporary identifier
        e2e.give_input(self.app, keys=9, left_clicks=2)
        wait_for(lambda: len(self.queue(win)[1]) >= 2 and len(self.queue(win)[2]) >= 1,
                 "activity batches and a screenshot in the local queue", deadline=60)
        win.click(win.stop_button())
        win.start_button()
        sessions, activities, shots = wait_for(lambda: self.queue(win)[0] and self.queue(win),
                                               "the finished session in the queue")
        self.assertEqual(len(sessions), 1)
        temp_id = sessions[0]["tempId"]
        self.assertTrue(temp_id.startswith("offline_session_"), temp_id)
        self.assertTrue(all(a["timeEntryId"] == temp_id for a in activities), activities)
        queued_titles = Counter(x["windowTitle"] for a in activities for x in a["activities"])
        queued_shots = Counter(image_sha(s["imageBase64"]) for s in shots)
        self.assertEqual(e2e.entries_of(b.dump(), notes=notes), [])

        b.start()
        wait_for(lambda: not any(self.queue(win)), "the queue to be sent", deadline=45, step=0.5)
        dump = b.dump()
        entries = e2e.entries_of(dump, notes=notes)
        self.assertEqual(len(entries), 1, entries)
        entry = entries[0]
        self.assertEqual(entry["source"], "manual")
        self.assertEqual(entry["projectId"], project["id"])
        self.assertLessEqual(abs(entry["durationSeconds"] - sessions[0]["durationSeconds"]), 1)
        stored_titles = Counter(a["windowTitle"] for a in e2e.rows_for(dump, "activities", entry["id"]))
        self.assertEqual(stored_titles, queued_titles)
        self.assertIn(self.app.title, stored_titles)
        stored_shots = Counter(s["sha256"] for s in e2e.rows_for(dump, "screenshots", entry["id"]))
        self.assertEqual(stored_shots, queued_shots)
        self.assertFalse([a for a in dump["activities"] if a["timeEntryId"].startswith("offline_")])

        # The badge: a pending count while the backend was away, then syncing, then gone. The
        # queue calls itself offline only when the web view reports no network at all; with just
        # the backend away the count reads "n queued" (on a dead network, "Offline (n)").
        wait_for(lambda: win.seen_texts()[-1] == "", "the badge to go away")
        seen = [t for t in win.seen_texts() if t]
        e2e.log("badge texts seen:", seen)
        pending = [i for i, t in enumerate(seen) if "Offline (" in t or "queued" in t]
        syncing = [i for i, t in enumerate(seen) if "Syncing..." in t]
        self.assertTrue(pending, seen)
        self.assertTrue(syncing, seen)
        self.assertLess(pending[0], syncing[-1])
        # Its count, once the session was queued too, was everything the queue held.
        counts = [int(n) for t in seen for n in re.findall(r"\d+", t)]
        self.assertEqual(max(counts), len(sessions) + len(activities) + len(shots), seen)

    def test_backend_lost_mid_session_loses_nothing_queued(self):
        b = self.backend
        win = self.desk.launch().signed_in(b)
        win.choose_project(b.project(screenshotIntervalMins=1)["name"])
        # A new window title every 1.5 s: activity samples come at least 5 s apart, so each one
        # stored more than once is a duplicate, and each queued one can be found again.
        renaming = threading.Event()
        counter = [0]

        def rename():
            while not renaming.wait(1.5):
                counter[0] += 1
                e2e.xdotool_try("set_window", "--name", f"{self.app.title} #{counter[0]}", self.app.wid)
        threading.Thread(target=rename, daemon=True).start()
        try:
            self.app.focus()
            win.click(win.start_button())
            entry = wait_for(lambda: (e2e.entries_of(b.dump(), isRunning=True) or [None])[0], "a running entry")
            eid = entry["id"]
            wait_for(lambda: e2e.rows_for(b.dump(), "activities", eid), "activity stored live", deadline=60)

            b.stop(signal.SIGKILL)
            e2e.give_input(self.app, keys=5, left_clicks=1)
            time.sleep(OFFLINE_SECONDS)  # the outage itself
            _, queued_acts, queued_shots = self.queue(win)
            queued_titles = [x["windowTitle"] for a in queued_acts if a["timeEntryId"] == eid
                             for x in a["activities"]]
            self.assertTrue(queued_titles, "nothing was queued during the outage")
            queued_shas = [image_sha(s["imageBase64"]) for s in queued_shots]

            b.start()
            b.fault(count=3, path="/activities", method="POST", action="drop_reply")
            b.fault(count=1, path="/screenshots", method="POST", action="drop_reply")
            wait_for(lambda: sum("fault=drop_reply" in line and "/activities" in line
                                 for _, line in b.requests()) >= 3,
                     "the lost replies to have happened", deadline=90, step=0.5)
            wait_for(lambda: not any(self.queue(win)), "the queue to be sent", deadline=60, step=0.5)
            win.click(win.stop_button())
            wait_for(lambda: [e for e in e2e.entries_of(b.dump(), id=eid) if e.get("endTime")],
                     "the entry to be stopped")
        finally:
            renaming.set()
        wait_for(lambda: not any(self.queue(win)), "the queue to be empty at the end", deadline=60, step=0.5)

        dump = b.dump()
        stored = Counter(a["windowTitle"] for a in e2e.rows_for(dump, "activities", eid))
        shots = Counter(s["sha256"] for s in e2e.rows_for(dump, "screenshots", eid))
        lost = [t for t in queued_titles if t not in stored]
        lost_shots = [s for s in queued_shas if s not in shots]
        self.assertEqual(lost, [])
        self.assertEqual(lost_shots, [])
        dropped = [line for _, line in b.requests() if "fault=drop_reply" in line]
        duplicated = sum(n - 1 for n in stored.values() if n > 1)
        duplicated_shots = sum(n - 1 for n in shots.values() if n > 1)
        e2e.log(f"outage of {OFFLINE_SECONDS:.0f} s: {len(queued_titles)} activity records and "
                f"{len(queued_shas)} screenshots queued, none lost; {len(dropped)} replies dropped after "
                f"the commit; duplicated: {duplicated} activity records, {duplicated_shots} screenshots")
        report = os.environ.get("PENDULA_E2E_REPORT")
        if report:
            with open(report, "a") as f:
                f.write(json.dumps({"queuedActivities": len(queued_titles), "queuedScreenshots": len(queued_shas),
                                    "droppedReplies": len(dropped), "duplicatedActivities": duplicated,
                                    "duplicatedScreenshots": duplicated_shots}) + "\n")


if __name__ == "__main__":
    e2e.main(globals())
