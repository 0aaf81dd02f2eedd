#!/usr/bin/env python3
"""Benchmark of the windows, run by hand (`make bench`), never as a test.

Each figure is a ratio to a reference measured in the same run. The program and its
reference are measured in turn, one pair at a time after a warm-up of each, so that a slow
moment of the machine falls on both sides of a pair; the row gives the median of the pairs'
ratios with a 95 % interval (bench/stats.py), the number of pairs and the medians of each
side. A row samples until its interval is at most +-0.03 around the median or its bound on
pairs or time is reached (then it says so). A row is over its goal only when the whole
interval is above the goal, "at the goal (within noise)" when the goal lies inside it.
  start   time from exec to the login window mapped, against a bare gtkmm window program
  recovery the start (as above) with the start-up check for a dead desktop proxy, against the
          same start with gsettings missing from the search path, where the check ends at
          its failed spawn: the added cost of the one settings read when the proxy is not
          ours (the usual case; default settings, mode none, so no port probe runs)
  memory  private anonymous memory (Pss_Anon) with the main window open and idle, against
          the bare window program
  start, keyring  time from exec to the main window mapped, the code read from an unlocked
          keyring (a real gnome-keyring-daemon on the session's bus) with auto-login on,
          against the bare window program that reads that one secret through libsecret first
  memory, indicator  the memory figure with the status indicator shown to a stand-in
          StatusNotifierWatcher, against the bare window showing one libayatana-appindicator3
          indicator with a four-item menu; each side's indicator must have registered
  connect time from the connect button's press to the success box mapped, against its
          real-tool floor: the core's 0.2 s life check plus the nine process spawns connect
          makes (one pkill and eight gsettings) with the real tools against the session's
          settings. The button is found through the accessibility tree, as the end-to-end
          tests find it, and pressed with real pointer input by the map timer.
  session end  time from SIGTERM to the end of a connected program, which first switches the
          proxy off and stops the core, against its floor: one real settings step (gsettings
          as the session's user) plus the core's stop (SIGTERM to a running core, the pkill
          the stop runs, and the core's end)
and last the peak rise of private memory while a 100 MB update downloads (update_memory.py).
Start, recovery and memory are measured as on a desktop with neither a Secret Service nor a
StatusNotifierWatcher on the session's bus (checked at each pair); the rows named after one
put it there themselves (bench/services.py).
Each row is printed as soon as it is measured; a row that fails says why and the others still
run. A ratio over its goal is marked, not failed. The exit status is 0 when every row was
measured. All of it runs under Xvfb with openbox, like the end-to-end tests, on 127.0.0.1 only.
Usage: python3 bench/run.py   (VERAROVUV_BUILD_DIR picks the build, default build-test)
"""

import contextlib
import functools
import os
import signal
import socket
import subprocess
import sys
import time
import traceback

from bench_env import BUILD, SOURCE  # noqa: E402  (sets up the paths first)

import harness  # noqa: E402
import ui_support as u  # noqa: E402
import services  # noqa: E402
import stats  # noqa: E402
import update_memory  # noqa: E402

TIMER = os.path.join(BUILD, "bench", "map_timer", "bench_map_timer")
BARE = os.path.join(BUILD, "bench", "bare_window", "bench_bare_window")
KEYRING_BARE = os.path.join(BUILD, "bench", "bare_window", "bench_keyring_window")
INDICATOR_BARE = os.path.join(BUILD, "bench", "bare_window", "bench_indicator_window")
BARE_TITLE = "bench bare window"
# Goals for the ratios. Recovery's is 1.00 (the check should cost nothing measurable) with a
# 3 % allowance for the noise of two medians of start times on a shared machine.
# Connect's goal is against the real-tool floor; the trivial floor (every tool /bin/true) only
# shows what the tools themselves cost.
TARGETS = {"start": 1.10, "recovery": 1.03, "memory": 1.15, "start, keyring": 1.10,
           "memory, indicator": 1.15, "connect, real-tool floor": 1.05, "session end": 1.10}
LIFE_CHECK_S = 0.2
NAME_WIDTH = 24
# A row stops sampling once its interval is at most this far from the median on each side,
# with at least MIN_PAIRS pairs.
HALF_WIDTH = 0.03
MIN_PAIRS = 10


