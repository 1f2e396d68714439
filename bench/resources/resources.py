#!/usr/bin/env python3
"""The running program's resource budget.

Starts the reference backend and pendula-tracker (under WebKitWebDriver, as the whole-program
tests do), signs in, starts a session and then leaves it alone: no input, no WebDriver traffic.
Measures, for the program and every process it started (WebKit's web and network processes and
their sandbox helpers):

  - CPU time over the idle period, as per cent of one core;
  - total PSS (/proc/<pid>/smaps_rollup) at the end of the idle period;
  - time from the program's launch to the window's first paint (the page's paint timing,
    measured from the process start time in /proc);
  - the bridge round trip: median of 1000 get_tracker_metrics calls from the page.

  bench/resources/resources.py --build build/release [--seconds 300] [--calls 1000] [--json FILE]

Without a display of its own it re-runs itself under scripts/with-display --wm."""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

TICKS = os.sysconf("SC_CLK_TCK")

# The page's clock is coarse (WebKit rounds performance.now()), so calls are timed in groups of
# ten back-to-back round trips and each group's time divided by ten.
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

PAUSE_ANIMATIONS = """
const running = document.getAnimations().filter((a) => a.playState === 'running');
running.forEach((a) => a.pause());
return running.map((a) => (a.animationName || a.constructor.name) + ' on .' +
  ((a.effect && a.effect.target && a.effect.target.getAttribute('class')) || '').split(' ').filter((c) => c.startsWith('animate-')).join('.'));
"""

FIRST_PAINT = """
const paints = performance.getEntriesByType('paint');
const first = paints.find((p) => p.name === 'first-paint') || paints.find((p) => p.name === 'first-contentful-paint');
return first ? {origin: performance.timeOrigin, at: first.startTime, name: first.name} : null;
"""


