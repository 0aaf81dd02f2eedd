"""The settings under which making a package or installing refuses, each with a message that
says what to set. Configures the tree under test in a folder of its own; needs no package."""

import os
import shutil
import subprocess
import tempfile
import unittest

import harness


def run(argv, timeout=600, **kw):
    return subprocess.run(argv, capture_output=True, text=True, timeout=timeout, **kw)


class Refusals(unittest.TestCase):
    """Settings without a usable core, or with the update check, end the install or the
    package with a message that says what to set; nothing is installed or packaged."""

    def configure(self, build, settings):
        argv = ["cmake", "-S", harness.source_dir(), "-B", build]
        argv += [f"-D{k}={v}" for k, v in settings.items()]
        return run(argv)

    def test_bad_settings_refuse(self):
        work = tempfile.mkdtemp(prefix="verarovuv-refuse-")
        self.addCleanup(shutil.rmtree, work, True)
        partial = os.path.join(work, "partial-core")
        os.makedirs(partial)
        for name in ("xray", "geoip.dat"):
            open(os.path.join(partial, name), "w").close()
        build = os.path.join(work, "build")
        base = {"DEV_PACKAGE": "OFF", "XRAY_CORE_DIR": "", "VERSION_URL": "",
                "UPDATE_PUBLIC_KEY": ""}
        # (settings, step that refuses, what its message says)
        cases = [
            ({}, "install", "No proxy core to install"),
            ({}, "cpack", "A package needs a proxy core"),
            ({"XRAY_CORE_DIR": partial}, "configure", "holds no geosite.dat"),
            ({"XRAY_CORE_DIR": partial, "DEV_PACKAGE": "ON"}, "configure", "exclude each other"),
            ({"DEV_PACKAGE": "ON", "VERSION_URL": "https://127.0.0.1:1/v.json",
              "UPDATE_PUBLIC_KEY": "RWQ-test-key"}, "cpack", "without the update check"),
        ]
        for settings, step, message in cases:
            with self.subTest(settings=settings, step=step):
                r = self.configure(build, dict(base, **settings))
                if step == "configure":
                    self.assertNotEqual(r.returncode, 0)
                    self.assertIn(message, " ".join((r.stdout + r.stderr).split()))
                    continue
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                out = os.path.join(work, "out")
                if step == "install":
                    r = run(["cmake", "--install", build, "--prefix", out])
                else:
                    r = run(["cpack", "--config", os.path.join(build, "CPackConfig.cmake"),
                             "-B", out])
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(message, " ".join((r.stdout + r.stderr).split()))
                left = [f for _, _, files in os.walk(out) for f in files]
                if step == "cpack":
                    left = [f for f in left if f.endswith((".deb", ".rpm"))]
                self.assertEqual(left, [])
                shutil.rmtree(out, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
