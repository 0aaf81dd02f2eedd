"""Reproducible packages: a second `make package` of the commit the package tests' build was
made of, from another clean clone in another folder, under another umask and with the clock
three days ahead, makes the same bytes, .deb and .rpm alike.

The first build ran under umask 022 at the real time, the second as package_build.second()
says; both are set-ups of the package tests (package_build.py). Whatever a build would take
from its machine instead of the commit makes the packages differ; diffoscope, when installed,
then says where.
"""

import os
import shutil
import subprocess
import unittest

import package_build


def differences(a, b):
    """diffoscope's account of how two files differ, or a note that it is not installed."""
    if not shutil.which("diffoscope"):
        return "(install diffoscope-minimal for an account of the differences)"
    r = subprocess.run(["diffoscope", "--text", "-", "--max-text-report-size", "200000", a, b],
                       capture_output=True, text=True, timeout=600)
    return r.stdout + r.stderr


class Reproducible(unittest.TestCase):
    def test_second_build_elsewhere_later_and_under_another_umask_is_identical(self):
        for step in ("first", "second"):
            with open(package_build.done_marker(step), encoding="utf-8") as f:
                self.assertEqual(f.read().strip(), package_build.commit_under_test(), step)
        first = package_build.packages(package_build.first_clone())
        second = package_build.packages(folder=package_build.second_dir())
        with open(os.path.join(package_build.second_dir(), "make.log"), encoding="utf-8") as f:
            output = f.read()
        for suffix in (".deb", ".rpm"):
            with self.subTest(suffix):
                self.assertEqual(os.path.basename(first[suffix]), os.path.basename(second[suffix]))
                same = subprocess.run(["cmp", first[suffix], second[suffix]]).returncode == 0
                if not same:
                    self.fail(f"{suffix} differs:\n{differences(first[suffix], second[suffix])}")
        # make package printed each package's sum, the same as the file's.
        print("\n" + output[output.rindex("SHA-256:"):])
        for path in second.values():
            digest = subprocess.run(["sha256sum", path], capture_output=True, text=True,
                                    check=True).stdout.split()[0]
            self.assertIn(f"{digest}  {os.path.basename(path)}", output)


if __name__ == "__main__":
    unittest.main(verbosity=2)