def timer(s, args, path_dirs=None):
    """Runs the map timer as the session's user; the seconds it printed."""
    p = s.start(program=TIMER, argv0=TIMER, args=args, path_dirs=path_dirs)
    status = p.wait(60)
    if status != 0:
        p.kill()
        raise RuntimeError(f"timer {args[:3]} failed ({status}): {p.stderr_text().strip()}")
    return float(p.stdout_text().split()[0])


def pss_anon_kib(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss_Anon:"):
                return int(line.split()[1])
    raise RuntimeError("no Pss_Anon in smaps_rollup (kernel too old?)")


def idle_memory(s, start, title, shown=None):
    """Pss_Anon once idle; shown(pid), when given, must come true first (up to 10 s)."""
    p = start()
    try:
        s.wait_window(title, 20)
        time.sleep(2.0)  # let start-up work and the account lookup's failure settle
        if shown and not harness.wait_until(lambda: shown(p.pid), 10, 0.1):
            raise RuntimeError(f"{os.path.basename(p.popen.args[0])} showed no indicator: "
                               f"{p.stderr_text()[-800:]}")
        return pss_anon_kib(p.pid)
    finally:
        u.end(p)


def real_tool_floor(s):
    """The life check plus the same nine spawns with the real tools (pkill once, gsettings
    eight times, against the session's keyfile), run as the session's user like the program:
    a keyfile written as root would leave the program unable to write it."""
    env = dict(s.base_env(), DBUS_SESSION_BUS_ADDRESS=s.bus_address)
    user = {}
    if os.geteuid() == 0:
        user = dict(user=s.pw.pw_uid, group=s.pw.pw_gid, extra_groups=[])
    t0 = time.perf_counter()
    subprocess.run(["pkill", "-f", "/nonexistent/verarovuv-bench/xray run -c"], env=env, **user)
    for _ in range(8):
        subprocess.run(["gsettings", "set", "org.gnome.system.proxy.http", "port", "1080"],
                       env=env, cwd=s.home, check=True, **user)
    return LIFE_CHECK_S + time.perf_counter() - t0


def program():
    return os.path.join(harness.bin_dir(), "verarovuv")


@contextlib.contextmanager
def start_sampler(keyring=False):
    """Program, then bare window. With keyring: the code in the keyring and auto-login on, so
    the program maps its main window, and the bare window reads the code first. A start that
    found no code maps the login window instead, and its timer fails."""
    title, reference = (u.text("app_title"), KEYRING_BARE) if keyring else \
        (u.text("login_title"), BARE)
    with harness.Session() as s, \
            services.keyring(s, "bench-code-5e1") if keyring else contextlib.nullcontext():
        def sample():
            u.reset(s)
            if keyring:
                s.write_state("auto_login.txt", "1")
            else:
                services.require_none(s)
            a = timer(s, ["launch", title, program()])
            b = timer(s, ["launch", BARE_TITLE, reference, BARE_TITLE])
            return a, b
        yield sample


@contextlib.contextmanager
def recovery_sampler():
    """The same start with and without gsettings to run. Nothing else the start runs before
    its first window is looked up on the path."""
    login = u.text("login_title")
    no_tools = ["/nonexistent/verarovuv-bench"]
    with harness.Session() as s:
        def sample():
            u.reset(s)
            services.require_none(s)
            a = timer(s, ["launch", login, program()])
            b = timer(s, ["launch", login, program()], path_dirs=no_tools)
            return a, b
        yield sample


@contextlib.contextmanager
def memory_sampler(indicator=False):
    """The main window open (auto-login, no account server reachable) against the bare
    window. With indicator: a watcher on the bus, and the bare window shows one indicator of
    its own; each side must have registered its indicator."""
    reference = INDICATOR_BARE if indicator else BARE
    with harness.Session() as s, \
            services.watcher(s) if indicator else contextlib.nullcontext() as registered:
        def sample():
            u.reset(s)
            if not indicator:
                services.require_none(s)
            u.logged_in(s)
            a = idle_memory(s, lambda: s.start(), u.main_title(), shown=registered)
            b = idle_memory(s, lambda: s.start(program=reference, argv0=reference,
                                               args=[BARE_TITLE]),
                            u.title_regex(BARE_TITLE), shown=registered)
            return a, b
        yield sample


def screen_middle(node):
    x, y, w, h = node["extents"] or (0, 0, 0, 0)
    if w <= 0 or h <= 0:
        raise RuntimeError(f"{node['role']} {node['name']!r} has no place on the screen")
    return x + w // 2, y + h // 2


@contextlib.contextmanager
def connect_sampler():
    """In one program run: connect (timed), the real-tool floor, acknowledge, disconnect,
    acknowledge. The program joins the accessibility bus, so that the button is found by
    role and name."""
    with harness.Session(accessible=True) as s, u.FakeAccountServer():
        u.reset(s)
        u.logged_in(s)
        p = s.start()
        try:
            main = s.wait_window(u.main_title(), 20)
            if not s.wait_file(os.path.join(s.state_dir, "config.json"), 20):
                raise RuntimeError("no configuration was written")

            def sample():
                s.activate(main)
                found = s.find_controls(*u.MAIN_CONNECT, timeout=15)
                if len(found) != 1:
                    raise RuntimeError(f"{len(found)} showing connect buttons: {found}")
                x, y = screen_middle(found[0])
                try:
                    t = timer(s, ["click", str(x), str(y), "Information"])
                except RuntimeError as e:
                    raise RuntimeError(f"{e}; windows: {[n for n in s.window_names() if n]}; "
                                       f"program said: {p.stderr_text()[-800:]}") from None
                r = real_tool_floor(s)
                u.acknowledge(s, "Information")
                s.press(main, *u.MAIN_DISCONNECT)
                u.acknowledge(s, "Information")
                return t, r
            yield sample
        finally:
            u.end(p)
            u.kill_cores(s)


def connected_program(s):
    """A program started logged in, connected through its button; its Program."""
    u.reset(s)
    u.logged_in(s)
    p = s.start()
    main = s.wait_window(u.main_title(), 20)
    if not s.wait_file(os.path.join(s.state_dir, "config.json"), 20):
        raise RuntimeError("no configuration was written")
    s.press(main, *u.MAIN_CONNECT)
    u.acknowledge(s, "Information")
    if s.gsettings_get("org.gnome.system.proxy", "mode") != "'manual'" or u.cores(s) != 1:
        raise RuntimeError("the connect did not switch the proxy on with one core")
    return p


def ended_after_sigterm(p):
    """Seconds from SIGTERM to the process's end, taken by a blocking wait (it is our child)."""
    t0 = time.perf_counter()
    os.kill(p.pid, signal.SIGTERM)
    _, status = os.waitpid(p.pid, 0)
    elapsed = time.perf_counter() - t0
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError(f"the program ended with {status}: {p.stderr_text()[-800:]}")
    return elapsed


def session_end_floor(s):
    """One settings step and the core's stop, each as the program does them, as the user."""
    env = dict(s.base_env(), DBUS_SESSION_BUS_ADDRESS=s.bus_address)
    user = {}
    if os.geteuid() == 0:
        user = dict(user=s.pw.pw_uid, group=s.pw.pw_gid, extra_groups=[])
    core = os.path.join(s.state_dir, "xray")
    config = os.path.join(s.state_dir, "config.json")
    proc = subprocess.Popen([core, "run", "-c", config], env=env, cwd=s.state_dir,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **user)
    try:
        if not harness.wait_until(lambda: listening(1080), 10):
            raise RuntimeError("the core did not listen")
        t0 = time.perf_counter()
        subprocess.run(["gsettings", "set", "org.gnome.system.proxy", "mode", "none"], env=env,
                       cwd=s.home, check=True, **user)
        proc.send_signal(signal.SIGTERM)
        subprocess.run(["pkill", "-f", u.core_pattern(s)], env=env, **user)
        proc.wait(10)
        return time.perf_counter() - t0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(5)


def listening(port):
    with socket.socket() as c:
        c.settimeout(0.2)
        return c.connect_ex(("127.0.0.1", port)) == 0


@contextlib.contextmanager
def session_end_sampler():
    """SIGTERM to a connected program, then the floor."""
    with harness.Session(accessible=True) as s, u.FakeAccountServer():
        def sample():
            p = connected_program(s)
            try:
                a = ended_after_sigterm(p)
            finally:
                u.end(p)
            if s.gsettings_get("org.gnome.system.proxy", "mode") != "'none'" or u.cores(s):
                raise RuntimeError("the proxy or the core outlived the program")
            return a, session_end_floor(s)
        yield sample


def measure_update():
    worst, hwm = update_memory.measure(UPDATE_RUNS, log=say)
    return worst, hwm


def say(text):
    print(text, flush=True)


def shown(value, unit):
    return f"{value * 1000:.1f} ms" if unit == "s" else f"{value:.0f} KiB"


def sample_row(make_sampler, budget_s, max_pairs):
    """Pairs from the sampler, after one warm-up pair, until the interval is narrow enough or
    a bound is reached; (summary, what ended the sampling)."""
    pairs = []
    end = time.monotonic() + budget_s
    with make_sampler() as sample:
        sample()  # the warm-up: caches, the first start of each side
        while True:
            pairs.append(sample())
            if stats.narrow_enough(pairs, HALF_WIDTH, MIN_PAIRS):
                ended = "interval reached"
                break
            if len(pairs) >= max_pairs:
                ended = f"bound of {max_pairs} pairs"
                break
            if time.monotonic() >= end:
                ended = f"bound of {budget_s} s"
                break
    return stats.summary(pairs), ended


HEADER = (f"{'figure':{NAME_WIDTH}} {'program':>10} {'reference':>10} {'ratio':>6} "
          f"{'95% interval':>13} {'pairs':>5} {'goal':>5}  verdict")


def print_row(name, unit, s, ended):
    goal = TARGETS[name]
    interval = f"{s['low']:.2f}-{s['high']:.2f}"
    say(f"{name:{NAME_WIDTH}} {shown(s['program'], unit):>10} {shown(s['reference'], unit):>10} "
        f"{s['ratio']:6.2f} {interval:>13} {s['pairs']:>5} {goal:5.2f}  "
        f"{stats.verdict(s['low'], s['high'], goal)} ({ended})")


def print_update(worst, hwm):
    mark = "within goal" if worst < update_memory.TARGET_KIB else "over goal"
    say(f"{'update download memory':{NAME_WIDTH}} {shown(worst, 'KiB'):>10} "
        f"(goal < {update_memory.TARGET_KIB} KiB: {mark}); peak resident (VmHWM) rise "
        f"{shown(hwm, 'KiB')}")


# (name, sampler, unit, bound in seconds, bound in pairs): about six minutes in all on two
# cores with the update row.
ROWS = [("start", start_sampler, "s", 45, 60),
        ("recovery", recovery_sampler, "s", 45, 60),
        ("memory", memory_sampler, "KiB", 35, 15),
        ("start, keyring", functools.partial(start_sampler, keyring=True), "s", 45, 60),
        ("memory, indicator", functools.partial(memory_sampler, indicator=True), "KiB", 35, 15),
        ("connect, real-tool floor", connect_sampler, "s", 50, 30),
        ("session end", session_end_sampler, "s", 55, 20)]
UPDATE_RUNS = 2


def main():
    for path in (TIMER, BARE, KEYRING_BARE, INDICATOR_BARE, program()):
        if not os.path.exists(path):
            sys.exit(f"missing {path}: build the test preset first (make build-test)")
    say(HEADER)
    failed = []
    for name, sampler, unit, budget_s, max_pairs in ROWS:
        try:
            summary, ended = sample_row(sampler, budget_s, max_pairs)
        except Exception as e:  # noqa: BLE001  (the row says why; the others still run)
            failed.append(name)
            say(f"{name:{NAME_WIDTH}} not measured: {type(e).__name__}: {e}")
            detail = traceback.format_exc().strip().splitlines()
            say("  " + "\n  ".join(detail[-6:]))
            continue
        print_row(name, unit, summary, ended)
    try:
        print_update(*measure_update())
    except Exception as e:  # noqa: BLE001
        failed.append("update download memory")
        say(f"update download memory not measured: {type(e).__name__}: {e}")
    if failed:
        say(f"{len(failed)} of {len(ROWS) + 1} rows not measured: {', '.join(failed)}")
        sys.exit(1)


if __name__ == "__main__":
    main()
