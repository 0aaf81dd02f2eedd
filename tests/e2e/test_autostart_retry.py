"""A start by the autostart entry before the network is up: the account server is down at
first and comes up 10 s later; the program connects by itself, with no click."""

import os
import time
import unittest

import harness
import ui_support as u


class AutostartBeforeTheNetwork(harness.SessionCase):
    def setUp(self):
        u.reset(self.s)
        u.logged_in(self.s)
        self.tools = u.ToolLog(self.s)
        self.addCleanup(self.tools.close)
        self.addCleanup(u.kill_cores, self.s)

    def test_account_server_up_later_connects_without_a_click(self):
        self.s.write_state("autostart_state.txt", "1")
        p = self.s.start(args=["1"], path_dirs=self.tools.path_dirs())
        self.addCleanup(u.end, p)
        main = self.s.wait_window(u.main_title(), visible=False)
        self.assertTrue(harness.wait_until(lambda: self.s.is_iconified(main), 5))

        time.sleep(10)  # the account server is down meanwhile: the first lookups fail
        self.assertFalse(os.path.exists(os.path.join(self.s.state_dir, "config.json")))
        # Only the start's read of the proxy settings; nothing is switched yet.
        self.assertEqual(self.tools.switch_calls("gsettings"), [])
        server = u.FakeAccountServer().__enter__()
        self.addCleanup(server.__exit__, None, None, None)

        # The retry pauses are 5, 10 and 20 s: the next lookup comes within 30 s.
        u.wait_box(self.s, "Information", timeout=60)
        self.assertEqual(len(server.requests("/getuserinfo")), 1)
        u.acknowledge(self.s, "Information")
        self.assertTrue(harness.wait_until(
            lambda: u.proxy_settings(self.s) == u.SWITCHED_ON, 10), u.proxy_settings(self.s))
        self.assertEqual(u.cores(self.s), 1)
        self.assertTrue(p.running())
        self.assertNotIn("Config Error", p.stdout_text())


if __name__ == "__main__":
    unittest.main()
