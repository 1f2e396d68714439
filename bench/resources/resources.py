#!/usr/bin/env python3
"""The running program's resource budget, judged against floors measured in the same run.

Programs, each measured alone (nothing else of ours shares the libraries meanwhile):
  ours         pendula-tracker against the reference backend, signed in, a session running
  floor        bench's floor_window: a bare WebKitGTK window set up as ours, a static page
  floor-clock  the same window redrawing a clock once a second
  chromium     the same built UI in Debian's chromium --app, signed in, a session running

Figures:
  cpu      per cent of one core over the idle period, every process of the program's tree,
           children it reaped included (cutime/cstime: each capture tool run)
  same window  ours and floor-clock running side by side, their CPU over the same period: the
           ratio that the 2× target is judged on (this host's speed moves by half within
           minutes, so figures taken one after the other compare two machines)
  anon     program-owned memory: Pss_Anon summed over the tree (smaps_rollup)
  pss      PSS summed over the tree, median of samples taken through the idle period
  launch   start → the first frame of the program's window with content, seen from the X server
           (bench's first_frame, CLOCK_BOOTTIME on both ends)
  rtt      1000 get_tracker_metrics round trips from the page (median)
  typing   20 key presses a second for a minute: CPU points above the idle figure
  soak     PSS slope over a long idle session (from its first capture), and PSS after many captures

  bench/resources/resources.py --build build/release [--seconds 180] [--rounds 5]
      [--soak-seconds 600] [--captures 120] [--skip chromium,soak,typing] [--json FILE]

Without a display of its own it re-runs itself under scripts/with-display --wm."""
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

TICKS = os.sysconf("SC_CLK_TCK")

TARGETS = [
    # (figure, description, test on the results)
    ("cpu", "idle CPU ≤ 1.0 % of one core and ≤ 2× the ticking-clock floor (side by side)",
     lambda r: r["ours"]["cpu"] <= 1.0 and r["sameWindow"]["ratio"] <= 2.0),
    ("anon", "program-owned memory ≤ 1.2× the bare window's",
     lambda r: r["ours"]["anon"] <= 1.2 * r["floor"]["anon"]),
    ("launch", "launch → first content ≤ 1.5× the bare window's",
     lambda r: r["launch"]["ours"] <= 1.5 * r["launch"]["floor"]),
    ("rtt", "bridge round trip median ≤ 0.5 ms", lambda r: r["rtt"]["median"] <= 0.5),
    ("typing", "typing at 20 keys/s adds ≤ 0.5 points of CPU", lambda r: r["typing"]["added"] <= 0.5),
    ("soak", "PSS flat over the soak (|slope| ≤ 1 MiB per 10 min) and after the captures (≤ 2 MiB)",
     lambda r: abs(r["soak"]["slopePer10Min"]) <= 1.0 and r["soak"]["afterCaptures"] <= 2.0),
]

ROUND_TRIPS = """
const [calls, group, done] = arguments;
const perCall = [];
let n = 0;
let groupStart = 0;
const id = () => "bench-" + n;
const send = () => {
  if (n % group === 0) groupStart = performance.now();
  window.postMessage({pendula: "invoke", id: id(), cmd: "get_tracker_metrics"}, "*");
};
const onMessage = (e) => {
  const m = e.data;
  if (!m || m.pendula !== "reply" || m.id !== id()) return;
  if (!m.ok) { window.removeEventListener("message", onMessage); done({error: m.error}); return; }
  n += 1;
  if (n % group === 0) perCall.push((performance.now() - groupStart) / group);
  if (n === calls) { window.removeEventListener("message", onMessage); done({perCall}); return; }
  send();
};
window.addEventListener("message", onMessage);
send();
"""

CAPTURES = """
const [count, done] = arguments;
let n = 0;
const onMessage = (e) => {
  const m = e.data;
  if (!m || m.pendula !== "reply" || m.id !== "shot-" + n) return;
  if (!m.ok) { window.removeEventListener("message", onMessage); done({error: m.error}); return; }
  n += 1;
  if (n === count) { window.removeEventListener("message", onMessage); done({taken: n}); return; }
  window.postMessage({pendula: "invoke", id: "shot-" + n, cmd: "take_screenshot", args: {shouldBlur: n % 2 === 1}}, "*");
};
window.addEventListener("message", onMessage);
window.postMessage({pendula: "invoke", id: "shot-0", cmd: "take_screenshot", args: {shouldBlur: false}}, "*");
"""


