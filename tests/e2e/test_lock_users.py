"""The instance lock across users, end to end: a lock file made by a start as another user
(with a strict file-creation mask), who has since ended, does not stop this user's start;
while that user's instance runs, this user's start still ends with "Already running".
Runs only as root, which can start the program as a second account."""

import os
import stat
import unittest

import harness
import ui_support as u

@unittest.skipUnless(os.geteuid() == 0, "starting the program as a second user needs root")
class LockAcrossUsers(unittest.TestCase):
    def setUp(self):
        self.s = harness.Session().__enter__()
        self.addCleanup(self.s.__exit__, None, None, None)
        # Whatever an earlier run left: the second user's start must create the file.
        if os.path.lexists(harness.LOCK_FILE):
            os.remove(harness.LOCK_FILE)

    def second_user_instance(self):
        other, pw = harness.start_as_second_user(self.s, umask=0o077)
        self.s.wait_window(u.login_title(), 20)
        st = os.lstat(harness.LOCK_FILE)
        self.assertEqual(st.st_uid, pw.pw_uid)
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o666, "the mask must not narrow the mode")
        return other

    def test_lock_file_left_by_another_user_does_not_stop_this_start(self):
        for how in ("closed", "killed"):
            with self.subTest(how):
                if os.path.lexists(harness.LOCK_FILE):
                    os.remove(harness.LOCK_FILE)
                other = self.second_user_instance()
                if how == "closed":
                    u.close_window(self.s, self.s.wait_window(u.login_title()))
                    self.assertEqual(other.wait(10), 0, other.stderr_text())
                else:
                    other.kill()
                self.s.wait_no_window(u.login_title())
                # The file stays, the second user's; this user's start takes the lock.
                self.assertEqual(os.lstat(harness.LOCK_FILE).st_uid,
                                 harness.ensure_user(harness.SECOND_USER).pw_uid)
                mine = self.s.start()
                self.s.wait_window(u.login_title(), 20)
                self.assertTrue(mine.running())
                self.assertNotIn("Already running", mine.stdout_text())
                self.assertEqual(os.path.getsize(harness.LOCK_FILE), 0)
                u.end(mine)
                self.s.wait_no_window(u.login_title())

    def test_while_another_users_instance_runs_this_start_ends_at_once(self):
        other = self.second_user_instance()
        mine = self.s.start()
        self.assertEqual(mine.wait(10), 0, mine.stderr_text())
        self.assertEqual(mine.stdout_text(), "Already running\n")
        self.assertTrue(other.running())
        self.assertEqual(len(self.s.find_windows(u.login_title())), 1, self.s.window_names())


if __name__ == "__main__":
    unittest.main()
