"""Self-update end to end: the real program, run as the test user from a copy in a scratch
directory, against a local HTTPS update server with the test CA that serves what the release
tool (tools/publish_update.sh) wrote with the test build's signing key. A yes replaces the
program file byte for byte and restarts the same process with the same command line and
environment; a no or a closed box downloads nothing; version answers that offer nothing stay
silent; a slow download shows its progress and stops on Cancel or on the main window's close,
leaving no partial file; a failed download or verification, or a directory the user may not write, shows
"Update Error" and leaves the program file as it was; a program directory on its own file
system still updates; an update while connected leaves the old core and the desktop proxy up
and the restarted program connected to them, and a session end from the install on ends the
program after its clean-up, never in a restart."""

import glob
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import unittest

import harness
import ui_support as u

VERSION_PATH = "/cn/linux/version.json"
PROGRAM_PATH = "/cn/linux/verarovuv_linux"
SIG_PATH = PROGRAM_PATH + ".minisig"
NEW_VERSION = "1.0.10"
RESOURCES = ("languages.json", "favicon.ico", "xray", "geoip.dat", "geosite.dat")
MARKER = b"\0verarovuv update test build\n"  # appended to the ELF file; it still runs
CHECK_TIME_OUT_S = 5
PROGRESS_TITLE = "Downloading Update"
GLIB_LOG = re.compile(r"^\([\w.-]+:\d+\): [\w-]+-(WARNING|CRITICAL|DEBUG|INFO|MESSAGE) \*\*: ")


def key_dir():
    return os.environ.get("VERAROVUV_UPDATE_KEY_DIR") or os.path.join(
        os.path.dirname(harness.bin_dir()), "test-update-key")


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def publish(out, version, program, key):
    """Runs the release tool; the folder it wrote."""
    r = subprocess.run(["sh", os.path.join(harness.source_dir(), "tools", "publish_update.sh"),
                        version, key, out, program], capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise RuntimeError("publish_update.sh failed: " + r.stderr)
    return out


def downloads_left():
    return glob.glob("/tmp/verarovuv_new*")


def proc_cmdline(pid):
    return read_bytes(f"/proc/{pid}/cmdline").split(b"\0")[:-1]


def open_files(pid):
    """Where each descriptor of the process points."""
    out = {}
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            out[int(fd)] = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            pass
    return out


def console_lines(text):
    """The lines a program wrote itself, without the toolkit's log messages (such as GTK's
    warning about a locale the machine lacks) and their continuation lines."""
    return [line for line in text.splitlines()
            if line.strip() and not GLIB_LOG.match(line) and not line.startswith("\t")]


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2):
            return True
    except OSError:
        return False


