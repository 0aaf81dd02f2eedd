"""The window icon: favicon.ico from the resource directory on both windows, and no icon
(but a working program) when the file is missing or broken."""

import os
import shutil
import tempfile
import unittest

import harness
import ui_support as u


class WindowIcon(harness.SessionCase):
    def resource_copy(self, icon):
        """A resource directory with the program, its catalogue and the given icon bytes
        (None: no icon file)."""
        d = tempfile.mkdtemp(prefix="verarovuv-res-")
        self.addCleanup(shutil.rmtree, d, True)
        os.chmod(d, 0o755)
        for name in ("verarovuv", "languages.json"):
            shutil.copy2(os.path.join(harness.bin_dir(), name), d)
        if icon is not None:
            with open(os.path.join(d, "favicon.ico"), "wb") as f:
                f.write(icon)
        return os.path.join(d, "verarovuv")

    def icon(self, wid):
        return self.s.xprop(wid, "_NET_WM_ICON")

    def test_icon_on_both_windows_or_silently_none(self):
        with open(os.path.join(harness.bin_dir(), "favicon.ico"), "rb") as f:
            good = f.read()
        # The toolkit shows a stock icon of its own when none is set, so each window's icon
        # is compared with the one the shipped file gives (the first case).
        shipped = None
        cases = [("shipped icon", good, True), ("missing", None, False),
                 ("broken", b"\x00\x00\x01\x00garbage", False), ("empty", b"", False)]
        for name, icon, expect in cases:
            with self.subTest(name):
                u.reset(self.s)
                program = self.resource_copy(icon)
                p = self.s.start(program=program, argv0=program)
                try:
                    login = self.s.wait_window(u.login_title())
                    if shipped is None:
                        shipped = self.icon(login)
                        self.assertIn("Icon (", shipped)
                    self.assertEqual(self.icon(login) == shipped, expect)
                    self.s.press(login, *u.LOGIN_ENTRY)
                    self.s.type_text(login, "abcdef")
                    self.s.press(login, *u.LOGIN_BUTTON)
                    main = self.s.wait_window(u.main_title())
                    self.assertEqual(self.icon(main) == shipped, expect)
                    self.assertEqual(p.stderr_text().count("favicon"), 0)
                    u.close_window(self.s, main)
                    self.assertEqual(p.wait(10), 0)
                finally:
                    u.end(p)


if __name__ == "__main__":
    unittest.main()
