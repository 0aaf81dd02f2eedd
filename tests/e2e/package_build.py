"""The packages as `make package` makes them, from clean clones of the tree under test.

Run as a program it is the set-up of the package tests, in three steps that ctest runs as
fixtures: `package_build.py commit SOURCE PACKAGE_DIR` records the commit under test;
`first` builds its packages into PACKAGE_DIR/first, which the package tests read; `second`
builds the same commit again elsewhere, later and otherwise (see second()), into
PACKAGE_DIR/second, which the reproducibility test compares with the first. The two builds run
side by side, each on one core. The tree under test is its tracked files as they stand,
committed or not (`git stash create` makes a commit of them without touching the tree or its
branches); files git does not track are not in it.
"""

import os
import shutil
import subprocess
import sys
import tempfile

import harness

# Each step of a build; the build itself, on one core of a loaded machine, takes several minutes.
BUILD_TIMEOUT = 1700


def package_dir():
    return os.environ.get("VERAROVUV_PACKAGE_DIR") or os.path.join(
        os.path.dirname(harness.bin_dir()), "package-build")


def first_clone():
    return os.path.join(package_dir(), "first", "verarovuv")


def second_dir():
    """The second build's packages and make's output (make.log), copied out of its clone."""
    return os.path.join(package_dir(), "second")


def commit_under_test():
    with open(os.path.join(package_dir(), "commit"), encoding="utf-8") as f:
        return f.read().strip()


def faketime_library():
    """libfaketime's path on this machine, for the clock ahead: its thread-safe form, as the
    compiler, the linker and rpmbuild run threads."""
    r = subprocess.run(["dpkg", "-L", "libfaketime"], capture_output=True, text=True)
    for line in r.stdout.splitlines():
        if line.endswith("/libfaketimeMT.so.1"):
            return line
    raise AssertionError("libfaketime is missing: install the package libfaketime")


def packages(clone=None, folder=None):
    """{".deb": path, ".rpm": path} of the packages in a clone's build-package/ (or in
    folder)."""
    out = folder or os.path.join(clone, "build-package")
    found = {}
    for suffix in (".deb", ".rpm"):
        names = [n for n in os.listdir(out) if n.endswith(suffix)]
        assert len(names) == 1, (suffix, names)
        found[suffix] = os.path.join(out, names[0])
    return found


def snapshot_commit(source):
    """The commit of the tree's tracked files as they stand: HEAD when nothing changed."""
    run = lambda *argv: subprocess.run(["git", "-C", source, *argv], capture_output=True,
                                       text=True, check=True, timeout=60).stdout.strip()
    return run("stash", "create") or run("rev-parse", "HEAD")


def build(source, commit, clone, umask=0o022, env=None):
    """Clones commit from source into clone and runs `make package DEV_PACKAGE=ON` there on
    one core, under umask and env (added to a copy of this process's); returns make's output.
    Raises with the output when a step fails."""
    shutil.rmtree(clone, ignore_errors=True)
    os.makedirs(os.path.dirname(clone), exist_ok=True)
    full_env = dict(os.environ)
    # An outer make's jobserver is not this make's; the time stamp is the clone's commit's.
    for name in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "SOURCE_DATE_EPOCH", "DESTDIR"):
        full_env.pop(name, None)
    full_env.update(env or {})
    old = os.umask(umask)
    try:
        steps = [["git", "clone", "--quiet", "--no-checkout", "--shared", source, clone],
                 ["git", "-C", clone, "checkout", "--quiet", commit],
                 ["make", "-C", clone, "package", "DEV_PACKAGE=ON", "JOBS=1"]]
        output = ""
        for argv in steps:
            r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               text=True, env=full_env, timeout=BUILD_TIMEOUT)
            output += r.stdout
            if r.returncode != 0:
                raise AssertionError(f"{' '.join(argv)} failed ({r.returncode}):\n{output}")
        return output
    finally:
        os.umask(old)


def done_marker(step):
    """Holds the commit once the step's packages are there, so a failed build leaves none."""
    return os.path.join(package_dir(), step + ".done")


def record_commit(source):
    os.makedirs(package_dir(), exist_ok=True)
    for step in ("first", "second"):
        if os.path.exists(done_marker(step)):
            os.remove(done_marker(step))
    with open(os.path.join(package_dir(), "commit"), "w", encoding="utf-8") as f:
        f.write(snapshot_commit(source) + "\n")


def first(source):
    """Under umask 022 at the real time, in the build tree."""
    commit = commit_under_test()
    output = build(source, commit, first_clone())
    print(output[-2000:])
    with open(done_marker("first"), "w", encoding="utf-8") as f:
        f.write(commit + "\n")


def second(source):
    """Whatever a build would take from its machine instead of the commit (file times, folder
    permissions, the build's path and file system, archive order, the user, the time zone, a
    date) makes its packages differ from the first's: this one runs in another folder, of
    another depth and name, under /tmp (a file system of its own when the tests run
    isolated), under umask 077, as another user name, in another time zone and with the clock
    three days ahead."""
    commit = commit_under_test()
    work = tempfile.mkdtemp(prefix="verarovuv-second-")
    try:
        clone = os.path.join(work, "elsewhere", "tree")
        env = {"LD_PRELOAD": faketime_library(), "FAKETIME": "+3d",
               # The file times the kernel sets stay real, and so do make's own readings of
               # them and the monotonic clock that time-outs count on.
               "NO_FAKE_STAT": "1", "DONT_FAKE_MONOTONIC": "1",
               "TZ": "Pacific/Kiritimati", "LANG": "C.UTF-8", "USER": "someone-else"}
        output = build(source, commit, clone, umask=0o077, env=env)
        shutil.rmtree(second_dir(), ignore_errors=True)
        os.makedirs(second_dir())
        for path in packages(clone).values():
            shutil.copy2(path, second_dir())
        with open(os.path.join(second_dir(), "make.log"), "w", encoding="utf-8") as f:
            f.write(output)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(output[-2000:])
    with open(done_marker("second"), "w", encoding="utf-8") as f:
        f.write(commit + "\n")


STEPS = {"commit": record_commit, "first": first, "second": second}


if __name__ == "__main__":
    step, source, out = sys.argv[1:]
    os.environ["VERAROVUV_PACKAGE_DIR"] = out
    STEPS[step](source)
