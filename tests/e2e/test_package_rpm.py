"""The RPM that `make package` makes beside the Debian package, for Fedora and openSUSE.

It must hold the Debian package's layout under /usr (with the licence where RPM systems keep
it), require the libraries of its programs by soname, libcurl and the tools the program runs,
give rpmlint nothing to call an error, install into an empty root with rpm itself, and the
program installed there must start and show its login window.
"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

import harness
import package_build
import test_install as ti
import test_package as tp

# Fedora's packages of the tools the program runs; gsettings by its path (see dist/).
TOOL_REQUIREMENTS = {"/usr/bin/gsettings", "gsettings-desktop-schemas", "procps-ng", "xhost",
                     "dbus-x11", "util-linux"}


def rpm_query(rpm, *args):
    r = tp.run(["rpm", "-qp", *args, rpm])
    if r.returncode != 0:
        raise AssertionError(f"rpm -qp {' '.join(args)} failed: {r.stderr}")
    return r.stdout


def needed_sonames(binary):
    return set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]",
                          tp.run(["readelf", "-d", binary]).stdout))


class Rpm(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        built = package_build.packages(package_build.first_clone())
        cls.rpm, cls.deb = built[".rpm"], built[".deb"]
        cls.root = tempfile.mkdtemp(prefix="verarovuv-rpm-root-")
        os.chmod(cls.root, 0o755)
        cls.aid = ti.app_id()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def test_file_list_is_the_debian_layout(self):
        licence = "/usr/share/licenses/verarovuv/copyright"
        # The package owns its own folders and none of the system's.
        expected = {"/usr/" + f for f in ti.expected_files(self.aid)}
        expected |= {licence, "/usr/lib/verarovuv", "/usr/share/licenses/verarovuv"}
        self.assertEqual(set(rpm_query(self.rpm, "-l").split()), expected)
        # mode, user, group, path and link target of each entry
        entries = {}
        for line in rpm_query(self.rpm, "--qf", "[%{FILEMODES:perms} %{FILEUSERNAME} "
                              "%{FILEGROUPNAME} %{FILENAMES} %{FILELINKTOS}\n]").splitlines():
            perms, user, group, path, *target = line.split()
            entries[path] = (perms, user, group, target)
        files = {p for p, (perms, _, _, _) in entries.items() if perms[0] != "d"}
        # The Debian package's files but its Debian documents, and the licence.
        deb = {p for p in self.deb_files() if not p.startswith("/usr/share/doc/")}
        self.assertEqual(files - {licence}, deb)
        self.assertEqual({(u, g) for _, u, g, _ in entries.values()}, {("root", "root")})
        self.assertEqual(entries["/usr/bin/verarovuv"][3], ["../lib/verarovuv/verarovuv"])
        for name in ("verarovuv", "xray"):
            self.assertEqual(entries[f"/usr/lib/verarovuv/{name}"][0], "-rwxr-xr-x", name)
        for folder in ("/usr/lib/verarovuv", "/usr/share/licenses/verarovuv"):
            self.assertEqual(entries[folder][0], "drwxr-xr-x", folder)
        self.assertEqual(rpm_query(self.rpm, "-L").split(), [licence])

    def deb_files(self):
        """Paths of the Debian package's files and links."""
        names = set()
        for line in tp.run(["dpkg-deb", "-c", self.deb]).stdout.splitlines():
            perms, *_, rest = line.split(None, 5)
            if perms[0] != "d":
                names.add("/" + rest.partition(" -> ")[0].lstrip("./"))
        return names

    def test_header_names_libraries_tools_changelog_and_stand_in(self):
        requires = {re.sub(r"\s.*", "", r) for r in rpm_query(self.rpm, "-R").splitlines()}
        self.assertLessEqual(TOOL_REQUIREMENTS, requires)
        # libcurl is loaded on the first request, so no soname names it: the package does.
        self.assertIn("libcurl >= 7.85.0", rpm_query(self.rpm, "-R").splitlines())
        unpacked = os.path.join(self.root, "unpacked")
        subprocess.run(["dpkg-deb", "-x", self.deb, unpacked], check=True)
        for name in ("verarovuv", "xray"):
            sonames = needed_sonames(os.path.join(unpacked, "usr/lib/verarovuv", name))
            self.assertTrue(sonames, name)
            self.assertLessEqual({s + "()(64bit)" for s in sonames if "ld-linux" not in s},
                                 requires, name)
        self.assertIn("libgtkmm-3.0.so.1()(64bit)", requires)
        fields = rpm_query(self.rpm, "--qf", "%{NAME}|%{VERSION}|%{RELEASE}|%{BUILDHOST}")
        self.assertEqual(fields.split("|"),
                         ["verarovuv", ti.project_version() + "~dev", "1", "reproducible"])
        changelog = rpm_query(self.rpm, "--changelog")
        self.assertRegex(changelog, rf"^\* \w{{3}} \w{{3}} \d\d \d{{4}} .+ - "
                         rf"{re.escape(ti.project_version())}~dev-1\n- Release ")
        description = " ".join(rpm_query(self.rpm, "--qf", "%{DESCRIPTION}").split())
        self.assertIn("development stand-in", description)
        self.assertIn("no privacy", description)

    def test_rpmlint_finds_no_error(self):
        config = os.path.join(harness.source_dir(), "dist", "rpmlint.toml")
        r = tp.run(["rpmlint", "-c", config, self.rpm])
        errors = [line for line in r.stdout.splitlines() if ": E: " in line]
        self.assertEqual(errors, [], r.stdout + r.stderr)
        self.assertRegex(r.stdout, r"\b0 errors\b", r.stdout + r.stderr)

    def test_installs_into_an_empty_root_and_starts(self):
        root = os.path.join(self.root, "system")
        os.makedirs(root, mode=0o755)
        r = tp.run(["rpm", "--root", root, "--nodeps", "-i", self.rpm])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        r = tp.run(["rpm", "--root", root, "-q", "verarovuv"])
        self.assertEqual(r.stdout.strip(), os.path.basename(self.rpm)[:-len(".rpm")])
        self.assertEqual(ti.tree(os.path.join(root, "usr")) - {"share/licenses/verarovuv/copyright"},
                         ti.expected_files(self.aid))
        launcher = ti.read_launcher(
            os.path.join(root, f"usr/share/applications/{self.aid}.desktop"))
        self.assertEqual(ti.exec_argv(launcher["Exec"]), ["/usr/lib/verarovuv/verarovuv"])
        program = os.path.join(root, "usr/bin/verarovuv")
        with harness.Session() as s:
            p = s.start(program=program)
            title = ti.catalogue()["en"]["login_title"]
            wid = s.wait_window("^" + re.escape(title) + "$")
            wm_class = s.xprop(wid, "WM_CLASS")
            self.assertEqual(re.findall(r'"([^"]*)"', wm_class)[1:], [self.aid], wm_class)
            self.assertTrue(p.running(), p.stderr_text())


if __name__ == "__main__":
    unittest.main(verbosity=2)
