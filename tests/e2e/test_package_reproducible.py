"""Reproducible packages: a second `make package` of the commit the package tests' build was
made of, from another clean clone in another folder, under another umask and with the clock
three days ahead, makes the same bytes, .deb and .rpm alike.

The first build (package_build.py, the set-up of the package tests) ran under umask 022 at
the real time. Whatever a build would take from its machine instead of the commit (file
times, folder permissions, the build's path, archive order, the user, a date) makes the
packages differ; diffoscope, when installed, then says where.
"""

import os
import shutil
import subprocess
import tempfile
import unittest

import harness
import package_build


def faketime_library():
    """libfaketime's path on this machine, for the clock ahead: its thread-safe form, as the
    compiler, the linker and rpmbuild run threads."""
    r = subprocess.run(["dpkg", "-L", "libfaketime"], capture_output=True, text=True)
    for line in r.stdout.splitlines():
        if line.endswith("/libfaketimeMT.so.1"):
            return line
    raise AssertionError("libfaketime is missing: install the package libfaketime")


def differences(a, b):
    """diffoscope's account of how two files differ, or a note that it is not installed."""
    if not shutil.which("diffoscope"):
        return "(install diffoscope-minimal for an account of the differences)"
    r = subprocess.run(["diffoscope", "--text", "-", "--max-text-report-size", "200000", a, b],
                       capture_output=True, text=True, timeout=600)
    return r.stdout + r.stderr


class Reproducible(unittest.TestCase):
    def test_second_build_elsewhere_later_and_under_another_umask_is_identical(self):
        with open(os.path.join(package_build.package_dir(), "commit")) as f:
            commit = f.read().strip()
        first = package_build.packages(package_build.first_clone())
        # Another depth and another name than the first clone's folder.
        work = tempfile.mkdtemp(prefix="verarovuv-second-")
        self.addCleanup(shutil.rmtree, work, True)
        clone = os.path.join(work, "elsewhere", "tree")
        env = {"LD_PRELOAD": faketime_library(), "FAKETIME": "+3d",
               # The file times the kernel sets stay real, and so do make's own readings of
               # them and the monotonic clock that time-outs count on.
               "NO_FAKE_STAT": "1", "DONT_FAKE_MONOTONIC": "1",
               "TZ": "Pacific/Kiritimati", "LANG": "C.UTF-8", "USER": "someone-else"}
        output = package_build.build(harness.source_dir(), commit, clone, umask=0o077, env=env)
        second = package_build.packages(clone)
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