# ---------------------------------------------------------------- /proc

def _stat_fields(pid):
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read()
    return stat[stat.rindex(")") + 2:].split()


def processes_under(root_pids):
    """The pids and all their descendants (by parent links in /proc)."""
    parents = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                parents.setdefault(int(_stat_fields(name)[1]), []).append(int(name))
            except (OSError, IndexError):
                pass
    found, todo = [], list(root_pids)
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(parents.get(pid, []))
    return found


def cpu_seconds(pid):
    """The process's CPU time to the nanosecond (its CPU-time clock, every thread) plus its
    reaped children's (cutime + cstime, in ticks).

    utime and stime alone are sampled at each scheduler tick: a process that wakes for a
    fraction of a millisecond at a time, as an idle web view does, is mostly asleep when the
    tick comes. Measured both ways over the same minutes, ours and the floors were charged
    10-16 % less than they ran."""
    try:
        f = _stat_fields(pid)
    except OSError:
        return 0.0
    children = (int(f[13]) + int(f[14])) / TICKS
    try:
        return time.clock_gettime(((~pid) << 3) | 2) + children  # CPUCLOCK_SCHED of the pid
    except OSError:
        return (int(f[11]) + int(f[12])) / TICKS + children


def rollup_kib(pid, key):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def tree_memory(pids):
    return (sum(rollup_kib(p, "Pss") for p in pids) / 1024.0,
            sum(rollup_kib(p, "Pss_Anon") for p in pids) / 1024.0)


def idle_figures(root_pids, seconds, samples=6):
    """CPU over `seconds` and memory sampled through it, for the processes under root_pids."""
    procs = processes_under(root_pids)
    before = {p: cpu_seconds(p) for p in procs}
    t0 = time.monotonic()
    pss, anon = [], []
    for i in range(samples):
        time.sleep(seconds / samples)
        a, b = tree_memory(processes_under(root_pids))
        pss.append(a)
        anon.append(b)
    wall = time.monotonic() - t0
    end = processes_under(root_pids)
    by = {p: cpu_seconds(p) - before.get(p, 0.0) for p in end}
    return {"cpu": round(100.0 * sum(by.values()) / wall, 3), "pss": round(statistics.median(pss), 1),
            "anon": round(statistics.median(anon), 1), "processes": len(end),
            "cpuByProcess": {f"{_comm(p)}[{p}]": round(100.0 * c / wall, 3) for p, c in by.items() if c}}


