"""The connection switch against what can happen while it runs, with the real program, the
stand-in core, the fake services and gsettings on a keyfile backend: a close during a connect
(from the button or the pending autostart connect), a window that keeps answering and refuses
a second click while a slow gsettings runs, a disconnect whose box stays open while the
watchdog's probe fails, and a gsettings that refuses the settings."""

import os
import unittest

import harness
import ui_support as u

PROBE_PORT = 18080   # the test build's probe address (plain HTTP, through the core)
DIRECT_PORT = 18444  # the test build's direct probe address (HTTPS, verified)
WATCHDOG_CYCLE = harness.watchdog_cycle()


class Races(harness.SessionCase):
    def setUp(self):
        u.reset(self.s)
        u.logged_in(self.s)
        self.addCleanup(u.kill_cores, self.s)
        self.account = u.FakeAccountServer().__enter__()
        self.addCleanup(self.account.__exit__, None, None, None)

    def tools(self, **kw):
        tools = u.ToolLog(self.s, **kw)
        self.addCleanup(tools.close)
        return tools

    def start(self, tools, args=(), visible=True, unset=()):
        p = self.s.start(args=args, path_dirs=tools.path_dirs(), unset=unset)
        self.addCleanup(u.end, p)
        wid = self.s.wait_window(u.main_title(), visible=visible)
        return p, wid

    def wait_calls(self, tools, tool, count, timeout=30):
        self.assertTrue(harness.wait_until(lambda: len(tools.switch_calls(tool)) >= count, timeout),
                        f"{tool} was not called {count} times: {tools.switch_calls()}")

    def test_close_during_a_connect_undoes_it_every_time(self):
        # Each run closes at another step of switching on; odd runs close during the pending
        # autostart connect on the lookup's worker, even runs during a connect from the button.
        # The steps are slow enough that the close request arrives before the connect's box.
        for run in range(6):
            with self.subTest(run=run):
                u.reset(self.s)
                u.logged_in(self.s)
                tools = self.tools(gsettings_delay=1.0)
                autostart = run % 2 == 1
                p, main = self.start(tools, args=["1"] if autostart else [],
                                     visible=not autostart)
                try:
                    if not autostart:
                        u.wait_config(self.s)
                        self.s.press(main, *u.MAIN_CONNECT)
                    # The connect is under way: the core runs, some settings are written.
                    self.wait_calls(tools, "gsettings", 1 + run)
                    self.assertLess(len(tools.switch_calls("gsettings")), 8)
                    u.close_window(self.s, main)
                    # The connect ends after its current step without its box (a box would
                    # hold the exit until acknowledged), then the close undoes it.
                    self.assertEqual(p.wait(30), 0,
                                     f"{p.stderr_text()} {tools.switch_calls()} {self.s.window_names()}")
                    self.assertEqual(u.proxy_settings(self.s)["proxy.mode"], "'none'")
                    self.assertEqual(u.cores(self.s), 0)
                    u.settle(0.5)  # nothing of ours starts one afterwards
                    self.assertEqual(u.cores(self.s), 0)
                    self.assertEqual(tools.switch_calls("gsettings")[-1],
                                     "gsettings set org.gnome.system.proxy mode none cores=1")
                finally:
                    u.end(p)

    def test_window_answers_during_a_slow_connect_and_refuses_a_second_click(self):
        tools = self.tools(gsettings_delay=1.5)
        p, main = self.start(tools, unset=["NO_AT_BRIDGE"])
        u.wait_config(self.s)
        self.s.press(main, *u.MAIN_CONNECT)
        self.wait_calls(tools, "gsettings", 1)
        # A second connect and a disconnect in the middle of the connect are refused.
        self.s.press(main, *u.MAIN_CONNECT)
        self.s.press(main, *u.MAIN_DISCONNECT)
        # The window serves its accessible tree while switching on still runs.
        tree = harness.accessible_tree(self.s, pid=p.pid, timeout=60)
        in_progress = len(tools.switch_calls("gsettings")) < 8
        buttons = [n["name"] for n in tree if n["role"] == "push button"]
        self.assertIn(u.text("open_vpn"), buttons)
        self.assertTrue(in_progress, "the window answered only after the connect: "
                        + repr(tools.switch_calls()))
        self.assertEqual(self.s.find_windows(u.title_regex("Information")), [])

        u.acknowledge(self.s, "Information", timeout=30)
        u.settle(1.5)
        self.assertEqual(self.s.find_windows(u.title_regex("Information")), [],
                         "a second connect or a disconnect ran")
        self.assertEqual(u.cores(self.s), 1)
        self.assertEqual(len(tools.switch_calls("pkill")), 1, tools.switch_calls())
        self.assertEqual(len(tools.switch_calls("gsettings")), 8, tools.switch_calls())
        self.assertEqual(u.proxy_settings(self.s), u.SWITCHED_ON)

    def test_disconnect_box_open_past_two_failed_probes_starts_no_core(self):
        # The failure answers late, within the probe's read time-out, so the disconnect below
        # has that long and a watchdog cycle to start before the next probe.
        probe = u.FakeService(PROBE_PORT, {"/generate_204": {"status": 500, "delay": 4}}).__enter__()
        self.addCleanup(probe.close)
        direct = u.FakeService(DIRECT_PORT, {"/": {"status": 200, "body": "reachable"}},
                               tls=True).__enter__()
        self.addCleanup(direct.close)
        tools = self.tools()
        p, main = self.start(tools)
        u.wait_config(self.s)
        self.s.press(main, *u.MAIN_CONNECT)
        u.acknowledge(self.s, "Information")
        self.assertEqual(u.cores(self.s), 1)
        # One failed probe while connected: the next failure would lead to a refresh.
        self.assertTrue(probe.wait_requests(1, 4 * WATCHDOG_CYCLE), "the watchdog never probed")
        probes = len(probe.requests())

        self.s.press(main, *u.MAIN_DISCONNECT)
        u.wait_box(self.s, "Information")
        box = self.s.wait_window(u.title_regex("Information"))
        self.assertTrue(harness.wait_until(lambda: u.cores(self.s) == 0, 10))
        # The box stays open for more than two watchdog cycles.
        u.settle(2 * WATCHDOG_CYCLE + 5)
        self.assertEqual(self.s.find_windows(u.title_regex("Information")), [box])
        self.assertEqual(u.cores(self.s), 0, "a core was started while disconnected")
        self.assertEqual(len(probe.requests()), probes, "probed while disconnected")
        self.assertEqual(len(self.account.requests()), 1)
        self.assertNotIn("Watchdog: Refreshing config...", p.stdout_text())
        u.acknowledge(self.s, "Information")
        self.assertEqual(u.cores(self.s), 0)
        self.assertEqual(u.proxy_settings(self.s)["proxy.mode"], "'none'")

    def test_refused_settings_give_the_error_box_with_the_values_and_the_core_runs(self):
        tools = self.tools(gsettings_exit=1)
        p, main = self.start(tools, unset=["NO_AT_BRIDGE"])
        u.wait_config(self.s)
        self.s.press(main, *u.MAIN_CONNECT)
        u.wait_box(self.s, "Error")
        labels = "\n".join(harness.accessible_labels(self.s, pid=p.pid))
        for value in ("127.0.0.1", "1080", "10809", "HTTP", "HTTPS", "SOCKS",
                      "gsettings set org.gnome.system.proxy mode manual"):
            self.assertIn(value, labels)
        self.assertNotIn(u.message("vpn_setup_success"), labels)
        self.assertEqual(u.cores(self.s), 1)
        u.acknowledge(self.s, "Error")
        self.assertEqual(self.s.find_windows(u.title_regex("Information")), [])
        self.assertEqual(u.cores(self.s), 1)
        # Connected: the autostart choice was rewritten and disconnect is the live button.
        self.assertTrue(harness.wait_until(lambda: os.path.exists(
            os.path.join(self.s.state_dir, "autostart_state.txt")), 5))
        # Switching off is refused too: the box says the desktop proxy may still be on and
        # how to switch it off by hand, and no success box is shown.
        self.s.press(main, *u.MAIN_DISCONNECT)
        u.wait_box(self.s, "Error")
        labels = "\n".join(harness.accessible_labels(self.s, pid=p.pid))
        self.assertIn("gsettings set org.gnome.system.proxy mode none", labels)
        self.assertNotIn(u.message("vpn_closed"), labels)
        u.acknowledge(self.s, "Error")
        self.assertTrue(harness.wait_until(lambda: u.cores(self.s) == 0, 10))
        u.close_window(self.s, main)
        self.assertEqual(p.wait(10), 0)


if __name__ == "__main__":
    unittest.main()
