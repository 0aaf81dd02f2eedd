"""The road of a typical session with the real program, under a Chinese LANG: login with a
typed code, the account lookup showing the region and writing the configuration, connect
through the stand-in core with the desktop proxy switched on, traffic through both local
listeners, then the core killed: the watchdog notices that the proxied probe fails while the
plain network works and refreshes the account data (new region, new configuration, core
restarted), so traffic flows again without any click; then disconnect and close."""

import json
import os
import signal
import socket
import subprocess
import unittest
import urllib.request

import harness
import ui_support as u

PROBE_PORT = 18080   # the test build's probe address (plain HTTP, through the core)
DIRECT_PORT = 18444  # the test build's direct probe address (HTTPS, verified)
CODE = "road-code-4711"
SECOND_LINK = u.SHARE_LINK.replace("0f3c2a6e-1b2d-4c5e-8f90-a1b2c3d4e5f6",
                                   "77777777-2222-4333-8444-555555555555")
# These bound the waits for one or two watchdog cycles (harness.watchdog_cycle() each) and a
# refresh, with room for a loaded machine.
ONE_CYCLE_BOUND = 60
REFRESH_BOUND = 120


ZH = "zh"
CONTROLS = u.controls(ZH)
LISTEN_HTTP = 1080
LISTEN_SOCKS = 10809
ORIGIN_BODY = "hello through the core"


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def get_through_http_proxy(port, path):
    opener = urllib.request.build_opener(
        urllib.request.ProxyHandler({"http": f"http://127.0.0.1:{LISTEN_HTTP}"}))
    with opener.open(f"http://127.0.0.1:{port}{path}", timeout=10) as answer:
        return answer.read().decode()


