"""What is recorded is what the user chose. The billable button's reading when the session is
stopped is what the backend keeps, whether it was set before the start or changed while the
timer ran, and after a reload the day's list (read back from the backend) marks the entry
billable or not accordingly. Signing out while a session runs ends the session at the sign-out:
the entry is stopped then, the core's timer stops, and nothing more is sent for that user."""
import json
import os
import sys
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import h, wait_for  # noqa: E402

# What the user does, the button's reading at the start, and when pressing stop.
BILLABLE_ROWS = (
    ("set to Non-Billable before the start", False, False),
    ("switched to Non-Billable while running", True, False),
    ("switched back to billable while running", False, True),
    ("left billable", True, True),
)
# Long enough for the 1-minute project's screenshot, samples and heartbeats to come due.
AFTER_SIGN_OUT = 75
# A request already on its way when the user pressed the button may still land this much later.
IN_FLIGHT = 2
NEAR = 5
RECORDING_PATHS = ("/time/heartbeat", "/activities", "/screenshots", "/time/start")


class Choices(e2e.DesktopTest):
    other_app = "Invoice draft"

    def test_the_billable_choice_at_the_stop_is_stored(self):
        b = self.backend
        win = self.desk.launch().signed_in(b)
        for what, at_start, at_stop in BILLABLE_ROWS:
            with self.subTest(what):
                notes = "Billing " + uuid.uuid4().hex[:8]
                win.replace_notes(notes)
                win.choose_billable(at_start)
                win.click(win.start_button())
                entry = wait_for(lambda: e2e.running_entry(b.dump()), "a running entry on the backend")
                e2e.log(f"{what}: the running entry says isBillable={entry['isBillable']}")
                e2e.give_input(self.app, keys=5, left_clicks=1)
                wait_for(lambda: (win.shown_elapsed() or 0) >= 3, "a few seconds of work")
                win.choose_billable(at_stop)
                win.click(win.stop_button())
                stopped = wait_for(lambda: [e for e in e2e.entries_of(b.dump(), id=entry["id"]) if e["endTime"]],
                                   "the entry to be stopped on the backend")[0]
                self.assertEqual((stopped["notes"], stopped["isBillable"]), (notes, at_stop))

                win.reload()
                line = wait_for(lambda: win.listed_entry(notes), "the entry in the reloaded list")
                if at_stop:
                    self.assertIn("Billable", line)
                else:
                    self.assertNotIn("Billable", line)

    def test_signing_out_ends_the_session_first(self):
        b = self.backend
        win = self.desk.launch().signed_in(b)
        tray = e2e.tray_of(win.pid)
        win.choose_project(b.project(screenshotIntervalMins=1)["name"])
        win.click(win.start_button())
        eid = wait_for(lambda: e2e.running_entry(b.dump()), "a running entry on the backend")["id"]
        e2e.give_input(self.app, keys=6, left_clicks=2)
        # The session is recording: what must stop at the sign-out has been arriving.
        wait_for(lambda: all(self.recorded(b.dump(), eid)), "a screenshot, activity and a heartbeat",
                 deadline=90, step=1)
        wait_for(lambda: e2e.label_seconds(h.tray_label(tray)), "the tray clock")

        win.press("Open Preferences")
        log_out = win.button("Log Out / Switch User")
        signed_out_from = time.time()
        win.click(log_out)
        signed_out_to = time.time()
        wait_for(win.sign_in_shown, "the sign-in dialog")
        stopped = wait_for(lambda: [e for e in e2e.entries_of(b.dump(), id=eid) if e["endTime"]],
                           "the entry to be stopped on the backend")[0]
        end = e2e.epoch_of(stopped["endTime"])
        self.assertTrue(signed_out_from - 1 <= end <= signed_out_to + NEAR,
                        f"the entry ended at {stopped['endTime']}, the user signed out at "
                        f"{time.strftime('%H:%M:%S', time.gmtime(signed_out_to))}")

        deadline = time.monotonic() + AFTER_SIGN_OUT
        boundary = max(signed_out_to, end) + IN_FLIGHT
        while time.monotonic() < deadline:
            self.assertEqual(self.late(boundary), {}, "recorded after the sign-out")
            time.sleep(5)
        late = self.late(boundary)
        self.assertEqual(late, {}, "recorded after the sign-out")
        dump = b.dump()
        self.assertEqual([(e["id"], e["isRunning"]) for e in dump["timeEntries"]], [(eid, False)])
        queued = self.queued_after(win, boundary)
        self.assertEqual(queued, [], "kept in the local queue to be sent later")

        # The core's timer is not running: its metrics say so and the tray does not count.
        self.assertTrue(win.sign_in_shown())
        status, metrics = h.invoke(win.s, "get_tracker_metrics", {})
        self.assertEqual((status, metrics.get("is_tracking") if status == "ok" else metrics), ("ok", False))
        label = h.tray_label(tray)
        time.sleep(3)
        self.assertEqual(h.tray_label(tray), label)
        e2e.log(f"after the sign-out: tray label {label!r}, core metrics {metrics}")

    @staticmethod
    def recorded(dump, eid):
        return (e2e.rows_for(dump, "screenshots", eid), e2e.rows_for(dump, "activities", eid),
                dump["heartbeats"].get(eid, 0))

    def late(self, boundary):
        """Everything the backend got or stored after the boundary that records work."""
        dump = self.backend.dump()
        found = {}
        for table in ("screenshots", "activities"):
            rows = [r for r in dump[table] if e2e.epoch_of(r["createdAt"]) > boundary]
            if rows:
                found[table] = rows
        beats = [e for e in dump["timeEntries"]
                 if e["lastHeartbeatAt"] and e2e.epoch_of(e["lastHeartbeatAt"]) > boundary]
        if beats:
            found["heartbeats"] = beats
        asked = [r for r in self.backend.logged()
                 if r[0] > boundary and r[1] == "POST" and r[2].endswith(RECORDING_PATHS)]
        if asked:
            found["requests"] = asked
        return found

    @staticmethod
    def queued_after(win, boundary):
        items = win.s.execute("""
          const out = [];
          for (const key of Object.keys(localStorage)) {
            if (!key.startsWith('crewloom_offline')) continue;
            let value;
            try { value = JSON.parse(localStorage.getItem(key)); } catch (e) { continue; }
            for (const item of Array.isArray(value) ? value : [value]) out.push([key, item]);
          }
          return out;""")
        return [(key, json.dumps(item)[:200]) for key, item in items
                if isinstance(item, dict) and (item.get("queuedAt") or 0) / 1000 > boundary]


if __name__ == "__main__":
    e2e.main(globals())
