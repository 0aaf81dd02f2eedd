"""The Debian package: the development package `make package` makes of the tree under test
(package_build.py).

The package must hold the install layout under /usr plus Debian's documents, depend on the
packages of every library the program and its core link and on the tools the program runs,
say that its core is the development stand-in, and give lintian nothing to call an error.
"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

import package_build
import test_install as ti

TOOL_PACKAGES = {"libglib2.0-bin", "gsettings-desktop-schemas", "procps", "x11-xserver-utils",
                 "dbus-x11", "util-linux"}


def run(argv, timeout=600, **kw):
    return subprocess.run(argv, capture_output=True, text=True, timeout=timeout, **kw)


def depends_names(line):
    """Package names of a Depends field (alternatives included, versions dropped)."""
    names = set()
    for group in line.split(","):
        for alt in group.split("|"):
            names.add(re.sub(r"\s*\(.*\)", "", alt).strip().split(":")[0])
    return names


def owning_package(path):
    """The Debian package that holds a file, trying the /usr and the merged /lib forms."""
    real = os.path.realpath(path)
    candidates = [path, real]
    for p in (path, real):
        if p.startswith("/usr/lib/"):
            candidates.append(p[len("/usr"):])
        elif p.startswith("/lib/"):
            candidates.append("/usr" + p)
    for c in candidates:
        r = run(["dpkg", "-S", c])
        if r.returncode == 0:
            return r.stdout.split(":")[0].split(",")[0].strip()
    raise AssertionError(f"no package holds {path}")


def library_packages(binary):
    """The packages of the libraries a binary names directly (its NEEDED entries)."""
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]",
                        run(["readelf", "-d", binary]).stdout)
    paths = dict(re.findall(r"^\s*(\S+) => (/\S+)", run(["ldd", binary]).stdout, re.M))
    return {owning_package(paths[n]) for n in needed}


class DevelopmentPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.out = tempfile.mkdtemp(prefix="verarovuv-deb-")
        cls.deb = package_build.packages(package_build.first_clone())[".deb"]
        cls.root = os.path.join(cls.out, "root")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True)
        cls.aid = ti.app_id()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.out, ignore_errors=True)

    def field(self, name):
        return run(["dpkg-deb", "-f", self.deb, name]).stdout.strip()

    def test_file_list_is_the_install_layout_under_usr(self):
        listing = run(["dpkg-deb", "-c", self.deb]).stdout.splitlines()
        entries = {}
        for line in listing:
            # -rwxr-xr-x root/root 1234 2026-01-01 00:00 ./usr/bin/x -> target
            perms, owner, _, _, _, rest = line.split(None, 5)
            path, _, target = rest.partition(" -> ")
            entries[path.lstrip("./").rstrip("/")] = (perms, owner, target)
        files = {p for p, (perms, _, _) in entries.items() if perms[0] != "d"}
        expected = {"usr/" + f for f in ti.expected_files(self.aid)}
        expected |= {"usr/share/doc/verarovuv/copyright",
                     "usr/share/doc/verarovuv/changelog.gz"}
        self.assertEqual(files, expected)
        self.assertEqual(entries["usr/bin/verarovuv"][2], "../lib/verarovuv/verarovuv")
        self.assertEqual({owner for _, owner, _ in entries.values()}, {"root/root"})
        for name in ("verarovuv", "xray"):
            self.assertEqual(entries[f"usr/lib/verarovuv/{name}"][0], "-rwxr-xr-x", name)
        launcher = ti.read_launcher(
            os.path.join(self.root, f"usr/share/applications/{self.aid}.desktop"))
        self.assertEqual(ti.exec_argv(launcher["Exec"]), ["/usr/lib/verarovuv/verarovuv"])

    def test_control_names_the_libraries_tools_and_stand_in(self):
        self.assertEqual(self.field("Package"), "verarovuv")
        self.assertEqual(self.field("Version"), ti.project_version() + "~dev")
        depends = depends_names(self.field("Depends"))
        self.assertLessEqual(TOOL_PACKAGES, depends)
        for name in ("verarovuv", "xray"):
            libs = library_packages(os.path.join(self.root, "usr/lib/verarovuv", name))
            self.assertTrue(libs, name)
            self.assertLessEqual(libs, depends, name)
        self.assertIn("libgtkmm-3.0-1v5", depends)
        description = " ".join(self.field("Description").split())
        self.assertIn("development stand-in", description)
        self.assertIn("no privacy", description)

    def test_lintian_finds_no_error(self):
        r = run(["lintian", "--fail-on", "error", "--tag-display-limit", "0", self.deb])
        errors = [line for line in r.stdout.splitlines() if line.startswith("E:")]
        self.assertEqual((r.returncode, errors), (0, []), r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