class Update(harness.SessionCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.work = tempfile.mkdtemp(prefix="verarovuv-update-")
        os.chmod(cls.work, 0o755)
        key = os.path.join(key_dir(), "minisign.key")
        new_build = os.path.join(cls.work, "new-build")
        with open(new_build, "wb") as f:
            f.write(read_bytes(os.path.join(harness.bin_dir(), "verarovuv")) + MARKER)
        cls.release = publish(os.path.join(cls.work, "release"), NEW_VERSION, new_build, key)
        # The same build published as an older release: a validly signed replay.
        cls.old_release = publish(os.path.join(cls.work, "old-release"), "1.0.8", new_build, key)
        # Another key pair's signature over the same file.
        other = os.path.join(cls.work, "other-key")
        os.makedirs(other)
        subprocess.run(["minisign", "-G", "-W", "-p", other + "/k.pub", "-s", other + "/k.key"],
                       check=True, capture_output=True, stdin=subprocess.DEVNULL)
        cls.other_release = publish(os.path.join(cls.work, "other-release"), NEW_VERSION,
                                    new_build, other + "/k.key")
        with open(os.path.join(cls.work, "changed-build"), "wb") as f:
            f.write(read_bytes(new_build) + b"changed after signing\n")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)
        super().tearDownClass()

    def setUp(self):
        for name in ("no_proxy", "NO_PROXY", "http_proxy", "https_proxy", "all_proxy"):
            os.environ.pop(name, None)
        u.reset(self.s)
        u.logged_in(self.s)
        for leftover in downloads_left():
            os.remove(leftover)
        self.server = u.FakeService(u.ACCOUNT_PORT, {}, tls=True).__enter__()
        self.addCleanup(self.server.close)
        self.addCleanup(u.kill_cores, self.s)

    # --- helpers ----------------------------------------------------------------------

    def routes(self, version=None, release=None, program=None, extra=None):
        release = release or self.release
        routes = {
            VERSION_PATH: version if version is not None else {"json": {"version": NEW_VERSION}},
            PROGRAM_PATH: {"body_file": program or os.path.join(release, "verarovuv_linux")},
            SIG_PATH: {"body_file": os.path.join(release, "verarovuv_linux.minisig")},
        }
        routes.update(extra or {})
        return routes

    def program_dir(self, writable=True, mount_tmpfs=False):
        """A copy of the built program with its resources in a scratch directory."""
        d = tempfile.mkdtemp(prefix="program-", dir=self.work)
        os.chmod(d, 0o755)
        self.addCleanup(shutil.rmtree, d, True)
        if mount_tmpfs:
            # Room for the copy and a new build beside it, sized from the files (a sanitizer
            # build's are several times larger), with a MiB to spare.
            held = sum(os.path.getsize(os.path.join(harness.bin_dir(), n))
                       for n in ("verarovuv",) + RESOURCES)
            held += os.path.getsize(os.path.join(self.release, "verarovuv_linux"))
            subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={held + (1 << 20)},mode=755",
                            "tmpfs", d], check=True)
            self.addCleanup(subprocess.run, ["umount", "-l", d])
        for name in ("verarovuv",) + RESOURCES:
            shutil.copy2(os.path.join(harness.bin_dir(), name), os.path.join(d, name))
        if writable:
            for path in [d] + [os.path.join(d, n) for n in os.listdir(d)]:
                self.s._chown(path)
        elif os.geteuid() != 0:
            os.chmod(d, 0o555)
            self.addCleanup(os.chmod, d, 0o755)
        return os.path.join(d, "verarovuv")

    def start_in(self, program, lang):
        """The program under LANG=lang, ended by the caller."""
        return self.s.start(program=program, argv0=program, env={"LANG": lang},
                            unset=["NO_AT_BRIDGE"])

    def start(self, program, args=()):
        p = self.s.start(program=program, argv0=program, args=args, unset=["NO_AT_BRIDGE"])
        self.addCleanup(u.end, p)
        return p

    def offer(self, p):
        """Waits for the update offer; checks its text and returns the box."""
        u.wait_box(self.s, u.message("update_available"), 20)
        labels = harness.accessible_labels(self.s, pid=p.pid)
        self.assertIn(u.message("optional_update_msg") + "\nv" + NEW_VERSION, labels)
        return self.s.wait_window(u.title_regex(u.message("update_available")), 5)

    def answer_yes(self, p):
        box = self.offer(p)
        self.s.key(box, "alt+y")
        self.s.wait_no_window(u.title_regex(u.message("update_available")), 10)

    def error_text(self, p):
        """The "Update Error" box's text; the box is acknowledged."""
        u.wait_box(self.s, "Update Error", 30)
        labels = harness.accessible_labels(self.s, pid=p.pid)
        u.acknowledge(self.s, "Update Error")
        return "\n".join(labels)

    def download_requests(self):
        return self.server.requests(PROGRAM_PATH) + self.server.requests(SIG_PATH)

    def assert_only_main_window(self, main):
        u.settle(1.0)
        self.assertEqual([self.s.window_name(w) for w in self.s.find_windows(".") if w != main],
                         [])

    def assert_restarted(self, p, program, args, environ_before, old_inode):
        """The same process now runs the new program file, with the same command line and
        environment, holding the instance lock once."""
        self.assertTrue(harness.wait_until(
            lambda: os.stat(f"/proc/{p.pid}/exe").st_ino != old_inode, 20),
            "the process image was not replaced: " + p.stderr_text())
        self.assertTrue(p.running())
        self.assertEqual(os.readlink(f"/proc/{p.pid}/exe"), program)
        self.assertEqual(os.stat(f"/proc/{p.pid}/exe").st_ino, os.stat(program).st_ino)
        self.assertEqual(read_bytes(program),
                         read_bytes(os.path.join(self.release, "verarovuv_linux")))
        self.assertTrue(os.stat(program).st_mode & 0o100)
        self.assertEqual(proc_cmdline(p.pid), [program.encode()] + [a.encode() for a in args])
        self.assertEqual(read_bytes(f"/proc/{p.pid}/environ"), environ_before)
        # The restarted program shows its window again, then holds the lock exactly once:
        # no descriptor of the old image survived, the lock's included.
        self.s.wait_window(u.main_title(), 20, visible=not args)
        files = open_files(p.pid)
        self.assertEqual(list(files.values()).count(harness.LOCK_FILE), 1, files)
        self.assertEqual([f for f in files.values() if "verarovuv_new" in f], [])
        second = self.s.start()
        self.assertEqual(second.wait(15), 0)
        self.assertIn("Already running", second.stdout_text())
        self.assertEqual(downloads_left(), [])
        self.assertEqual([n for n in os.listdir(os.path.dirname(program)) if "new" in n], [])

    def yes_and_restart(self, program, args=()):
        p = self.start(program, args)
        old_inode = os.stat(program).st_ino
        environ_before = read_bytes(f"/proc/{p.pid}/environ")
        self.answer_yes(p)
        # The restarted program checks again; this time nothing is offered.
        self.server.set_routes(self.routes(version={"status": 404, "body": "gone"}))
        u.wait_box(self.s, "Update", 60)
        labels = harness.accessible_labels(self.s, pid=p.pid)
        self.assertIn("Update complete! Restarting...", labels)
        u.acknowledge(self.s, "Update")
        self.assert_restarted(p, program, list(args), environ_before, old_inode)
        self.assertEqual(len(self.server.requests(PROGRAM_PATH)), 1)
        # The restarted program's check runs on a worker of its own: its request may still be
        # on the way (a sanitizer build on a loaded machine is slow to get there).
        harness.wait_until(lambda: len(self.server.requests(VERSION_PATH)) >= 2, 30)
        self.assertEqual(len(self.server.requests(VERSION_PATH)), 2)
        return p

    def assert_failed_update(self, routes, expected_text, program=None):
        program = program or self.program_dir()
        before = read_bytes(program)
        self.server.set_routes(routes)
        p = self.start(program)
        main = self.s.wait_window(u.main_title(), 20)
        self.answer_yes(p)
        text = self.error_text(p)
        self.assertIn(expected_text, text)
        self.assertEqual(read_bytes(program), before)
        self.assertEqual(downloads_left(), [])
        self.assertEqual([n for n in os.listdir(os.path.dirname(program)) if "new" in n], [])
        # The program goes on as it was.
        self.assertTrue(p.running())
        self.assert_only_main_window(main)
        u.close_window(self.s, main)
        self.assertEqual(p.wait(15), 0)

    # --- cases --------------------------------------------------------------------------

    def test_yes_replaces_the_program_and_restarts_it_with_the_same_arguments(self):
        self.server.set_routes(self.routes())
        program = self.program_dir()
        p = self.yes_and_restart(program, args=["1"])
        sig = self.server.requests(SIG_PATH)
        self.assertEqual(len(sig), 1)
        self.assertEqual(console_lines(p.stdout_text()), [])
        # Neither image, the old one up to its exec nor the restarted one, trips the toolkit.
        self.assertEqual([l for l in p.stderr_text().splitlines()
                          if GLIB_LOG.match(l) and "CRITICAL" in l], [], p.stderr_text())

    def test_no_or_a_closed_box_downloads_nothing(self):
        self.server.set_routes(self.routes())
        program = self.program_dir()
        before = read_bytes(program)
        for answer in ("alt+n", "alt+F4"):
            with self.subTest(answer=answer):
                self.server.set_routes(self.routes())
                p = self.start(program)
                main = self.s.wait_window(u.main_title(), 20)
                box = self.offer(p)
                self.s.key(box, answer)
                self.assert_only_main_window(main)
                self.assertEqual(self.download_requests(), [])
                self.assertEqual(read_bytes(program), before)
                self.assertEqual(downloads_left(), [])
                u.close_window(self.s, main)
                self.assertEqual(p.wait(15), 0)
        # Nothing was stored: the next start offers again.
        p = self.start(program)
        self.offer(p)

    def test_version_answers_that_offer_nothing_are_silent(self):
        program = self.program_dir()
        answers = [
            ("404", {"status": 404, "body": "not here"}),
            ("500", {"status": 500, "json": {"version": NEW_VERSION}}),
            ("not JSON", {"body": "version 1.0.10"}),
            ("an array", {"json": [{"version": NEW_VERSION}]}),
            ("no version", {"json": {"latest": NEW_VERSION}}),
            ("null", {"json": {"version": None}}),
            ("a number", {"json": {"version": 2}}),
            ("equal", {"json": {"version": "1.0.9"}}),
            ("older", {"json": {"version": "1.0.8"}}),
            ("a letter", {"json": {"version": "1.1.0b"}}),
            ("no answer within the time-out", {"hang": True}),
        ]
        for name, answer in answers:
            with self.subTest(answer=name):
                self.server.set_routes(self.routes(version=answer))
                count = len(self.server.requests(VERSION_PATH))
                p = self.start(program)
                main = self.s.wait_window(u.main_title(), 20)
                self.assertTrue(harness.wait_until(
                    lambda: len(self.server.requests(VERSION_PATH)) > count, 15))
                if answer.get("hang"):
                    u.settle(CHECK_TIME_OUT_S + 3)  # past the check's read time-out
                self.assert_only_main_window(main)
                self.assertEqual(self.download_requests(), [])
                u.close_window(self.s, main)
                self.assertEqual(p.wait(15), 0)
                self.assertEqual(console_lines(p.stdout_text()), [])
                # Nothing on standard error either: the code is read from the saved file, so
                # the missing keyring has nothing to say.
                self.assertEqual(console_lines(p.stderr_text()), [])

    def test_failed_downloads_and_verifications_leave_the_program_file(self):
        cases = [
            ("download answered 404",
             self.routes(extra={PROGRAM_PATH: {"status": 404, "body": "<h1>Not Found</h1>"}}),
             "404"),
            ("signature answered 404",
             self.routes(extra={SIG_PATH: {"status": 404, "body": "<h1>Not Found</h1>"}}),
             "404"),
            ("file changed after signing",
             self.routes(program=os.path.join(self.work, "changed-build")),
             "does not match its signature"),
            ("another key's signature", self.routes(release=self.other_release), "another key"),
            ("signature of an older release", self.routes(release=self.old_release),
             "not for the offered version"),
        ]
        for name, routes, expected in cases:
            with self.subTest(case=name):
                self.assert_failed_update(routes, expected)

    def test_slow_download_shows_its_progress_and_cancel_or_close_stops_it(self):
        """The progress window speaks the chosen language; its Cancel, or the main window's
        close, stops the download and leaves the program file as it was."""
        # 4 KiB a second, 48 MiB announced: it runs until it is stopped.
        slow = {"drip": {"bytes": 48 * 1024 * 1024, "chunk": 4096, "interval": 1}}
        program = self.program_dir()
        before = read_bytes(program)
        for how, table, lang in (("cancel", "en", "en_US.UTF-8"), ("cancel", "zh", "zh_CN.UTF-8"),
                                 ("close the main window", "en", "en_US.UTF-8")):
            with self.subTest(how=how, lang=lang):
                u.reset(self.s)
                u.logged_in(self.s)
                self.server.set_routes(self.routes(extra={PROGRAM_PATH: slow}))
                p = self.start_in(program, lang)
                try:
                    self.stop_a_slow_download(p, how, table)
                finally:
                    u.end(p)
                self.assertEqual(downloads_left(), [])
                self.assertEqual(read_bytes(program), before)

    def stop_a_slow_download(self, p, how, table):
        main = self.s.wait_window(u.main_title(table), 20)
        offer = u.message("update_available", table)
        u.wait_box(self.s, offer, 20)
        self.s.key(self.s.wait_window(u.title_regex(offer), 5), "alt+y")
        progress_title = u.title_regex(u.text("update_progress_title", table))
        progress = self.s.wait_window(progress_title, 20)
        self.assertTrue(harness.wait_until(lambda: downloads_left() != [], 20))
        # Bytes so far and of how many, in the table's words (the toolkit puts a no-break
        # space before the unit).
        size = r"[\d.,]+\s\w?B"
        shown = re.compile("^" + re.escape(u.text("update_progress_of", table))
                           .replace(re.escape("{received}"), size)
                           .replace(re.escape("{total}"), r"50\.3\sMB") + "$")
        self.assertTrue(harness.wait_until(lambda: any(
            shown.match(label) for label in harness.accessible_labels(self.s, pid=p.pid)), 20),
            harness.accessible_labels(self.s, pid=p.pid))
        # The main window answers meanwhile: its check box writes the choice.
        self.s.press(main, *u.controls(table)["main_autostart"])
        self.assertTrue(harness.wait_until(
            lambda: self.s.read_state("autostart_state.txt") == "1", 10))
        if how == "cancel":
            self.s.press(progress, "push button", u.text("update_progress_cancel", table))
            self.s.wait_no_window(progress_title, 15)
            self.assertTrue(harness.wait_until(lambda: downloads_left() == [], 10),
                            downloads_left())
            self.assertTrue(p.running())
            self.assert_only_main_window(main)  # no "Update Error" either
        u.close_window(self.s, main)
        self.assertEqual(p.wait(15), 0)

    def test_program_directory_the_user_may_not_write(self):
        program = self.program_dir(writable=False)
        self.assert_failed_update(self.routes(), "Permission denied", program)

    def test_program_directory_on_its_own_file_system(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a file system needs root")
        program = self.program_dir(mount_tmpfs=True)
        self.assertNotEqual(os.stat(os.path.dirname(program)).st_dev, os.stat("/tmp").st_dev)
        self.server.set_routes(self.routes())
        self.yes_and_restart(program)

    def test_program_replaced_on_disk_refuses_the_update_plainly(self):
        """A package upgrade renames a new file over the running program's: a yes to the offer
        downloads nothing and says, in the chosen language, that the program was changed on
        disk and wants a restart."""
        for table, lang in (("en", "en_US.UTF-8"), ("zh", "zh_CN.UTF-8")):
            with self.subTest(lang=lang):
                u.reset(self.s)
                u.logged_in(self.s)
                self.server.set_routes(self.routes())
                program = self.program_dir()
                p = self.start_in(program, lang)
                try:
                    self.refused_after_replacement(p, program, table)
                finally:
                    u.end(p)

    def refused_after_replacement(self, p, program, table):
        """The offer answered yes after the program file was replaced under p: the refusal."""
        main = self.s.wait_window(u.main_title(table), 20)
        # As apt and dpkg do: the new file is written beside it, then renamed over it.
        new_file = os.path.join(os.path.dirname(program), ".verarovuv.dpkg-new")
        shutil.copy2(program, new_file)
        self.s._chown(new_file)
        os.rename(new_file, program)
        replaced = read_bytes(program)
        downloads = len(self.download_requests())
        offer = u.message("update_available", table)
        u.wait_box(self.s, offer, 20)
        self.s.key(self.s.wait_window(u.title_regex(offer), 5), "alt+y")
        text = self.error_text(p)
        self.assertIn(u.message("update_program_replaced", table), text)
        self.assertNotIn("(deleted)", text)
        self.assertEqual(len(self.download_requests()), downloads)
        self.assertEqual(read_bytes(program), replaced)
        self.assertEqual(downloads_left(), [])
        self.assertTrue(p.running())
        u.close_window(self.s, main)
        self.assertEqual(p.wait(15), 0)

    def connected_until_restart(self):
        """A connected program whose update has been installed, its "Update complete!
        Restarting..." box open; the process, its program file, the core's pid, and what
        assert_restarted needs."""
        release_file = os.path.join(self.work, "release-version-answer")
        if os.path.exists(release_file):
            os.remove(release_file)
        self.addCleanup(lambda: os.path.exists(release_file) and os.remove(release_file))
        held = {"json": {"version": NEW_VERSION}, "hold_until": release_file}
        self.server.set_routes(self.routes(version=held, extra={
            "/getuserinfo": {"json": {"zone": "ap-northeast-1", "v2rayurl": u.SHARE_LINK}}}))
        program = self.program_dir()
        p = self.start(program)
        old_inode = os.stat(program).st_ino
        environ_before = read_bytes(f"/proc/{p.pid}/environ")
        main = self.s.wait_window(u.main_title(), 20)
        self.assertTrue(self.s.wait_file(os.path.join(self.s.state_dir, "config.json"), 15))
        self.s.press(main, *u.MAIN_CONNECT)
        u.acknowledge(self.s, "Information", 30)
        pattern = u.core_pattern(self.s)
        cores = subprocess.run(["pgrep", "-f", pattern], capture_output=True, text=True).stdout
        self.assertEqual(len(cores.split()), 1)
        self.assertEqual(u.proxy_settings(self.s), u.SWITCHED_ON)

        # Now the update server answers the check, held until here.
        with open(release_file, "w"):
            pass
        self.answer_yes(p)
        # The restarted program finds nothing newer, and no configuration that would restart
        # the core: the one it finds running is the one it serves with.
        self.server.set_routes(self.routes(version={"status": 404, "body": "gone"}))
        u.wait_box(self.s, "Update", 60)
        return p, program, cores.split(), old_inode, environ_before

    def assert_switched_off_and_ended(self, p):
        """The process ended by itself after the session end's clean-up."""
        self.assertEqual(p.wait(60), 0, p.stderr_text())
        self.assertEqual(self.s.gsettings_get("org.gnome.system.proxy", "mode"), "'none'")
        self.assertEqual(u.cores(self.s), 0)

    def test_update_while_connected_keeps_the_connection(self):
        # The probe answers, so the connection works however many watchdog cycles pass.
        probe = u.FakeService(18080, {"/generate_204": {"status": 204}}).__enter__()
        self.addCleanup(probe.close)
        p, program, cores, old_inode, environ_before = self.connected_until_restart()
        u.acknowledge(self.s, "Update")
        self.assert_restarted(p, program, [], environ_before, old_inode)

        # The old core still serves both listeners, the desktop still points at it, and the
        # restarted program knows it: connected, the core's output in its file, not a pipe.
        pattern = u.core_pattern(self.s)
        after = subprocess.run(["pgrep", "-f", pattern], capture_output=True, text=True).stdout
        self.assertEqual(after.split(), cores)
        self.assertEqual([os.readlink(f"/proc/{cores[0]}/fd/{fd}") for fd in (1, 2)],
                         [os.path.join(self.s.state_dir, "xray.log")] * 2)
        self.assertTrue(port_open(1080) and port_open(10809))
        self.assertEqual(u.proxy_settings(self.s), u.SWITCHED_ON)
        main = self.s.wait_window(u.main_title(), 20)
        want = u.text("status_working")
        self.assertTrue(harness.wait_until(
            lambda: want in harness.accessible_labels(self.s, pid=p.pid), 15, 0.5))
        # Disconnect acts on the adopted core.
        self.s.press(main, *u.MAIN_DISCONNECT)
        u.acknowledge(self.s, "Information", 30)
        self.assertEqual(self.s.gsettings_get("org.gnome.system.proxy", "mode"), "'none'")
        self.assertTrue(harness.wait_until(lambda: u.cores(self.s) == 0, 10))
        # A core of the restarted program takes the session-end signals as any program does.
        self.s.press(main, *u.MAIN_CONNECT)
        u.acknowledge(self.s, "Information", 30)
        core = subprocess.run(["pgrep", "-f", pattern], capture_output=True, text=True).stdout
        with open(f"/proc/{core.split()[0]}/status") as f:
            blocked = int(next(line for line in f if line.startswith("SigBlk:")).split()[1], 16)
        for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            self.assertFalse(blocked & (1 << (sig - 1)), hex(blocked))
        # A close switches off what it connected.
        u.close_window(self.s, main)
        self.assert_switched_off_and_ended(p)

    def test_login_window_closed_after_the_restart_switches_off(self):
        """A restarted program that asks for a login again: closing its login window ends
        the connection it found before the program ends."""
        p = self.connected_until_restart()[0]
        os.remove(os.path.join(self.s.state_dir, "auto_login.txt"))
        u.acknowledge(self.s, "Update")
        login = self.s.wait_window(u.login_title(), 20)
        self.assertTrue(port_open(1080) and port_open(10809))
        self.assertEqual(u.proxy_settings(self.s), u.SWITCHED_ON)
        u.close_window(self.s, login)
        self.assert_switched_off_and_ended(p)

    def test_session_end_during_the_restart_switches_off_and_ends(self):
        """A signal while "Update complete! Restarting..." waits ends the program with the
        clean-up and no exec; one that comes as the exec runs is taken by the restarted
        program, which ends the connection it found."""
        for case in ("while the box waits", "during the exec"):
            with self.subTest(case):
                u.reset(self.s)
                u.logged_in(self.s)
                p, program, _, old_inode, _ = self.connected_until_restart()
                if case == "during the exec":
                    buttons = self.s.find_controls("push button", within=("alert", None))
                    self.s.click_at(buttons[0])
                    self.assertTrue(harness.wait_until(
                        lambda: os.stat(f"/proc/{p.pid}/exe").st_ino != old_inode, 20, 0.005))
                os.kill(p.pid, signal.SIGTERM)
                self.assert_switched_off_and_ended(p)
                # The new file is in place either way; only the exec restarts the check.
                self.assertEqual(read_bytes(program),
                                 read_bytes(os.path.join(self.release, "verarovuv_linux")))
                if case == "while the box waits":  # the first case: the server's first program
                    self.assertEqual(len(self.server.requests(VERSION_PATH)), 1)

if __name__ == "__main__":
    unittest.main()
