"""The road of a typical session with the real program: login with a typed code, the
account lookup showing the region and writing the configuration, connect through the
stand-in core with the desktop proxy switched on, the watchdog probing through the core and,
once the probe stops answering 204 while the plain network works, refreshing the account
data (new region, new configuration, core restarted), then disconnect and close."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import harness
import ui_support as u

PROBE_PORT = 18080   # the test build's probe address (plain HTTP, through the core)
DIRECT_PORT = 18444  # the test build's direct probe address (HTTPS, verified)
CODE = "road-code-4711"
SECOND_LINK = u.SHARE_LINK.replace("0f3c2a6e-1b2d-4c5e-8f90-a1b2c3d4e5f6",
                                   "77777777-2222-4333-8444-555555555555")
# A watchdog cycle is 15 s; these bound the waits for one or two cycles and a refresh.
ONE_CYCLE_BOUND = 60
REFRESH_BOUND = 120


class Service:
    """tests/support/fake_service.py on one port, its routes changeable while it runs."""

    def __init__(self, port, routes, tls=False):
        self.dir = tempfile.mkdtemp(prefix="verarovuv-road-")
        self.routes_path = os.path.join(self.dir, "routes.json")
        self.log = os.path.join(self.dir, "requests.log")
        self.set_routes(routes)
        ready = os.path.join(self.dir, "ready")
        argv = [sys.executable,
                os.path.join(harness.source_dir(), "tests", "support", "fake_service.py"),
                "--port", str(port), "--routes", self.routes_path, "--log", self.log,
                "--ready-file", ready]
        if tls:
            ca = harness.test_ca_dir()
            argv += ["--cert", os.path.join(ca, "server.pem"),
                     "--key", os.path.join(ca, "server.key")]
        self.proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
        if not harness.wait_until(lambda: os.path.exists(ready) or self.proc.poll() is not None,
                                  15) or self.proc.poll() is not None:
            self.close()
            raise RuntimeError(f"fake_service.py on port {port} did not start")

    def set_routes(self, routes):
        tmp = self.routes_path + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(routes, f)
        os.replace(tmp, self.routes_path)

    def requests(self, path=None):
        try:
            with open(self.log, encoding="utf-8") as f:
                entries = [json.loads(line) for line in f if line.strip()]
        except OSError:
            return []
        return [e for e in entries if path is None or e["path"] == path]

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        shutil.rmtree(self.dir, ignore_errors=True)


def core_pids(session):
    r = subprocess.run(["pgrep", "-f", u.core_pattern(session)], capture_output=True, text=True)
    return sorted(int(x) for x in r.stdout.split())


def region_label(session, program):
    """The main window's labels that show a region, read through the accessibility bus."""
    prefix = u.text("current_region") + ": "
    for _ in range(20):
        labels = [l for l in harness.accessible_labels(session, pid=program.pid)
                  if l.startswith(prefix)]
        if labels:
            return labels
        harness.time.sleep(0.25)
    return []


