#!/bin/sh
# Writes what the update server serves for one release into an output folder:
#   verarovuv_linux          the program file (UPDATE_URL serves it)
#   verarovuv_linux.minisig  its minisign signature, trusted comment "verarovuv <version>"
#   version.json             {"version": "<version>"} (VERSION_URL serves it)
# Usage: publish_update.sh VERSION SECRET_KEY_FILE OUTPUT_DIR PROGRAM_FILE
# Needs minisign. The program file must be a build of exactly that version, made with the
# public key that belongs to SECRET_KEY_FILE as its UPDATE_PUBLIC_KEY.
set -eu

if [ $# -ne 4 ]; then
  echo "usage: $0 VERSION SECRET_KEY_FILE OUTPUT_DIR PROGRAM_FILE" >&2
  exit 2
fi
version=$1 key=$2 out=$3 program=$4

# Digits separated by single dots: a version every build reads the same way.
case $version in
  ''|.*|*.|*..*|*[!0-9.]*)
    echo "$0: version must be numbers separated by dots, not '$version'" >&2
    exit 2 ;;
esac
[ -f "$key" ] || { echo "$0: no secret key file $key" >&2; exit 2; }
[ -f "$program" ] || { echo "$0: no program file $program" >&2; exit 2; }
command -v minisign >/dev/null || { echo "$0: minisign is not installed" >&2; exit 2; }

mkdir -p "$out"
tmp=$(mktemp -d "$out/.publish.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

cp "$program" "$tmp/verarovuv_linux"
chmod 755 "$tmp/verarovuv_linux"
minisign -S -s "$key" -m "$tmp/verarovuv_linux" -x "$tmp/verarovuv_linux.minisig" \
  -c "verarovuv $version" -t "verarovuv $version" >/dev/null
printf '{"version": "%s"}\n' "$version" > "$tmp/version.json"

# All three appear together; the version document last, as it should reach the server.
mv -f "$tmp/verarovuv_linux" "$tmp/verarovuv_linux.minisig" "$out/"
mv -f "$tmp/version.json" "$out/"
echo "$out: verarovuv_linux, verarovuv_linux.minisig, version.json for $version"
