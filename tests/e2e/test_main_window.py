"""The main window's connection switch with the real program, the stand-in core, the
fake account server and gsettings on a keyfile backend: connect, disconnect and close
in their order, the failures, a missing gsettings, and the start by the autostart entry."""

import os
import unittest

import harness
import ui_support as u


class MainWindow(harness.SessionCase):
    def setUp(self):
        u.reset(self.s)
        u.logged_in(self.s)
        self.tools = u.ToolLog(self.s)
        self.addCleanup(self.tools.close)
        self.addCleanup(u.kill_cores, self.s)

    def start(self, args=(), path_dirs=None, visible=True):
        p = self.s.start(args=args, path_dirs=path_dirs or self.tools.path_dirs())
        self.addCleanup(u.end, p)
        wid = self.s.wait_window(u.main_title(), visible=visible)
        return p, wid

    def serve_link(self):
        server = u.FakeAccountServer().__enter__()
        self.addCleanup(server.__exit__, None, None, None)
        return server

    def assert_no_box(self, main):
        u.settle(1.0)
        boxes = [w for w in self.s.find_windows(".") if w != main]
        self.assertEqual([self.s.window_name(w) for w in boxes], [])

    def assert_disabled(self, control):
        self.assertNotIn("sensitive", control["states"], control)

    def connect(self, main):
        self.s.press(main, *u.MAIN_CONNECT)
        box = u.wait_box(self.s, "Information")
        return box

    def test_connect_without_configuration_shows_only_the_preparing_box(self):
        p, main = self.start()
        self.s.press(main, *u.MAIN_CONNECT)
        # Titled like the main window, so two windows carry that title while it is up.
        u.acknowledge(self.s, u.text("app_title"), windows=2)
        self.assert_no_box(main)
        self.assertEqual(self.tools.switch_calls(), [])
        self.assertEqual(u.cores(self.s), 0)
        self.assertFalse(os.path.exists(os.path.join(self.s.state_dir, "autostart_state.txt")))
        # The buttons did not swap: disconnect is still disabled.
        self.assert_disabled(self.s.press(main, *u.MAIN_DISCONNECT))
        self.assert_no_box(main)
        self.assertEqual(self.tools.switch_calls(), [])

    def test_connect_disconnect_and_close_in_order(self):
        self.serve_link()
        p, main = self.start()
        u.wait_config(self.s)

        self.connect(main)
        # While the success box is up the core runs and the desktop already points at it.
        self.assertEqual(u.cores(self.s), 1)
        self.assertEqual(u.proxy_settings(self.s), u.SWITCHED_ON)
        self.assertEqual([c.split(" cores=")[0] for c in self.tools.switch_calls("gsettings")],
                         ["gsettings " + c for c in u.SWITCH_ON])
        self.assertTrue(all(c.endswith("cores=1") for c in self.tools.switch_calls("gsettings")))
        u.acknowledge(self.s, "Information")
        self.assertEqual(self.s.read_state("autostart_state.txt"), "0")
        self.assert_disabled(self.s.press(main, *u.MAIN_CONNECT))
        self.assert_no_box(main)

        calls_before = len(self.tools.switch_calls())
        self.s.press(main, *u.MAIN_DISCONNECT)
        u.acknowledge(self.s, "Information")
        self.assertTrue(harness.wait_until(lambda: u.cores(self.s) == 0, 10))
        after = dict(u.SWITCHED_ON, **{"proxy.mode": "'none'"})
        self.assertEqual(u.proxy_settings(self.s), after)
        new = self.tools.switch_calls()[calls_before:]
        self.assertEqual(new[0], "gsettings set org.gnome.system.proxy mode none cores=1")
        self.assertTrue(new[1].startswith("pkill -f "), new)
        self.assert_disabled(self.s.press(main, *u.MAIN_DISCONNECT))
        self.assert_no_box(main)

        self.connect(main)
        u.acknowledge(self.s, "Information")
        calls_before = len(self.tools.switch_calls())
        u.close_window(self.s, main)
        self.assertEqual(p.wait(10), 0)
        new = self.tools.switch_calls()[calls_before:]
        # Off while the core still ran, then the stop.
        self.assertEqual(new[0], "gsettings set org.gnome.system.proxy mode none cores=1")
        self.assertTrue(new[1].startswith("pkill -f "), new)
        self.assertEqual(len(new), 2, new)
        self.assertTrue(harness.wait_until(lambda: u.cores(self.s) == 0, 10))
        self.assertEqual(u.proxy_settings(self.s), after)
        self.assertEqual(self.s.read_state("autostart_state.txt"), "0")

    def test_core_that_exits_at_once_changes_nothing(self):
        self.s.write_state("config.json", "{ this is no configuration", mode=0o600)
        p, main = self.start()
        self.s.press(main, *u.MAIN_CONNECT)
        u.acknowledge(self.s, "Error")
        self.assert_no_box(main)
        self.assertEqual(self.tools.switch_calls("gsettings"), [])
        self.assertEqual(u.cores(self.s), 0)
        self.assertFalse(os.path.exists(os.path.join(self.s.state_dir, "autostart_state.txt")))
        self.assertEqual(u.proxy_settings(self.s)["proxy.mode"], "'none'")
        # Still disconnected: closing touches nothing.
        calls_before = len(self.tools.switch_calls())
        u.close_window(self.s, main)
        self.assertEqual(p.wait(10), 0)
        self.assertEqual(self.tools.switch_calls()[calls_before:], [])

    def test_close_while_disconnected_touches_nothing(self):
        p, main = self.start()
        u.close_window(self.s, main)
        self.assertEqual(p.wait(10), 0)
        self.assertEqual(self.tools.switch_calls(), [])
        self.assertFalse(os.path.exists(os.path.join(self.s.state_dir, "autostart_state.txt")))

    def test_missing_gsettings_gives_one_line_per_switching(self):
        self.serve_link()
        no_gsettings = u.ToolLog(self.s, tools=("pkill",))
        self.addCleanup(no_gsettings.close)
        p, main = self.start(path_dirs=[no_gsettings.dir])

        def proxy_errors():
            return [l for l in p.stdout_text().splitlines() if l.startswith("Proxy Error: ")]

        u.wait_config(self.s)
        # Nothing was switched, so every step ends in the error box that says what to set by
        # hand (connect) or, as this run never switched the proxy on, that it may still be on
        # from before and how to check (disconnect, close), never in a success box.
        from_before = "may still be on from before"
        steps = [(u.MAIN_CONNECT, "127.0.0.1"), (u.MAIN_DISCONNECT, from_before),
                 (u.MAIN_CONNECT, "127.0.0.1"), (None, from_before)]
        for n, (button, says) in enumerate(steps, start=1):
            if button:
                self.s.press(main, *button)
            else:
                u.close_window(self.s, main)
            u.wait_box(self.s, "Error")
            labels = "\n".join(harness.accessible_labels(self.s, pid=p.pid))
            self.assertIn("gsettings", labels)
            self.assertIn(says, labels)
            self.assertEqual(self.s.find_windows(u.title_regex("Information")), [])
            if button == u.MAIN_CONNECT:
                # Connected, and the status line says that the desktop does not use it yet,
                # while the box is still open.
                self.assertIn(u.text("status_working_proxy_unset"), labels)
            u.acknowledge(self.s, "Error")
            if not button:
                self.assertEqual(p.wait(10), 0)
            self.assertTrue(harness.wait_until(lambda: len(proxy_errors()) >= n, 5))
            self.assertEqual(len(proxy_errors()), n, p.stdout_text())
        self.assertNotIn("Proxy Error", p.stderr_text())
        self.assertTrue(harness.wait_until(lambda: u.cores(self.s) == 0, 10))

    def test_missing_pkill_is_told_in_a_box_and_changes_nothing(self):
        self.serve_link()
        no_pkill = u.ToolLog(self.s, tools=("gsettings",))
        self.addCleanup(no_pkill.close)
        p, main = self.start(path_dirs=[no_pkill.dir])
        u.wait_config(self.s)
        self.s.press(main, *u.MAIN_CONNECT)
        u.wait_box(self.s, "Error")
        labels = "\n".join(harness.accessible_labels(self.s, pid=p.pid))
        self.assertIn(u.message("switch_failed").split("{failure}")[0].strip(), labels)
        self.assertIn("pkill", labels)
        u.acknowledge(self.s, "Error")
        self.assert_no_box(main)
        self.assertEqual(no_pkill.switch_calls(), [])
        self.assertEqual(u.cores(self.s), 0)
        self.assertIn("pkill", p.stderr_text())
        # Still disconnected and usable: the close touches nothing and ends the program.
        u.close_window(self.s, main)
        self.assertEqual(p.wait(10), 0)

    def test_start_with_one_is_minimised_and_connects_once_configured(self):
        self.s.write_state("autostart_state.txt", "1")
        self.serve_link()
        p, main = self.start(args=["1"], visible=False)
        self.assertTrue(harness.wait_until(lambda: self.s.is_iconified(main), 5))
        u.acknowledge(self.s, "Information")
        self.assert_no_box(main)  # the pending connect runs once: one success box
        self.assertEqual(u.proxy_settings(self.s), u.SWITCHED_ON)
        self.assertEqual(u.cores(self.s), 1)
        entry = os.path.join(self.s.home, ".config", "autostart", "verarovuv.desktop")
        self.assertTrue(self.s.wait_file(entry, 5))
        self.assertEqual(self.s.read_state("autostart_state.txt"), "1")

    def test_start_with_one_and_no_fresh_configuration_does_not_connect(self):
        self.s.write_state("config.json", "{}", mode=0o600)  # left from an earlier run
        server = u.FakeAccountServer(answer={"error": "unavailable"}, status=500).__enter__()
        self.addCleanup(server.__exit__, None, None, None)
        p, main = self.start(args=["1"], visible=False)
        self.assertTrue(harness.wait_until(lambda: self.s.is_iconified(main), 5))
        self.assertTrue(server.wait_requests(1))
        self.assert_no_box(main)
        self.assertEqual(self.tools.switch_calls(), [])
        self.assertTrue(p.running())

    def test_other_first_arguments_are_ordinary_starts(self):
        self.serve_link()
        for args in (["2"], [" 1"], ["1 "], ["1x"], ["11"], ["0", "1"], [""]):
            with self.subTest(args=args):
                u.reset(self.s)
                u.logged_in(self.s)
                p, main = self.start(args=args)
                try:
                    self.assertFalse(self.s.is_iconified(main))
                    u.wait_config(self.s)
                    self.assert_no_box(main)
                    self.assertEqual(self.tools.switch_calls(), [])
                    u.close_window(self.s, main)
                    self.assertEqual(p.wait(10), 0)
                finally:
                    u.end(p)  # a failed case must not leave the instance lock held


if __name__ == "__main__":
    unittest.main()
