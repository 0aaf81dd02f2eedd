#!/usr/bin/env python3
"""Runs the test build of the program on this desktop against local stand-ins for the
service: the account server on https://127.0.0.1:18443 (answering any access code with a
region and a share link, and the version document with this build's own version), the
probe on http://127.0.0.1:18080/generate_204 and the direct probe on https://127.0.0.1:18444/.

The program gets a throwaway home directory and a throwaway settings store (keyfile
backend), so neither the real state directory nor the desktop's real proxy settings are
touched. Everything is stopped and removed when the program ends (or on Ctrl+C).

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
import time
import json

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SHARE_LINK = ("vless://0f3c2a6e-1b2d-4c5e-8f90-a1b2c3d4e5f6@jp1.vpn.test:443?encryption=none"
              "&security=reality&sni=jp1.vpn.test&fp=chrome"
              "&pbk=dGVzdC1zZXJ2ZXItcHVibGljLWtleS0zMi1ieXRlcw&sid=ab12&type=tcp#jp1")
PORTS = {"account": 18443, "probe": 18080, "direct": 18444}
START_BOUND_S = 15


def current_version():
    with open(os.path.join(SOURCE_DIR, "base", "constants.h"), encoding="utf-8") as f:
        m = re.search(r'CURRENT_VERSION\[\]\s*=\s*"([^"]+)"', f.read())
    return m.group(1) if m else "0.0.0"


def port_in_use(port):
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) == 0


def start_service(work, name, port, routes, ca_dir=None):
    d = os.path.join(work, name)
    os.makedirs(d)
    routes_path = os.path.join(d, "routes.json")
    with open(routes_path, "w", encoding="utf-8") as f:
        json.dump(routes, f, indent=2)
    ready = os.path.join(d, "ready")
    argv = [sys.executable, os.path.join(SOURCE_DIR, "tests", "support", "fake_service.py"),
            "--port", str(port), "--routes", routes_path, "--log", os.path.join(d, "requests.log"),
            "--ready-file", ready]
    if ca_dir:
        argv += ["--cert", os.path.join(ca_dir, "server.pem"),
                 "--key", os.path.join(ca_dir, "server.key")]
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, start_new_session=True)
    end = time.monotonic() + START_BOUND_S
    while not os.path.exists(ready) and proc.poll() is None and time.monotonic() < end:
        time.sleep(0.05)
    if not os.path.exists(ready):
        stop(proc)
        raise RuntimeError(f"the {name} stand-in on port {port} did not start")
    print(f"demo: {name} stand-in on 127.0.0.1:{port} (routes: {routes_path})")
    return proc


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(5)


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

    work = tempfile.mkdtemp(prefix="verarovuv-demo-")
    home = os.path.join(work, "home")
    xdg = os.path.join(work, "xdg-config")
    os.makedirs(home)
    os.makedirs(xdg)
    services = []
    status = 1
    try:
        services.append(start_service(work, "account", PORTS["account"], {
            "/getuserinfo": {"status": 200, "methods": ["POST"],
                             "json": {"zone": "ap-northeast-1", "v2rayurl": SHARE_LINK}},
            "/cn/linux/version.json": {"status": 200, "json": {"version": current_version()}},
        }, ca_dir))
        services.append(start_service(work, "probe", PORTS["probe"],
                                      {"/generate_204": {"status": 204}}))
        services.append(start_service(work, "direct probe", PORTS["direct"],
                                      {"/": {"status": 200, "body": "reachable"}}, ca_dir))

        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=xdg, GSETTINGS_BACKEND="keyfile")
        print(f"demo: home {home}; any access code of 6 or more characters signs in")
        print(f"demo: desktop proxy settings go to {xdg}/glib-2.0/settings/keyfile")
        prog = subprocess.Popen([program], env=env, cwd=home)
        try:
            status = prog.wait()
        except KeyboardInterrupt:
            prog.send_signal(signal.SIGTERM)
            try:
                status = prog.wait(10)
            except subprocess.TimeoutExpired:
                prog.kill()
                status = prog.wait()
        print(f"demo: the program ended with status {status}")
    finally:
        for proc in services:
            stop(proc)
        # The stand-in core is started by the program from the throwaway state directory.
        subprocess.run(["pkill", "-TERM", "-f", os.path.join(home, ".config", "verarovuv", "xray")
                        + " run -c"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if options.keep:
            print(f"demo: kept {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
