#!/usr/bin/env python3
"""Benchmark of the windows, run by hand (`make bench`), never as a test.

Four figures, each a ratio to a reference measured in the same run, median of several runs:
  start   time from exec to the login window mapped, against a bare gtkmm window program
  memory  private anonymous memory (Pss_Anon) with the main window open and idle, against
          the bare window program
  recovery the start (as above) with the start-up check for a dead desktop proxy, against the
          same start with gsettings missing from the search path, where the check ends at
          its failed spawn: the added cost of the one settings read when the proxy is not
          ours (the usual case; default settings, mode none, so no port probe runs)
  connect time from the connect button's press to the success box mapped, against its floor:
          the core's 0.2 s life check plus the nine trivial process spawns connect makes
          (one pkill and eight gsettings), here /bin/true
All of it runs under Xvfb with openbox, like the end-to-end tests, on 127.0.0.1 only.
Usage: python3 bench/run.py [runs]   (VERAROVUV_BUILD_DIR picks the build, default build-test)
"""

import os
import statistics
import subprocess
import sys
import time

from bench_env import BUILD, SOURCE  # noqa: E402  (sets up the paths first)

import harness  # noqa: E402
import ui_support as u  # noqa: E402

TIMER = os.path.join(BUILD, "bench", "map_timer", "bench_map_timer")
BARE = os.path.join(BUILD, "bench", "bare_window", "bench_bare_window")
BARE_TITLE = "bench bare window"
TARGETS = {"start": 1.2, "recovery": 1.1, "memory": 1.5, "connect": 1.25}
SPAWNS_PER_CONNECT = 9
LIFE_CHECK_S = 0.2


def timer(s, args, path_dirs=None):
    """Runs the map timer as the session's user; the seconds it printed."""
    p = s.start(program=TIMER, argv0=TIMER, args=args, path_dirs=path_dirs)
    status = p.wait(60)
    if status != 0:
        p.kill()
        raise RuntimeError(f"timer {args[:2]} failed ({status}): {p.stderr_text()}")
    return float(p.stdout_text().split()[0])


def pss_anon_kib(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss_Anon:"):
                return int(line.split()[1])
    raise RuntimeError("no Pss_Anon in smaps_rollup (kernel too old?)")


def idle_memory(s, start, title):
    p = start()
    try:
        s.wait_window(title, 20)
        time.sleep(2.0)  # let start-up work and the account lookup's failure settle
        return pss_anon_kib(p.pid)
    finally:
        u.end(p)


def spawn_floor():
    t0 = time.perf_counter()
    for _ in range(SPAWNS_PER_CONNECT):
        pid = os.posix_spawn("/bin/true", ["/bin/true"], {})
        os.waitpid(pid, 0)
    return LIFE_CHECK_S + time.perf_counter() - t0


def real_tool_floor(s):
    """For reading the connect figure: the life check plus the same nine spawns with the
    real tools (pkill once, gsettings eight times, against the session's keyfile)."""
    env = dict(s.base_env(), DBUS_SESSION_BUS_ADDRESS=s.bus_address)
    t0 = time.perf_counter()
    subprocess.run(["pkill", "-f", "/nonexistent/verarovuv-bench/xray run -c"], env=env)
    for _ in range(8):
        subprocess.run(["gsettings", "set", "org.gnome.system.proxy.http", "port", "1080"],
                       env=env)
    return LIFE_CHECK_S + time.perf_counter() - t0


def measure(runs):
    program = os.path.join(harness.bin_dir(), "verarovuv")
    login = u.text("login_title")
    results = {}
    with harness.Session() as s:
        # Start: program and bare window interleaved; one unmeasured warm-up of each.
        prog_t, bare_t = [], []
        for i in range(runs + 1):
            u.reset(s)
            a = timer(s, ["launch", login, program])
            b = timer(s, ["launch", BARE_TITLE, BARE, BARE_TITLE])
            if i:
                prog_t.append(a)
                bare_t.append(b)
        results["start"] = (statistics.median(prog_t), statistics.median(bare_t), "s")

        # The recovery check's cost: the same start with and without gsettings to run.
        # Nothing else the start runs before its first window is looked up on the path.
        with_t, without_t = [], []
        no_tools = ["/nonexistent/verarovuv-bench"]
        for i in range(runs + 1):
            u.reset(s)
            a = timer(s, ["launch", login, program])
            b = timer(s, ["launch", login, program], path_dirs=no_tools)
            if i:
                with_t.append(a)
                without_t.append(b)
        results["recovery"] = (statistics.median(with_t), statistics.median(without_t), "s")

        # Memory with the main window open (auto-login, no account server reachable).
        prog_m, bare_m = [], []
        for _ in range(max(3, runs // 2) | 1):  # an odd count: the median is a sample
            u.reset(s)
            u.logged_in(s)
            prog_m.append(idle_memory(s, lambda: s.start(), u.main_title()))
            bare_m.append(idle_memory(
                s, lambda: s.start(program=BARE, argv0=BARE, args=[BARE_TITLE]),
                u.title_regex(BARE_TITLE)))
        results["memory"] = (statistics.median(prog_m), statistics.median(bare_m), "KiB")

        # Connect against its floor, in one program run: connect, acknowledge, disconnect.
        u.reset(s)
        u.logged_in(s)
        conn_t, floor_t, real_t = [], [], []
        with u.FakeAccountServer():
            p = s.start()
            try:
                main = s.wait_window(u.main_title(), 20)
                if not s.wait_file(os.path.join(s.state_dir, "config.json"), 20):
                    raise RuntimeError("no configuration was written")
                for i in range(runs + 1):
                    s.activate(main)
                    t = timer(s, ["click", str(main), str(u.MAIN_CONNECT[0]),
                                  str(u.MAIN_CONNECT[1]), "Information"])
                    f = spawn_floor()
                    r = real_tool_floor(s)
                    u.acknowledge(s, "Information")
                    s.click(main, *u.MAIN_DISCONNECT)
                    u.acknowledge(s, "Information")
                    if i:
                        conn_t.append(t)
                        floor_t.append(f)
                        real_t.append(r)
            finally:
                u.end(p)
                u.kill_cores(s)
        results["connect"] = (statistics.median(conn_t), statistics.median(floor_t), "s")
        results["connect, real-tool floor"] = (statistics.median(conn_t),
                                               statistics.median(real_t), "s")
    return results


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    for path in (TIMER, BARE, os.path.join(harness.bin_dir(), "verarovuv")):
        if not os.path.exists(path):
            sys.exit(f"missing {path}: build the test preset first (make build-test)")
    results = measure(runs)
    print(f"{'figure':26} {'program':>12} {'reference':>12} {'ratio':>7} {'target':>7}")
    for name, (value, ref, unit) in results.items():
        ratio = value / ref
        target = TARGETS.get(name)
        mark = "" if target is None or ratio <= target else "  over target"
        fmt = (lambda v: f"{v * 1000:.1f} ms") if unit == "s" else (lambda v: f"{v:.0f} KiB")
        shown = f"{target:7.2f}" if target else f"{'(info)':>7}"
        print(f"{name:26} {fmt(value):>12} {fmt(ref):>12} {ratio:7.2f} {shown}{mark}")


if __name__ == "__main__":
    main()
