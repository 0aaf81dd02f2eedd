"""The packages as `make package` makes them, from a clean clone of the tree under test.

Run as a program (the set-up of the package tests) it builds them once into a folder of the
build tree: `package_build.py SOURCE_DIR PACKAGE_DIR`. The tree under test is its tracked
files as they stand, committed or not (`git stash create` makes a commit of them without
touching the tree or its branches); files git does not track are not in it. The tests then
read the packages from there, and the reproducibility test clones the same commit again.
"""

import os
import shutil
import subprocess
import sys

import harness

# A build on two cores of a loaded machine took about 8 minutes.
BUILD_TIMEOUT = 1500


def package_dir():
    return os.environ.get("VERAROVUV_PACKAGE_DIR") or os.path.join(
        os.path.dirname(harness.bin_dir()), "package-build")


def first_clone():
    return os.path.join(package_dir(), "first", "verarovuv")


def packages(clone):
    """{".deb": path, ".rpm": path} of the packages in a clone's build-package/."""
    out = os.path.join(clone, "build-package")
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


def build(source, commit, clone, umask=0o022, env=None, wrapper=()):
    """Clones commit from source into clone and runs `make package DEV_PACKAGE=ON` there
    under umask and env (added to a copy of this process's), through wrapper (a command
    prefix); returns make's output. Raises with the output when a step fails."""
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
                 [*wrapper, "make", "-C", clone, "package", "DEV_PACKAGE=ON"]]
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


def main(source, out):
    commit = snapshot_commit(source)
    os.makedirs(out, exist_ok=True)
    # The commit is written only once its packages are there, so a failed build leaves none.
    marker = os.path.join(out, "commit")
    if os.path.exists(marker):
        os.remove(marker)
    output = build(source, commit, os.path.join(out, "first", "verarovuv"))
    print(output[-2000:])
    with open(marker, "w") as f:
        f.write(commit + "\n")


if __name__ == "__main__":
    main(*sys.argv[1:])
