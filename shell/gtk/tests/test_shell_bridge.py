"""The command bridge from a real page: replies, errors, events, and who can reach it."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

APP = None


class Bridge(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.box = h.Sandbox()
        cls.s = h.Session(APP, ["pendula://auth/callback#token=abc"], env=cls.box.env)
        cls.marked = h.wait_page(cls.s)

    @classmethod
    def tearDownClass(cls):
        cls.s.close()
        cls.box.close()

    def test_1_events_before_ready_are_queued_then_flushed_in_order(self):
        self.assertTrue(self.marked)
        self.assertEqual(h.events(self.s), [])
        h.invoke(self.s, "emit", {"event": "after", "payload": [1]})
        self.assertEqual(h.events(self.s), [])
        self.assertEqual(h.invoke(self.s, "shell:listeners_ready"), ("ok", None))
        got = h.wait_for(lambda: h.events(self.s) if len(h.events(self.s)) >= 3 else None, "queued events")
        self.assertEqual(got, [("early", {"n": 1}), ("early", {"n": 2}), ("after", [1])])
        h.invoke(self.s, "emit", {"event": "now", "payload": {"x": "\u2028é\"<"}})
        got = h.wait_for(lambda: h.events(self.s)[3:] or None, "a live event")
        self.assertEqual(got, [("now", {"x": "\u2028é\"<"})])

    def test_replies_carry_json_values(self):
        cases = [{}, {"a": 1}, {"nested": {"list": [1, "two", None, True, 2.5]}},
                 {"big": 9007199254740991}, {"text": "ünïcödé \u2028 \" \\ </script>"}]
        for args in cases:
            with self.subTest(args=args):
                self.assertEqual(h.invoke(self.s, "echo", args), ("ok", args))

    def test_absent_and_null_arguments_are_an_empty_object(self):
        for args in (None, "__absent__"):
            self.assertEqual(h.invoke(self.s, "echo", args), ("ok", {}))

    def test_json_text_replies_keep_their_key_order(self):
        reply = self.s.execute_async(h.INVOKE, "echo_text", {})
        self.assertTrue(reply["ok"])
        self.assertEqual(reply["json"], '{"zeta":1,"alpha":2,"mid":[3,{"b":1,"a":2}]}')

    def test_errors_reject_with_their_text(self):
        cases = [
            ("fail", {"text": "exact failure text"}, "exact failure text"),
            ("no_such_command", {}, "command no_such_command not found"),
            ("ECHO", {}, "command ECHO not found"),
            ("shell:nope", {}, "command shell:nope not found"),
            ("throw", {}, "command throw failed: boom"),
            ("drop", {}, "command drop ended without a reply"),
        ]
        for cmd, args, text in cases:
            with self.subTest(cmd=cmd):
                self.assertEqual(h.invoke(self.s, cmd, args), ("error", text))
        # The shell's argument error names the key and the command.
        for args in ({}, {"text": 5}, {"text": None}):
            with self.subTest(args=args):
                status, text = h.invoke(self.s, "fail", args)
                self.assertEqual(status, "error")
                self.assertTrue(text.startswith("invalid args `text` for command `fail`"), text)

    def test_malformed_calls_are_refused_without_reaching_the_handler(self):
        status, text = h.invoke(self.s, "echo", [1, 2])
        self.assertEqual(status, "error")
        self.assertIn("must be a JSON object", text)
        deep = {}
        for _ in range(40):
            deep = {"d": deep}
        status, text = h.invoke(self.s, "echo", deep)
        self.assertEqual(status, "error")
        self.assertIn("nested too deeply", text)
        status, text = h.invoke(self.s, "echo", {"s": "x" * (1 << 20)})
        self.assertEqual(status, "error")
        self.assertIn("too large", text)
        reply = self.s.execute_async(
            "const done = arguments[0]; const id = 7;"
            "window.addEventListener('message', (e) => { if (e.data && e.data.pendula === 'reply' && e.data.id === id) done(e.data); });"
            "window.postMessage({pendula: 'invoke', id, cmd: 42}, '*');")
        self.assertFalse(reply["ok"])

    def test_commands_run_off_the_main_thread_and_late_replies_arrive_once(self):
        self.assertEqual(h.invoke(self.s, "thread"), ("ok", {"on_main_thread": False}))
        self.assertEqual(h.invoke(self.s, "thread_at_once"), ("ok", {"on_main_thread": True}))
        self.assertEqual(h.invoke(self.s, "later"), ("ok", "late"))

    def test_calls_do_not_wait_behind_a_command_that_holds_a_handler_thread(self):
        release = self.box.path("release-all")
        # Calls of one command run one at a time: the first holds a handler thread and the
        # other two wait for it. A call of another command passes them on a free thread, and
        # an at-once call never waits for a thread at all.
        for i in range(3):
            self.s.execute(h.START_CALL, f"held-{i}", "wait_for_file", {"path": release})
        self.assertEqual(h.invoke(self.s, "echo", {"passed": True}), ("ok", {"passed": True}))
        reply = self.s.execute_async(h.TIMED_INVOKE, "echo_at_once", {"fast": 1})
        self.assertEqual((reply["ok"], reply["json"]), (True, '{"fast":1}'))
        self.assertLess(reply["ms"], 100)
        held = lambda: sorted(self.s.execute("return Object.keys(window.__held || {});"))  # noqa: E731
        self.assertEqual(held(), [])
        open(release, "w").close()
        h.wait_for(lambda: len(held()) == 3, "every held call's reply")
        replies = self.s.execute("return window.__held;")
        self.assertEqual({k: (v["ok"], v["json"]) for k, v in replies.items()},
                         {f"held-{i}": (True, "true") for i in range(3)})

    def test_a_blocking_command_does_not_hold_up_the_window(self):
        release = self.box.path("release")
        # Start a call that holds a handler thread until the file appears.
        self.s.execute("""
            window.__blocked = null;
            window.addEventListener("message", (e) => {
              if (e.data && e.data.pendula === "reply" && e.data.id === "blocker") window.__blocked = e.data;
            });
            window.postMessage({pendula: "invoke", id: "blocker", cmd: "wait_for_file", args: {path: arguments[0]}}, "*");
        """, release)
        # Meanwhile the page and the main thread still answer.
        self.assertEqual(h.invoke(self.s, "shell:startup_links")[0], "ok")
        self.assertEqual(self.s.execute("return window.__blocked;"), None)
        open(release, "w").close()
        reply = h.wait_for(lambda: self.s.execute("return window.__blocked;"), "the blocked call's reply")
        self.assertEqual((reply["ok"], reply["json"]), (True, "true"))

    def test_startup_links_are_the_command_line_links(self):
        self.assertEqual(h.invoke(self.s, "shell:startup_links"), ("ok", ["pendula://auth/callback#token=abc"]))

    def test_page_scripts_and_iframes_cannot_reach_the_bridge(self):
        self.assertEqual(self.s.execute("return typeof window.webkit;"), "undefined")
        self.assertEqual(self.s.execute("return typeof window.__pendulaDeliverEvent;"), "undefined")
        # An iframe of the app's own page: no mark, no relay, and its messages to the
        # top window are not taken as calls.
        result = self.s.execute_async("""
            const done = arguments[0];
            const frame = document.createElement("iframe");
            frame.src = "pendula-ui://main/index.html";
            frame.onload = () => {
              const w = frame.contentWindow;
              const seen = [];
              w.addEventListener("message", (e) => seen.push(e.data));
              window.addEventListener("message", (e) => { if (e.data && e.data.pendula === "reply") seen.push(e.data); });
              w.postMessage({pendula: "invoke", id: "f1", cmd: "echo", args: {}}, "*");
              window.postMessage.call(window, {pendula: "noop"}, "*");
              w.eval('parent.postMessage({pendula: "invoke", id: "f2", cmd: "echo", args: {}}, "*")');
              // A real call afterwards: its reply proves the frame's calls got none.
              const id = "after-frames";
              window.addEventListener("message", (e) => {
                if (e.data && e.data.pendula === "reply" && e.data.id === id)
                  done({marked: w.document.documentElement.hasAttribute("data-pendula-shell"),
                        webkit: typeof w.webkit,
                        replies: seen.filter((m) => m && m.pendula === "reply").map((m) => m.id)});
              });
              window.postMessage({pendula: "invoke", id, cmd: "echo", args: {}}, "*");
            };
            document.body.appendChild(frame);
        """)
        self.assertEqual(result, {"marked": False, "webkit": "undefined", "replies": ["after-frames"]})

    def test_z_navigation_away_is_refused_and_new_windows_are_not_opened(self):
        opened = self.s.execute("return window.open('https://example.com/') === null;")
        self.assertTrue(opened)
        self.assertEqual(len(self.s.cmd("GET", "/window/handles")), 1)
        self.s.execute("window.__sameDocument = true;")
        # Every way a page can send its top frame elsewhere, to every kind of elsewhere:
        # about:blank and about:srcdoc (which sub-frames may load) as much as other origins.
        ways = {
            "location.href": "location.href = arguments[0];",
            "location.replace": "location.replace(arguments[0]);",
            "window.open _self": "window.open(arguments[0], '_self');",
            "link to _top": "const a = document.createElement('a'); a.href = arguments[0]; a.target = '_top';"
                            " document.body.appendChild(a); a.click(); a.remove();",
            "form to _top": "const f = document.createElement('form'); f.action = arguments[0]; f.target = '_top';"
                            " document.body.appendChild(f); f.submit(); f.remove();",
            "a frame's top.location": "const f = document.createElement('iframe'); f.src = 'about:blank';"
                                      " document.body.appendChild(f); f.contentWindow.top.location = arguments[0];",
        }
        targets = ("about:blank", "about:srcdoc", "https://example.com/", "file:///etc/passwd",
                   "pendula-ui://other/index.html", "data:text/html,elsewhere")
        for target in targets:
            for way, script in ways.items():
                with self.subTest(target=target, way=way):
                    self.s.execute(script, target)
                    # After a pause in which a navigation let through would have committed,
                    # the page is still the one that asked, and its bridge still answers.
                    time.sleep(0.15)
                    self.assertTrue(self.s.url().startswith("pendula-ui://main/"))
                    self.assertTrue(self.s.execute("return window.__sameDocument === true;"))
                    self.assertEqual(h.invoke(self.s, "echo", {"still": target}), ("ok", {"still": target}))
        self.s.execute("document.querySelectorAll('iframe').forEach((f) => f.remove());")

    def test_z_sub_frames_still_load_about_blank_and_srcdoc_without_the_bridge(self):
        result = self.s.execute_async("""
            const done = arguments[0];
            const load = (setup) => new Promise((resolve) => {
              const frame = document.createElement("iframe");
              frame.onload = () => resolve(frame);
              setup(frame);
              document.body.appendChild(frame);
            });
            (async () => {
              const blank = await load((f) => { f.src = "about:blank"; });
              const srcdoc = await load((f) => { f.srcdoc = "<p id='inside'>from srcdoc</p>"; });
              // A frame that sends itself to about:blank, and one that tries another origin.
              const moved = await load((f) => { f.src = "pendula-ui://main/index.html"; });
              await new Promise((resolve) => { moved.onload = resolve; moved.contentWindow.location = "about:blank"; });
              const away = await load((f) => { f.srcdoc = "<p>stays</p>"; });
              away.contentWindow.location = "https://example.com/";
              await new Promise((resolve) => setTimeout(resolve, 150));
              const seen = (frame) => ({
                href: frame.contentWindow.location.href,
                marked: frame.contentDocument.documentElement.hasAttribute("data-pendula-shell"),
                webkit: typeof frame.contentWindow.webkit,
              });
              done({blank: seen(blank), srcdoc: seen(srcdoc), moved: seen(moved), away: seen(away),
                    text: srcdoc.contentDocument.getElementById("inside").textContent,
                    stayed: away.contentDocument.body.textContent});
              document.querySelectorAll("iframe").forEach((f) => f.remove());
            })();
        """)
        none = {"marked": False, "webkit": "undefined"}
        self.assertEqual(result["blank"], {"href": "about:blank", **none})
        self.assertEqual(result["srcdoc"], {"href": "about:srcdoc", **none})
        self.assertEqual(result["moved"], {"href": "about:blank", **none})
        self.assertEqual(result["away"], {"href": "about:srcdoc", **none})
        self.assertEqual((result["text"], result["stayed"]), ("from srcdoc", "stays"))
        self.assertEqual(h.invoke(self.s, "echo", {"after": "frames"}), ("ok", {"after": "frames"}))

    def test_zz_a_top_frame_sent_away_by_a_foreign_frame_comes_back_to_the_app(self):
        # A sandboxed frame has an origin of its own, so the page's guard is not asked; the
        # window loads its page again the moment the other document commits.
        self.s.execute("""
            window.__oldDocument = true;
            const f = document.createElement("iframe");
            f.setAttribute("sandbox", "allow-scripts allow-top-navigation");
            f.srcdoc = "<script>top.location = 'about:blank';</scr" + "ipt>";
            document.body.appendChild(f);
        """)
        h.wait_for(lambda: h.app_page_back(self.s), "the app page to be back")
        self.assertTrue(h.wait_page(self.s))
        self.assertFalse(self.s.execute("return !!document.querySelector('iframe');"))
        self.assertEqual(h.invoke(self.s, "echo", {"back": True}), ("ok", {"back": True}))


if __name__ == "__main__":
    h.main(globals())