def processes_under(root_pid):
    """The pid and all its descendants (by parent links in /proc)."""
    parents = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        parents.setdefault(int(fields[1]), []).append(int(name))
    found, todo = [], [root_pid]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(parents.get(pid, []))
    return found


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return 0.0
    fields = stat[stat.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime + stime


def start_epoch(pid):
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read()
    ticks = int(stat[stat.rindex(")") + 2:].split()[19])
    with open("/proc/stat") as f:
        btime = next(int(line.split()[1]) for line in f if line.startswith("btime"))
    return btime + ticks / TICKS


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def measure(opts):
    import e2e
    e2e.TRACKER = os.path.abspath(os.path.join(opts.build, "core", "main", "pendula-tracker"))
    e2e.DEVSERVER = os.path.abspath(os.path.join(opts.build, "devserver", "pendula-devserver"))
    desk = e2e.Desktop()
    backend = e2e.Backend(desk.box.root, accepted_terms=True).start()
    try:
        win = desk.launch()
        win.wait_loaded()
        paint = e2e.wait_for(lambda: win.s.execute(FIRST_PAINT), "the page's first paint")
        launched = start_epoch(win.pid)
        first_paint_ms = (paint["origin"] + paint["at"]) / 1000.0 - launched
        first_paint_ms *= 1000.0

        win.use_backend(backend.port)
        win.sign_in(backend.credentials["email"], backend.credentials["password"])
        win.click(win.start_button())
        e2e.wait_for(lambda: e2e.entries_of(backend.dump(), isRunning=True), "the session to run")
        time.sleep(5)  # let the start's own work (first capture, uploads) settle

        procs = processes_under(win.pid)
        before = {p: cpu_seconds(p) for p in procs}
        t0 = time.monotonic()
        time.sleep(opts.seconds)
        wall = time.monotonic() - t0
        procs_end = processes_under(win.pid)
        names = {p: f"{comm(p)}[{p}]" for p in procs_end}
        cpu_by = {p: cpu_seconds(p) - before.get(p, 0.0) for p in procs_end}
        cpu = sum(cpu_by.values())
        pss = {p: pss_kib(p) for p in procs_end}

        # Where the time goes: the same measure with the page's running CSS animations paused.
        explain = {}
        if opts.explain_seconds > 0:
            paused = win.s.execute(PAUSE_ANIMATIONS)
            base = {p: cpu_seconds(p) for p in procs_end}
            t1 = time.monotonic()
            time.sleep(opts.explain_seconds)
            wall1 = time.monotonic() - t1
            explain = {"pausedAnimations": paused,
                       "cpuPercentWithAnimationsPaused": round(
                           100.0 * sum(cpu_seconds(p) - base[p] for p in procs_end) / wall1, 3)}

        reply = win.s.execute_async(ROUND_TRIPS, opts.calls, 10)
        if "error" in reply:
            raise RuntimeError("get_tracker_metrics failed: " + reply["error"])
        times = reply["perCall"]
        still_running = bool(e2e.entries_of(backend.dump(), isRunning=True))
    finally:
        desk.close()
        backend.stop()

    result = {
        "idleSeconds": round(wall, 1),
        "cpuPercentOfOneCore": round(100.0 * cpu / wall, 3),
        "pssMiB": round(sum(pss.values()) / 1024.0, 1),
        "cpuPercentByProcess": {names[p]: round(100.0 * c / wall, 3) for p, c in cpu_by.items() if c},
        "pssByProcessMiB": {names[p]: round(k / 1024.0, 1) for p, k in pss.items() if k},
        "firstPaintMs": round(first_paint_ms, 1),
        "firstPaintEntry": paint["name"],
        "bridgeRoundTripMedianMs": round(statistics.median(times), 4),
        "bridgeRoundTripP90Ms": round(sorted(times)[int(len(times) * 0.9)], 4),
        "bridgeCalls": len(times) * 10,
        **explain,
        "sessionStillRunning": still_running,
    }
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    parser.add_argument("--seconds", type=float, default=300.0, help="idle period (default 300)")
    parser.add_argument("--calls", type=int, default=1000, help="bridge round trips (default 1000)")
    parser.add_argument("--explain-seconds", type=float, default=60.0,
                        help="then measure CPU this long with the page's CSS animations paused (0: skip)")
    parser.add_argument("--json", help="also write the figures to this file")
    opts = parser.parse_args()

    if not os.environ.get("PENDULA_IN_DISPLAY"):
        cmd = [os.path.join(ROOT, "scripts", "with-display"), "--wm", "--", sys.executable, *sys.argv]
        sys.exit(subprocess.call(cmd))

    r = measure(opts)
    print("== resources (program + WebKit processes, session running, no input)")
    print(f"idle period:          {r['idleSeconds']} s")
    print(f"CPU:                  {r['cpuPercentOfOneCore']} % of one core   (target < 1 %)")
    for name, pct in sorted(r["cpuPercentByProcess"].items(), key=lambda kv: -kv[1]):
        print(f"    {name:32} {pct} %")
    if "cpuPercentWithAnimationsPaused" in r:
        print(f"    with the page's CSS animations paused: {r['cpuPercentWithAnimationsPaused']} % "
              f"(paused: {', '.join(r['pausedAnimations']) or 'none running'})")
    print(f"PSS total:            {r['pssMiB']} MiB   (target < 120 MB)")
    for name, mib in sorted(r["pssByProcessMiB"].items(), key=lambda kv: -kv[1]):
        print(f"    {name:32} {mib} MiB")
    print(f"launch to {r['firstPaintEntry']}: {r['firstPaintMs']} ms   (target < 1000 ms)")
    print(f"bridge round trip:    median {r['bridgeRoundTripMedianMs']} ms, p90 {r['bridgeRoundTripP90Ms']} ms "
          f"over {r['bridgeCalls']} get_tracker_metrics (groups of 10)   (target < 0.5 ms)")
    print(json.dumps(r))
    if opts.json:
        with open(opts.json, "w") as f:
            json.dump(r, f, indent=2)
    if not r["sessionStillRunning"]:
        print("warning: the session was no longer running at the end", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
