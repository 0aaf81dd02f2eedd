#!/usr/bin/env python3
"""Benchmark of the update download, run by hand (`make bench`), never as a test.

The test build, run as the test user from a scratch copy under Xvfb with openbox, is offered
a 100 MB signed update by a local HTTPS server (127.0.0.1:18443, test CA, the build's test
signing key). Its private anonymous memory (RssAnon) is read while the update box waits for
an answer (idle), then every few milliseconds while the download streams to its file in /tmp.
The figure is the peak rise over idle; the target is less than 1 MB, since the body goes to
the file in small pieces and is never held in memory. The program is stopped when the
download has been put in place, before it would restart.
bench/run.py shows it as the last row of its table.
Usage: python3 bench/update_memory.py [runs]   (VERAROVUV_BUILD_DIR picks the build)
"""

import glob
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from bench_env import BUILD, SOURCE  # noqa: E402  (sets up the paths first)

import harness  # noqa: E402
import ui_support as u  # noqa: E402

SIZE = 100 * 1024 * 1024
TARGET_KIB = 1024
RESOURCES = ("verarovuv", "languages.json", "favicon.ico", "xray", "geoip.dat", "geosite.dat")
DOWNLOAD_BOUND_S = 300


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} for {pid}")


def make_release(work):
    body = os.path.join(work, "update-body")
    with open(body, "wb") as f:
        block = bytes(range(256)) * 4096  # 1 MiB
        for _ in range(SIZE // len(block)):
            f.write(block)
    key = os.path.join(BUILD, "test-update-key", "minisign.key")
    out = os.path.join(work, "release")
    subprocess.run(["sh", os.path.join(SOURCE, "tools", "publish_update.sh"), "1.0.10", key, out,
                    body], check=True, stdout=subprocess.DEVNULL)
    os.remove(body)
    return out


def program_copy(s, work):
    d = tempfile.mkdtemp(prefix="program-", dir=work)
    os.chmod(d, 0o755)
    for name in RESOURCES:
        shutil.copy2(os.path.join(harness.bin_dir(), name), os.path.join(d, name))
    for path in [d] + [os.path.join(d, n) for n in RESOURCES]:
        s._chown(path)
    return os.path.join(d, "verarovuv")


def one_run(s, work):
    """(idle KiB, peak KiB during the download, peak resident rise KiB, samples, seconds)"""
    u.reset(s)
    u.logged_in(s)
    for leftover in glob.glob("/tmp/verarovuv_new*"):
        os.remove(leftover)
    program = program_copy(s, work)
    p = s.start(program=program, argv0=program)
    try:
        box = u.wait_box(s, u.message("update_available"), 30)
        time.sleep(1.0)  # start-up work settles while the offer waits
        idle_samples = []
        for _ in range(5):
            idle_samples.append(status_kib(p.pid, "RssAnon"))
            time.sleep(0.1)
        idle = int(statistics.median(idle_samples))
        # The kernel's peak resident figure, reset here; it also counts pages of files such as
        # libraries, so it is shown for information beside the sampled anonymous peak.
        with open(f"/proc/{p.pid}/clear_refs", "w") as f:
            f.write("5")
        rss_idle = status_kib(p.pid, "VmRSS")
        s.key(box, "alt+y")
        peak, samples = idle, 0
        t0 = time.monotonic()
        started = False
        next_window_look = t0
        while time.monotonic() - t0 < DOWNLOAD_BOUND_S:
            peak = max(peak, status_kib(p.pid, "RssAnon"))
            samples += 1
            present = bool(glob.glob("/tmp/verarovuv_new*"))
            started = started or present
            if started and not present:
                hwm_rise = status_kib(p.pid, "VmHWM") - rss_idle
                break  # put in place; the box and the restart come next
            if time.monotonic() >= next_window_look:  # xdotool is slow; look twice a second
                next_window_look += 0.5
                if s.find_windows("^Update Error$"):
                    raise RuntimeError("the update failed")
            time.sleep(0.002)
        else:
            raise RuntimeError("the download did not end in time")
        return idle, peak, hwm_rise, samples, time.monotonic() - t0
    finally:
        u.end(p)
        shutil.rmtree(os.path.dirname(program), ignore_errors=True)


def measure(runs, log=print):
    """(worst RssAnon rise KiB, worst VmHWM rise KiB) over the runs; each run is logged."""
    if not os.path.exists(os.path.join(harness.bin_dir(), "verarovuv")):
        raise RuntimeError("missing the test build: make build-test first")
    work = tempfile.mkdtemp(prefix="verarovuv-bench-update-")
    os.chmod(work, 0o755)
    try:
        release = make_release(work)
        routes = {
            "/cn/linux/version.json": {"json": {"version": "1.0.10"}},
            "/cn/linux/verarovuv_linux": {"body_file": os.path.join(release, "verarovuv_linux")},
            "/cn/linux/verarovuv_linux.minisig":
                {"body_file": os.path.join(release, "verarovuv_linux.minisig")},
        }
        rises, hwm_rises = [], []
        # The update box is found through the accessibility tree: the program joins its bus.
        with harness.Session(accessible=True) as s, \
                u.FakeService(u.ACCOUNT_PORT, routes, tls=True):
            for i in range(runs):
                idle, peak, hwm_rise, samples, seconds = one_run(s, work)
                rises.append(peak - idle)
                hwm_rises.append(hwm_rise)
                log(f"  update run {i + 1}: RssAnon idle {idle} KiB, peak {peak} KiB, rise "
                    f"{peak - idle} KiB; VmHWM rise {hwm_rise} KiB; {samples} samples over "
                    f"{seconds:.1f} s ({SIZE / seconds / 1e6:.0f} MB/s)")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return max(rises), max(hwm_rises)


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    worst, hwm = measure(runs)
    mark = "" if worst < TARGET_KIB else "  over target"
    print(f"{'figure':26} {'rise':>12} {'target':>12}")
    target = f"< {TARGET_KIB} KiB"
    print(f"{'update download memory':26} {worst:>8} KiB {target:>12}{mark}")
    print(f"{'  peak resident (VmHWM)':26} {hwm:>8} KiB {'(info)':>12}")


if __name__ == "__main__":
    main()
