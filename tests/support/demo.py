#!/usr/bin/env python3
"""Runs the test build of the program on this desktop against local stand-ins for the
service: the account server on https://127.0.0.1:18443 (answering any access code with a
region and a share link, and the version document with this build's own version), the
probe on http://127.0.0.1:18080/generate_204 and the direct probe on https://127.0.0.1:18444/.

The program gets a throwaway home directory and a throwaway settings store (keyfile
backend), so neither the real state directory nor the desktop's real proxy settings are
touched. Everything is stopped and removed when the program ends, on Ctrl+C, and when the
demo is ended by SIGTERM or SIGHUP (`timeout`, a closed terminal).

    make demo            (or: python3 tests/support/demo.py [--build-dir build-test])
"""

import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))
import ui_support  # noqa: E402  (the tests' fake services, from the tests' own folder)

PORTS = {"account": ui_support.ACCOUNT_PORT, "probe": 18080, "direct": 18444}
ENDING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class Ended(Exception):
    """The demo was asked to end by a signal."""


def on_signal(signum, _frame):
    # Further signals are ignored from here on, so that the clean-up they would cut short
    # runs to its end (each of its waits is bounded).
    for s in ENDING_SIGNALS:
        signal.signal(s, signal.SIG_IGN)
    raise Ended(signal.Signals(signum).name)


def say(line):
    # After SIGHUP the terminal may be gone; the clean-up goes on without it.
    try:
        print(line, flush=True)
    except OSError:
        pass


def build_version(build):
    """The version compiled into the build: its generated settings header."""
    path = os.path.join(build, "generated", "base", "build_settings.h")
    try:
        with open(path, encoding="utf-8") as f:
            m = re.search(r'CURRENT_VERSION\[\]\s*=\s*"([^"]+)"', f.read())
    except OSError:
        m = None
    if not m:
        sys.exit(f"demo: no CURRENT_VERSION in {path}; build the test configuration first "
                 "(make build-test)")
    return m.group(1)


def port_in_use(port):
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) == 0


def start_service(services, name, port, routes, tls=False):
    service = ui_support.FakeService(port, routes, tls=tls)
    services.append(service)  # stopped in main's clean-up even when the start fails
    service.__enter__()
    say(f"demo: {name} stand-in on 127.0.0.1:{port} (routes: {service.routes_path})")


def run_program(program, env, cwd):
    prog = subprocess.Popen([program], env=env, cwd=cwd)
    try:
        return prog.wait()
    except (KeyboardInterrupt, Ended):
        prog.send_signal(signal.SIGTERM)
        try:
            return prog.wait(10)
        except subprocess.TimeoutExpired:
            prog.kill()
            return prog.wait()
    finally:
        if prog.poll() is None:  # a signal came before wait() was reached
            prog.kill()
            prog.wait()


def main():
    parser = argparse.ArgumentParser(description="Run the test build against local stand-ins.")
    parser.add_argument("--build-dir", default=os.path.join(SOURCE_DIR, "build-test"))
    parser.add_argument("--keep", action="store_true", help="keep the throwaway home afterwards")
    options = parser.parse_args()

    build = os.path.abspath(options.build_dir)
    program = os.path.join(build, "bin", "verarovuv")
    if not os.access(program, os.X_OK):
        sys.exit(f"demo: {program} is missing; build the test configuration first "
                 "(make build-test)")
    version = build_version(build)
    if not os.environ.get("DISPLAY") and not os.environ.get("WAYLAND_DISPLAY"):
        sys.exit("demo: no graphical display; run this from a desktop session")
    if os.geteuid() == 0:
        # A root start relaunches as the desktop user in a fresh login, which would drop the
        # throwaway home and settings store and use that user's real ones.
        sys.exit("demo: started as root; run the demo as your desktop user instead")
    busy = [f"{name} ({port})" for name, port in PORTS.items() if port_in_use(port)]
    if busy:
        sys.exit("demo: ports already in use: " + ", ".join(busy))

    # The test build trusts exactly this CA for its service addresses.
    ca_dir = os.path.join(build, "test-ca")
    subprocess.run(["sh", os.path.join(SOURCE_DIR, "tests", "support", "make_test_ca.sh"), ca_dir],
                   check=True)
    program_env = dict(os.environ)
    os.environ["VERAROVUV_TEST_CA_DIR"] = ca_dir  # where the fake services find their keys

    for s in ENDING_SIGNALS:
        signal.signal(s, on_signal)
    work = tempfile.mkdtemp(prefix="verarovuv-demo-")
    home = os.path.join(work, "home")
    services = []
    status = 1
    try:
        xdg = os.path.join(work, "xdg-config")
        os.makedirs(home)
        os.makedirs(xdg)
        start_service(services, "account", PORTS["account"], {
            "/getuserinfo": {"status": 200, "methods": ["POST"],
                             "json": {"zone": "ap-northeast-1", "v2rayurl": ui_support.SHARE_LINK}},
            "/cn/linux/version.json": {"status": 200, "json": {"version": version}},
        }, tls=True)
        start_service(services, "probe", PORTS["probe"], {"/generate_204": {"status": 204}})
        start_service(services, "direct probe", PORTS["direct"],
                      {"/": {"status": 200, "body": "reachable"}}, tls=True)

        env = dict(program_env, HOME=home, XDG_CONFIG_HOME=xdg, GSETTINGS_BACKEND="keyfile")
        say(f"demo: version {version}; home {home}; any access code of 6 or more characters "
            "signs in")
        say(f"demo: desktop proxy settings go to {xdg}/glib-2.0/settings/keyfile")
        status = run_program(program, env, home)
        say(f"demo: the program ended with status {status}")
    except (KeyboardInterrupt, Ended) as e:
        say(f"demo: ended by {e or 'SIGINT'}")
    finally:
        for s in ENDING_SIGNALS:
            signal.signal(s, signal.SIG_IGN)
        for service in services:
            service.close()
        # The stand-in core is started by the program from the throwaway state directory.
        subprocess.run(["pkill", "-TERM", "-f", os.path.join(home, ".config", "verarovuv", "xray")
                        + " run -c"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if options.keep:
            say(f"demo: kept {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    return 128 - status if status < 0 else status  # a signal's end as a shell reports it


if __name__ == "__main__":
    sys.exit(main())