def get_through_socks(port, path):
    """A plain GET tunnelled through the SOCKS5 listener (no authentication, IPv4 CONNECT)."""
    with socket.create_connection(("127.0.0.1", LISTEN_SOCKS), timeout=10) as sock:
        sock.sendall(b"\x05\x01\x00")
        if sock.recv(2) != b"\x05\x00":
            raise OSError("SOCKS greeting refused")
        sock.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + port.to_bytes(2, "big"))
        reply = b""
        while len(reply) < 10:
            chunk = sock.recv(10 - len(reply))
            if not chunk:
                raise OSError("SOCKS connection closed")
            reply += chunk
        if reply[1] != 0:
            raise OSError(f"SOCKS CONNECT failed with code {reply[1]}")
        sock.sendall(f"GET {path} HTTP/1.0\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
        data = b""
        while len(data) < 65536:
            chunk = sock.recv(4096)
            if not chunk:
                break
            data += chunk
    return data.decode(errors="replace").split("\r\n\r\n", 1)[-1]


def traffic_flows(origin_port):
    """Whether a request through each listener reaches the origin server."""
    try:
        return (get_through_http_proxy(origin_port, "/via-http") == ORIGIN_BODY
                and get_through_socks(origin_port, "/via-socks") == ORIGIN_BODY)
    except OSError:
        return False


def core_pids(session):
    r = subprocess.run(["pgrep", "-f", u.core_pattern(session)], capture_output=True, text=True)
    return sorted(int(x) for x in r.stdout.split())


def region_label(session, program):
    """The main window's labels that show a region, read through the accessibility bus (the
    bridge may need a moment after the window maps)."""
    prefix = u.text("current_region", ZH) + ": "

    def labels():
        return [l for l in harness.accessible_labels(session, pid=program.pid)
                if l.startswith(prefix)]
    return harness.wait_until(labels, 5, 0.1)


class WholeRoad(unittest.TestCase):
    def setUp(self):
        for name in ("no_proxy", "NO_PROXY", "http_proxy", "https_proxy", "all_proxy"):
            os.environ.pop(name, None)
        self.account = u.FakeAccountServer({"zone": "ap-northeast-1", "v2rayurl": u.SHARE_LINK})
        self.account.__enter__()
        self.addCleanup(self.account.__exit__, None, None, None)
        self.probe = u.FakeService(PROBE_PORT, {"/generate_204": {"status": 204}}).__enter__()
        self.addCleanup(self.probe.close)
        self.direct = u.FakeService(DIRECT_PORT, {"/": {"status": 200, "body": "reachable"}},
                                    tls=True).__enter__()
        self.addCleanup(self.direct.close)
        self.origin_port = free_port()
        self.origin = u.FakeService(self.origin_port, {
            "/via-http": {"status": 200, "body": ORIGIN_BODY},
            "/via-socks": {"status": 200, "body": ORIGIN_BODY}}).__enter__()
        self.addCleanup(self.origin.close)
        self.s = harness.Session(lang="zh_CN.UTF-8", accessible=True).__enter__()
        self.addCleanup(self.s.__exit__, None, None, None)
        self.addCleanup(u.kill_cores, self.s)

    def test_login_connect_traffic_core_killed_watchdog_repairs_disconnect_close(self):
        s = self.s
        p = s.start()
        self.addCleanup(u.end, p)

        # The user types the access code once and signs in.
        login = s.wait_window(u.login_title(ZH))
        s.press(login, *CONTROLS["login_entry"])
        s.type_text(login, CODE)
        s.press(login, *CONTROLS["login_button"])
        s.wait_no_window(u.login_title(ZH))
        main = s.wait_window(u.main_title(ZH))
        self.assertEqual(s.read_state("uuid.txt"), CODE)
        self.assertEqual(os.stat(os.path.join(s.state_dir, "uuid.txt")).st_mode & 0o777, 0o600)

        # The account lookup posts exactly the code, shows the region in Chinese, writes the
        # configuration.
        config = os.path.join(s.state_dir, "config.json")
        self.assertTrue(s.wait_file(config, 15), "no configuration was written")
        posted = self.account.requests()
        self.assertEqual(len(posted), 1)
        self.assertEqual(posted[0]["method"], "POST")
        self.assertEqual(json.loads(posted[0]["body"]), {"code": CODE})
        self.assertTrue(posted[0]["headers"].get("Content-Type", "").startswith("application/json"))
        self.assertEqual(os.stat(config).st_mode & 0o777, 0o600)
        self.assertIn("0f3c2a6e-1b2d-4c5e-8f90-a1b2c3d4e5f6", s.read_state("config.json"))
        self.assertNotEqual(u.message("region_jj", ZH), u.message("region_jj"))
        self.assertEqual(region_label(s, p),
                         [u.text("current_region", ZH) + ": " + u.message("region_jj", ZH)])

        # Connect: the core serves the local listeners, the desktop points at them, and
        # requests through either listener reach a local server.
        s.press(main, *CONTROLS["main_connect"])
        u.acknowledge(s, "Information")
        self.assertEqual(len(core_pids(s)), 1)
        self.assertEqual(u.proxy_settings(s), u.SWITCHED_ON)
        first_core = core_pids(s)
        self.assertTrue(traffic_flows(self.origin_port), "no traffic through the listeners")
        self.assertEqual(len(self.origin.requests("/via-http")), 1)
        self.assertEqual(len(self.origin.requests("/via-socks")), 1)

        # While the probe through the core gets 204, the watchdog does nothing else.
        self.assertTrue(harness.wait_until(lambda: self.probe.requests("/generate_204"),
                                           ONE_CYCLE_BOUND), "the watchdog never probed")
        self.assertNotIn("Watchdog: Refreshing config...", p.stdout_text())
        self.assertEqual(len(self.account.requests()), 1)

        # The core dies. Two failed probes later, with the direct probe answering, the
        # watchdog refreshes the account data: new region, new configuration, and the core
        # restarted because we are still connected.
        self.account.set_answer({"zone": "eu-west-3", "v2rayurl": SECOND_LINK})
        os.kill(first_core[0], signal.SIGKILL)
        self.assertTrue(harness.wait_until(lambda: not core_pids(s), 10))
        self.assertFalse(traffic_flows(self.origin_port))
        refreshed = harness.wait_until(lambda: len(self.account.requests()) >= 2, REFRESH_BOUND)
        self.assertTrue(refreshed, "the watchdog did not refresh; program said: "
                        + p.stdout_text() + p.stderr_text())
        self.assertTrue(harness.wait_until(
            lambda: "77777777-2222-4333-8444-555555555555" in s.read_state("config.json"), 15))
        self.assertEqual(p.stdout_text().count("Watchdog: Refreshing config...\n"), 1)
        self.assertGreaterEqual(len(self.direct.requests("/")), 1)
        self.assertEqual(json.loads(self.account.requests()[1]["body"]), {"code": CODE})
        self.assertTrue(harness.wait_until(lambda: core_pids(s), 15), "the core was not restarted")
        self.assertEqual(len(core_pids(s)), 1)
        self.assertNotEqual(core_pids(s), first_core)
        self.assertTrue(harness.wait_until(lambda: traffic_flows(self.origin_port), 10),
                        "traffic did not flow again after the refresh")
        self.assertEqual(region_label(s, p),
                         [u.text("current_region", ZH) + ": " + u.message("region_fr", ZH)])
        self.assertEqual(u.proxy_settings(s), u.SWITCHED_ON)

        # Disconnect: the desktop proxy goes off (hosts and ports stay), the core stops.
        s.press(main, *CONTROLS["main_disconnect"])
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
