#!/bin/sh
# isolated.sh COMMAND [ARG...]: runs COMMAND in network, mount and process-id namespaces of its
# own, with only a loopback interface, an empty /tmp and a /proc that shows only its processes.
# The fixed loopback ports, the lock file under /tmp and the process ids the tests look for
# then never meet another test, another test run or a real instance of the program, so such
# tests may run side by side. Needs root; the tests' own X servers start inside.
set -eu

if [ "${1:-}" != "--inside" ]; then
  # unshare makes the new mounts private, so nothing below reaches the machine's /tmp; when
  # it is killed (a ctest time-out) every process of the namespace goes with it.
  exec unshare --net --mount --pid --fork --kill-child --mount-proc -- sh "$0" --inside "$@"
fi
shift

ip link set lo up
# A checkout under /tmp (a CI clone, say) stays reachable: the old /tmp is held under a
# private mount on /mnt and the source and build trees are bound back into the new one.
under_tmp() { case "$1" in /tmp/?*) return 0 ;; *) return 1 ;; esac; }
held=false
for dir in "${VERAROVUV_SOURCE_DIR:-}" "${VERAROVUV_BUILD_DIR:-}"; do
  if under_tmp "$dir"; then held=true; fi
done
if $held; then
  mount -t tmpfs -o mode=0700 verarovuv-test-hold /mnt
  mkdir /mnt/tmp
  mount --bind /tmp /mnt/tmp
fi
mount -t tmpfs -o mode=1777 verarovuv-test-tmp /tmp
for dir in "${VERAROVUV_SOURCE_DIR:-}" "${VERAROVUV_BUILD_DIR:-}"; do
  under_tmp "$dir" || continue
  mkdir -p "$dir"
  mount --bind "/mnt/tmp/${dir#/tmp/}" "$dir"
done
# The directories X servers and session managers put their sockets in, as a system would
# have them.
mkdir -m 1777 /tmp/.X11-unix /tmp/.ICE-unix
# The machine's /run/systemd describes seats and sessions that are not ours (a GNOME Shell
# started here would ask logind about them and abort), and /run/dbus is where a test's own
# empty system bus puts its socket (tests/e2e/gnome_shell.py): both start empty here.
for dir in /run/systemd /run/dbus; do
  mkdir -p "$dir"
  mount -t tmpfs -o mode=0755 "verarovuv-test-${dir#/run/}" "$dir"
done
# Every namespace's first X server is display :0, and an X server has xkbcomp write its
# keyboard map to the machine-wide /var/lib/xkb/server-<display>.xkm, then reads and deletes
# it: two tests starting their servers at once clobber each other's file and one server dies
# with "Failed to activate virtual core keyboard". Each namespace gets a directory of its own.
if [ -d /var/lib/xkb ]; then
  mount -t tmpfs -o mode=0755 verarovuv-test-xkb /var/lib/xkb
fi
# Not exec'd: this shell stays the namespace's first process and reaps what is orphaned, so
# the test never inherits processes it did not start and gets the usual signal handling.
status=0
"$@" || status=$?
exit "$status"
