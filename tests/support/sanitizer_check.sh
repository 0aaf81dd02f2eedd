#!/bin/sh
# sanitizer_check.sh REPORTS NAME COMMAND [ARG...]: runs one test of a sanitizer build and
# fails it when a sanitized program left a report. The programs write their reports as files
# (tests/support/sanitizer_defaults.cpp) into REPORTS/NAME, named to them through
# VERAROVUV_SANITIZER_REPORTS, or, started without it, into REPORTS/unattributed; each report
# is shown in the test's output.
set -u
reports=$1
name=$2
shift 2
dir="$reports/$name"
rm -rf "$dir"
mkdir -p "$dir"
# The end-to-end tests run the program as an unprivileged test user.
chmod 1777 "$dir"
since="$reports/$name.start"
: >"$since"
export VERAROVUV_SANITIZER_REPORTS="$dir"

status=0
"$@" || status=$?

found=$( (find "$dir" -type f; find "$reports/unattributed" -type f -newer "$since") | sort)
for f in $found; do
  echo "== sanitizer report: $f =="
  cat "$f"
done
if [ -n "$found" ] && [ "$status" = 0 ]; then
  echo "the test passed, but a sanitized program reported a fault (above)"
  status=1
fi
rm -f "$since"
exit "$status"