def _comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def end_tree(root_pid):
    pids = processes_under([root_pid])
    for p in pids:
        try:
            os.kill(p, signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and any(os.path.exists(f"/proc/{p}") for p in pids):
        time.sleep(0.05)
    for p in pids:
        try:
            os.kill(p, signal.SIGKILL)
        except ProcessLookupError:
            pass


# ---------------------------------------------------------------- the programs

class Bench:
    def __init__(self, opts):
        import e2e
        self.e2e = e2e
        self.opts = opts
        self.build = os.path.abspath(opts.build)
        e2e.TRACKER = os.path.join(self.build, "app", "linux", "pendula-tracker")
        e2e.DEVSERVER = os.path.join(self.build, "devserver", "pendula-devserver")
        self.floor_bin = os.path.join(self.build, "bench", "floor_window")
        self.first_frame = os.path.join(self.build, "bench", "first_frame")
        for path in (e2e.TRACKER, e2e.DEVSERVER, self.floor_bin, self.first_frame):
            if not os.path.exists(path):
                sys.exit(f"resources: {path} is missing; build the release preset with benchmarks")

    def fresh_env(self):
        home = tempfile.mkdtemp(prefix="pendula-bench-home-")
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=f"{home}/.local/share",
                   XDG_CONFIG_HOME=f"{home}/.config", XDG_CACHE_HOME=f"{home}/.cache")
        return home, env

    def launch_once(self, argv):
        """Milliseconds to first content, and the program's pid (left running)."""
        home, env = self.fresh_env()
        out = subprocess.run([self.first_frame, "--timeout-ms", "60000", "--", *argv], env=env,
                             capture_output=True, text=True, timeout=90)
        if out.returncode != 0:
            raise RuntimeError(f"first_frame {argv[0]}: {out.stderr.strip()}")
        words = out.stdout.split()
        return float(words[1]), int(words[3]), home

    def launches(self):
        figures = {"ours": [], "floor": []}
        programs = {"ours": [self.e2e.TRACKER], "floor": [self.floor_bin]}
        for _ in range(self.opts.rounds):
            for name in ("ours", "floor"):
                ms, pid, home = self.launch_once(programs[name])
                time.sleep(1)  # let it finish starting before it is ended
                end_tree(pid)
                shutil.rmtree(home, ignore_errors=True)
                figures[name].append(ms)
        return {"ours": round(statistics.median(figures["ours"]), 1),
                "floor": round(statistics.median(figures["floor"]), 1), "samples": figures}

    def floor_idle(self, clock):
        ms, pid, home = self.launch_once([self.floor_bin] + (["--clock"] if clock else []))
        try:
            time.sleep(5)
            return idle_figures([pid], self.opts.seconds)
        finally:
            end_tree(pid)
            shutil.rmtree(home, ignore_errors=True)

    def ours_alone(self, desk, backend):
        """The program as a user runs it: no WebDriver attached (the floors have none either).
        The sign-in of the WebDriver run is kept; the session is started from the tray."""
        e2e = self.e2e
        sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
        import test_tray
        proc = subprocess.Popen([e2e.TRACKER], env=desk.box.env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        tray = e2e.tray_of(proc.pid)
        toggle = e2e.wait_for(lambda: test_tray.reads(tray, "Not tracking", "Start Tracking", True),
                              "the tray to offer Start Tracking", deadline=60)
        if e2e.h.menu_click(tray, toggle["id"]).returncode != 0:
            raise RuntimeError("the tray's Start Tracking could not be clicked")
        e2e.wait_for(lambda: e2e.entries_of(backend.dump(), isRunning=True), "the session to run")
        time.sleep(5)
        return proc

    def ours(self):
        e2e = self.e2e
        desk = e2e.Desktop()
        backend = e2e.Backend(desk.box.root, accepted_terms=True).start()
        try:
            # Sign in once under WebDriver, then leave.
            win = desk.launch()
            win.signed_in(backend)
            desk.session.close()
            desk.session = None
            e2e.wait_for(lambda: all(not os.path.exists(f"/proc/{p}") for p in desk.pids()),
                         "the signed-in run to end")
            proc = self.ours_alone(desk, backend)
            try:
                result = {"ours": idle_figures([proc.pid], self.opts.seconds)}
                if "typing" not in self.opts.skip:
                    result["typing"] = self.typing(proc.pid)
                result["sameWindow"] = self.same_window(proc.pid)
            finally:
                end_tree(proc.pid)
            # The page's own figures need WebDriver: a new run, which resumes the session.
            win = desk.launch()
            e2e.wait_for(lambda: win.visible("//button[@aria-label='Stop tracking']"),
                         "the resumed session", deadline=60)
            time.sleep(3)
            reply = win.s.execute_async(ROUND_TRIPS, 1000, 10)
            if "error" in reply:
                raise RuntimeError("get_tracker_metrics failed: " + reply["error"])
            times = reply["perCall"]
            result["rtt"] = {"median": round(statistics.median(times), 4),
                             "p90": round(sorted(times)[int(len(times) * 0.9)], 4)}
            if "soak" not in self.opts.skip:
                result["soak"] = self.soak(win, backend)
            if not self.e2e.entries_of(backend.dump(), isRunning=True):
                raise RuntimeError("the session was no longer running at the end")
            return result
        finally:
            desk.close()
            backend.stop()

    def same_window(self, pid):
        """CPU of ours and of the ticking floor over one period, both running. Memory is not
        read here: the two share the libraries' pages."""
        ms, floor_pid, home = self.launch_once([self.floor_bin, "--clock"])
        try:
            time.sleep(5)
            trees = {"ours": [pid], "floor-clock": [floor_pid]}
            before = {name: {p: cpu_seconds(p) for p in processes_under(roots)}
                      for name, roots in trees.items()}
            t0 = time.monotonic()
            time.sleep(self.opts.seconds)
            wall = time.monotonic() - t0
            cpu = {name: round(100.0 * sum(cpu_seconds(p) - before[name].get(p, 0.0)
                                           for p in processes_under(roots)) / wall, 3)
                   for name, roots in trees.items()}
        finally:
            end_tree(floor_pid)
            shutil.rmtree(home, ignore_errors=True)
        return {**cpu, "seconds": round(wall, 1), "ratio": round(cpu["ours"] / cpu["floor-clock"], 2)}

    def typing(self, pid):
        """Keys typed into another application, as a user works while the tracker counts in
        the background: shift presses, which type nothing."""
        app = self.e2e.OtherApp("bench typing")
        try:
            app.focus()
            base = idle_figures([pid], 60, samples=2)["cpu"]
            procs = processes_under([pid])
            before = {p: cpu_seconds(p) for p in procs}
            t0 = time.monotonic()
            subprocess.run(["xdotool", "key", "--repeat", "1200", "--delay", "50", "shift"], check=True,
                           timeout=300)
            wall = time.monotonic() - t0
            typed = 100.0 * sum(cpu_seconds(p) - before.get(p, 0.0) for p in processes_under([pid])) / wall
        finally:
            app.close()
        return {"idle": base, "typing": round(typed, 3), "added": round(typed - base, 3)}

    def soak(self, win, backend):
        procs = lambda: processes_under([win.pid])  # noqa: E731
        # The soak looks for growth, not first use: it starts once this run's window has
        # recorded a capture, as the captures part below starts after ten. The first one
        # brings in the picture code's pages and the decoder's buffers, a step of a few MiB
        # that a 10-minute line would read as a slope. The step is reported on its own.
        shots = lambda: len(backend.dump().get("screenshots", []))  # noqa: E731
        first = shots()
        unwarmed = tree_memory(procs())[0]
        self.e2e.wait_for(lambda: shots() > first, "a capture recorded before the soak", deadline=180)
        time.sleep(5)
        points = []
        t0 = time.monotonic()
        step = max(10.0, self.opts.soak_seconds / 20)
        while time.monotonic() - t0 < self.opts.soak_seconds:
            points.append((time.monotonic() - t0, tree_memory(procs())[0]))
            time.sleep(step)
        xs, ys = [p[0] for p in points], [p[1] for p in points]
        mx, my = statistics.fmean(xs), statistics.fmean(ys)
        slope = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / max(1e-9, sum((x - mx) ** 2 for x in xs))
        # Captures: ten to warm up, then the rest; PSS after them against before.
        warm = win.s.execute_async(CAPTURES, 10)
        if "error" in warm:
            raise RuntimeError("take_screenshot failed: " + warm["error"])
        time.sleep(3)
        before = tree_memory(procs())[0]
        shots = win.s.execute_async(CAPTURES, self.opts.captures)
        if "error" in shots:
            raise RuntimeError("take_screenshot failed: " + shots["error"])
        time.sleep(3)
        after = tree_memory(procs())[0]
        return {"slopePer10Min": round(slope * 600, 2), "seconds": round(xs[-1], 1),
                "firstCaptureStep": round(ys[0] - unwarmed, 2),
                "captures": self.opts.captures, "beforeCaptures": round(before, 1),
                "afterCaptures": round(after - before, 2)}

    def chromium(self):
        e2e = self.e2e
        box = tempfile.mkdtemp(prefix="pendula-bench-chromium-")
        backend = e2e.Backend(box, accepted_terms=True).start()
        api = f"http://127.1:{backend.port}/api/v1"
        dist = os.path.join(box, "ui-dist")
        subprocess.run(["npx", "vite", "build", "--logLevel", "warn", "--outDir", dist], cwd=ROOT,
                       env=dict(os.environ, PENDULA_API_BASE=api), check=True, timeout=300)
        profile = os.path.join(box, "profile")
        driver = subprocess.Popen(
            ["node", os.path.join(HERE, "chromium_app.mjs"), dist, api, backend.credentials["email"],
             backend.credentials["password"], profile],
            cwd=ROOT, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            line = driver.stdout.readline()
            if line.strip() != "ready":
                raise RuntimeError(f"the chromium driver did not get a session running ({line!r})")
            roots = [p for p in processes_under([driver.pid])
                     if p != driver.pid and f"--user-data-dir={profile}" in _cmdline(p)
                     and "--type=" not in _cmdline(p)]
            if not roots:
                raise RuntimeError("chromium's browser process was not found")
            time.sleep(5)
            return idle_figures(roots[:1], self.opts.seconds)
        finally:
            driver.stdin.close()
            try:
                driver.wait(timeout=30)
            except subprocess.TimeoutExpired:
                end_tree(driver.pid)
            backend.stop()
            shutil.rmtree(box, ignore_errors=True)


def _cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return ""


def report(r):
    print("== resources: each program alone, Xvfb 1920×1080, no input unless said")
    print(f"{'':14}{'CPU % of one core':>20}{'Pss_Anon MiB':>15}{'PSS MiB':>10}")
    for name in ("ours", "floor", "floor-clock", "chromium"):
        if name in r:
            f = r[name]
            print(f"{name:14}{f['cpu']:>20}{f['anon']:>15}{f['pss']:>10}")
            for proc, pct in sorted(f.get("cpuByProcess", {}).items(), key=lambda kv: -kv[1]):
                print(f"{'':16}{proc:32} {pct} %")
    if "sameWindow" in r:
        w = r["sameWindow"]
        apart = (f"; one after the other {r['ours']['cpu'] / r['floor-clock']['cpu']:.2f}"
                 if "floor-clock" in r else "")
        print(f"side by side over {w['seconds']} s: ours {w['ours']} %, floor-clock {w['floor-clock']} % "
              f"(ratio {w['ratio']}{apart})")
    if "launch" in r:
        print(f"launch → first content: ours {r['launch']['ours']} ms, floor {r['launch']['floor']} ms "
              f"(ratio {r['launch']['ours'] / r['launch']['floor']:.2f})")
    if "rtt" in r:
        print(f"bridge round trip: median {r['rtt']['median']} ms, p90 {r['rtt']['p90']} ms")
    if "typing" in r:
        print(f"typing 20 keys/s: {r['typing']['typing']} % against {r['typing']['idle']} % idle "
              f"(+{r['typing']['added']} points)")
    if "soak" in r:
        s = r["soak"]
        print(f"soak: PSS slope {s['slopePer10Min']} MiB per 10 min over {s['seconds']} s "
              f"(after the first capture, which added {s.get('firstCaptureStep', '?')} MiB); "
              f"{s['captures']} captures: {s['afterCaptures']:+} MiB")
    print("verdicts:")
    failed = 0
    for key, text, test in TARGETS:
        try:
            ok = test(r)
        except KeyError:
            print(f"  skipped  {text}")
            continue
        failed += not ok
        print(f"  {'met   ' if ok else 'MISSED'}   {text}")
    return failed


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    parser.add_argument("--seconds", type=float, default=180.0, help="idle period per program (default 180)")
    parser.add_argument("--rounds", type=int, default=5, help="launches per program (default 5)")
    parser.add_argument("--soak-seconds", type=float, default=600.0)
    parser.add_argument("--captures", type=int, default=120)
    parser.add_argument("--skip", default="", help="comma-separated: launch, chromium, typing, soak")
    parser.add_argument("--json", help="also write the figures to this file")
    opts = parser.parse_args()
    opts.skip = set(filter(None, opts.skip.split(",")))

    if not os.environ.get("PENDULA_IN_DISPLAY"):
        cmd = [os.path.join(ROOT, "scripts", "with-display"), "--wm", "--", sys.executable, *sys.argv]
        sys.exit(subprocess.call(cmd))

    bench = Bench(opts)
    r = {}
    if "launch" not in opts.skip:
        r["launch"] = bench.launches()
    # One after the other, so no two share the libraries' pages; the floors between ours and
    # the peer, so a drift of the machine shows as a drift between them.
    r.update(bench.ours())
    r["floor-clock"] = bench.floor_idle(clock=True)
    r["floor"] = bench.floor_idle(clock=False)
    if "chromium" not in opts.skip:
        r["chromium"] = bench.chromium()
    failed = report(r)
    print(json.dumps(r))
    if opts.json:
        with open(opts.json, "w") as f:
            json.dump(r, f, indent=2)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