class WholeRoad(unittest.TestCase):
    def setUp(self):
        for name in ("no_proxy", "NO_PROXY", "http_proxy", "https_proxy", "all_proxy"):
            os.environ.pop(name, None)
        self.account = u.FakeAccountServer({"zone": "ap-northeast-1", "v2rayurl": u.SHARE_LINK})
        self.account.__enter__()
        self.addCleanup(self.account.__exit__, None, None, None)
        self.probe = Service(PROBE_PORT, {"/generate_204": {"status": 204}})
        self.addCleanup(self.probe.close)
        self.direct = Service(DIRECT_PORT, {"/": {"status": 200, "body": "reachable"}}, tls=True)
        self.addCleanup(self.direct.close)
        self.s = harness.Session().__enter__()
        self.addCleanup(self.s.__exit__, None, None, None)
        self.addCleanup(u.kill_cores, self.s)

    def test_login_connect_watchdog_refresh_disconnect_close(self):
        s = self.s
        p = s.start(unset=["NO_AT_BRIDGE"])
        self.addCleanup(u.end, p)

        # The user types the access code once and signs in.
        login = s.wait_window(u.login_title())
        s.click(login, *u.LOGIN_ENTRY)
        s.type_text(login, CODE)
        s.click(login, *u.LOGIN_BUTTON)
        s.wait_no_window(u.login_title())
        main = s.wait_window(u.main_title())
        self.assertEqual(s.read_state("uuid.txt"), CODE)
        self.assertEqual(os.stat(os.path.join(s.state_dir, "uuid.txt")).st_mode & 0o777, 0o600)

        # The account lookup posts exactly the code, shows the region, writes the configuration.
        config = os.path.join(s.state_dir, "config.json")
        self.assertTrue(s.wait_file(config, 15), "no configuration was written")
        posted = self.account.requests()
        self.assertEqual(len(posted), 1)
        self.assertEqual(posted[0]["method"], "POST")
        self.assertEqual(json.loads(posted[0]["body"]), {"code": CODE})
        self.assertTrue(posted[0]["headers"].get("Content-Type", "").startswith("application/json"))
        self.assertEqual(os.stat(config).st_mode & 0o777, 0o600)
        self.assertIn("0f3c2a6e-1b2d-4c5e-8f90-a1b2c3d4e5f6", s.read_state("config.json"))
        self.assertEqual(region_label(s, p),
                         [u.text("current_region") + ": " + u.message("region_jj")])

        # Connect: the core serves the local listeners and the desktop points at them.
        s.click(main, *u.MAIN_CONNECT)
        u.acknowledge(s, "Information")
        self.assertEqual(len(core_pids(s)), 1)
        self.assertEqual(u.proxy_settings(s), u.SWITCHED_ON)
        first_core = core_pids(s)

        # The watchdog probes through the core's HTTP listener and, while it gets 204,
        # does nothing else.
        self.assertTrue(harness.wait_until(lambda: self.probe.requests("/generate_204"),
                                           ONE_CYCLE_BOUND), "the watchdog never probed")
        self.assertNotIn("Watchdog: Refreshing config...", p.stdout_text())
        self.assertEqual(len(self.account.requests()), 1)

        # The proxied probe stops answering 204 while the direct probe still answers: after
        # two failed cycles the watchdog refreshes the account data, which shows the new
        # region, rewrites the configuration and restarts the core because we are connected.
        self.account.set_answer({"zone": "eu-west-3", "v2rayurl": SECOND_LINK})
        self.probe.set_routes({"/generate_204": {"status": 200, "body": "captive portal"}})
        refreshed = harness.wait_until(lambda: len(self.account.requests()) >= 2, REFRESH_BOUND)
        self.assertTrue(refreshed, "the watchdog did not refresh; program said: "
                        + p.stdout_text() + p.stderr_text())
        self.assertTrue(harness.wait_until(
            lambda: "77777777-2222-4333-8444-555555555555" in s.read_state("config.json"), 15))
        self.assertIn("Watchdog: Refreshing config...\n", p.stdout_text())
        self.assertEqual(p.stdout_text().count("Watchdog: Refreshing config..."), 1)
        self.assertGreaterEqual(len(self.direct.requests("/")), 1)
        self.assertEqual(json.loads(self.account.requests()[1]["body"]), {"code": CODE})
        self.assertTrue(harness.wait_until(
            lambda: core_pids(s) and core_pids(s) != first_core, 15), "the core was not restarted")
        self.assertEqual(len(core_pids(s)), 1)
        self.assertEqual(region_label(s, p),
                         [u.text("current_region") + ": " + u.message("region_fr")])
        self.assertEqual(u.proxy_settings(s), u.SWITCHED_ON)

        # Disconnect: the desktop proxy goes off (hosts and ports stay), the core stops.
        self.probe.set_routes({"/generate_204": {"status": 204}})
        s.click(main, *u.MAIN_DISCONNECT)
        u.acknowledge(s, "Information")
        self.assertEqual(s.gsettings_get("org.gnome.system.proxy", "mode"), "'none'")
        self.assertEqual(s.gsettings_get("org.gnome.system.proxy.http", "port"), "1080")
        self.assertTrue(harness.wait_until(lambda: not core_pids(s), 10))

        # Closing the window ends the program with status 0, whatever the workers are doing.
        u.close_window(s, main)
        self.assertEqual(p.wait(15), 0)
        self.assertNotIn("Proxy Error", p.stdout_text())
        self.assertNotIn("Config Error", p.stdout_text())
        self.assertNotIn(CODE, p.stdout_text() + p.stderr_text())


if __name__ == "__main__":
    unittest.main()
