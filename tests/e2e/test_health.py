"""The user sees whether the connection works: the main window's status line follows the
watchdog (connected, repairing, connected again), and a desktop notification says when the
connection breaks and when it is back, through a notification service stand-in on the
session bus that records every Notify call. The user's own connect and disconnect send
none. Without a notification service the same road works and the window stays live."""

import json
import os
import subprocess
import unittest

import harness
import ui_support as u

PROBE_PORT = 18080   # the test build's probe address (plain HTTP, through the core)
DIRECT_PORT = 18444  # the test build's direct probe address (HTTPS, verified)
# Two failed probes and the repair take about three watchdog cycles (15 s each in a release
# build, harness.watchdog_cycle() in the build under test); the bounds leave room for a loaded
# machine.
BREAK_BOUND = 90
REPAIR_BOUND = 60
STAND_IN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support",
                        "fake_notifications.py")


class Health(unittest.TestCase):
    def setUp(self):
        self.account = u.FakeAccountServer({"zone": "ap-northeast-1", "v2rayurl": u.SHARE_LINK})
        self.account.__enter__()
        self.addCleanup(self.account.__exit__, None, None, None)
        self.probe = u.FakeService(PROBE_PORT, {"/generate_204": {"status": 204}}).__enter__()
        self.addCleanup(self.probe.close)
        self.direct = u.FakeService(DIRECT_PORT, {"/": {"status": 200, "body": "reachable"}},
                                    tls=True).__enter__()
        self.addCleanup(self.direct.close)
        self.s = harness.Session(accessible=True).__enter__()
        self.addCleanup(self.s.__exit__, None, None, None)
        self.addCleanup(u.kill_cores, self.s)
        u.logged_in(self.s)

    def start_notification_service(self):
        """The stand-in, as the session's user; the path of its record."""
        record = os.path.join(self.s.logs, "notifications.jsonl")
        service = self.s._spawn_as_user(["/usr/bin/python3", STAND_IN, record],
                                        stdout=subprocess.PIPE)
        self.addCleanup(service.kill)
        self.addCleanup(service.stdout.close)
        self.assertEqual(service.stdout.readline().strip(), b"ready")
        return record

    @staticmethod
    def notifications(record):
        if not os.path.exists(record):
            return []
        with open(record, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def status_shows(self, p, key, timeout):
        """Waits until the status line reads the catalogue text of key."""
        want = u.text(key)
        return harness.wait_until(
            lambda: want in harness.accessible_labels(self.s, pid=p.pid), timeout, 0.5)

    def connect(self, p, main):
        u.wait_config(self.s)
        self.assertTrue(self.status_shows(p, "status_not_connected", 10))
        self.s.press(main, *u.MAIN_CONNECT)
        u.wait_box(self.s, "Information")
        # Connected while the box says so, not only once it is read.
        self.assertTrue(self.status_shows(p, "status_working", 10))
        u.acknowledge(self.s, "Information")

    def break_the_connection(self, p):
        """Kills the core while the account server is down and the plain network answers;
        the watchdog sees two failed probes, says repairing and starts the core again."""
        self.account.close()
        u.kill_cores(self.s)
        self.assertTrue(self.status_shows(p, "status_repairing", BREAK_BOUND),
                        f"no repairing status; said: {p.stdout_text()}")
        self.assertTrue(self.status_shows(p, "status_working", REPAIR_BOUND),
                        f"not connected again; said: {p.stdout_text()}")
        self.assertEqual(u.cores(self.s), 1)

    def test_status_line_and_one_notification_each_way(self):
        record = self.start_notification_service()
        p = self.s.start()
        self.addCleanup(u.end, p)
        main = self.s.wait_window(u.main_title())
        self.connect(p, main)
        self.assertEqual(self.notifications(record), [])  # the user's own connect

        self.break_the_connection(p)
        sent = self.notifications(record)
        self.assertEqual([(n["summary"], n["body"]) for n in sent],
                         [(u.message("notice_lost_title"), u.message("notice_lost_body")),
                          (u.message("notice_restored_title"), u.message("notice_restored_body"))])
        for n in sent:
            self.assertEqual(n["app_name"], u.text("app_title"))
            self.assertEqual(n["desktop_entry"], n["app_icon"])
            self.assertTrue(n["app_icon"].startswith("io.github."), n["app_icon"])
        # The news that it is back takes the place of the news that it broke.
        self.assertEqual(sent[1]["replaces_id"], sent[0]["id"])

        self.s.press(main, *u.MAIN_DISCONNECT)
        u.acknowledge(self.s, "Information")
        self.assertTrue(self.status_shows(p, "status_not_connected", 10))
        u.settle(1.0)
        self.assertEqual(len(self.notifications(record)), 2)  # the user's own disconnect
        u.close_window(self.s, main)
        self.assertEqual(p.wait(10), 0)

    def test_without_a_notification_service_the_road_is_the_same(self):
        p = self.s.start()
        self.addCleanup(u.end, p)
        main = self.s.wait_window(u.main_title())
        self.connect(p, main)
        self.break_the_connection(p)
        # The window answers throughout, and the missing service costs one line at most.
        self.assertTrue(harness.accessible_tree(self.s, pid=p.pid))
        said = (p.stdout_text() + p.stderr_text()).count("Notifications unavailable")
        self.assertLessEqual(said, 1)
        self.assertEqual(self.s.find_controls("alert"), [])  # no box took its place
        u.close_window(self.s, main)
        self.assertEqual(p.wait(15), 0)


if __name__ == "__main__":
    unittest.main()
