#!/usr/bin/env bash
# Runs the demo scan (FileScan with Sigma over a copy of demo/host) with two
# builds of the scanner and compares their log (text and JSON) and CSV
# outputs after masking what differs from run to run (time stamps, durations).
# Usage: compare-demo.sh OLD_PROGRAM NEW_PROGRAM
# Each program must have config/ beside it (as build/ and an unpacked
# release have). Exits 0 when the outputs agree, 1 with a diff when not.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
old=$(realpath "$1")
new=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

host="$work/host"
cp -a "$here/demo/host" "$host"
python3 "$here/demo/plant_eicar.py" "$host/home/alice/Downloads/eicar.com"

scan() {  # program tag extra-args...
  local prog=$1 tag=$2
  shift 2
  # The same tree for both programs: the file paths in the outputs agree.
  # The same output names for both: the argument list is logged.
  "$prog" --nodoublecheck --cmdlog -a FileScan --sigma -p "$host" \
    -l "$work/scan.log" -o "$work/scan.csv" "$@" >"$work/$tag.out" 2>&1 || true
  sed "s|$prog|<PROGRAM>|g" "$work/scan.log" >"$work/$tag.log"
  mv "$work/scan.csv" "$work/$tag.csv"
  rm -f "$work/scan.log"
}
scan "$old" old-text
scan "$new" new-text
scan "$old" old-json --json-file
scan "$new" new-json --json-file

mask() {
  sed -E \
    -e 's/[0-9]{4}-[0-9]{2}-[0-9]{2}[T ][0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]+)?(Z|[+-][0-9]{2}:?[0-9]{2})?/<TIME>/g' \
    -e 's/(DURATION: |"duration":")[^ "]*/\1<DURATION>/g' \
    -e 's/(ACCESSED: |"accessed":")[^ "]*/\1<ATIME>/g' \
    "$1"
}
status=0
for f in text.log text.csv json.log json.csv; do
  if ! diff -u <(mask "$work/old-$f") <(mask "$work/new-$f") >"$work/diff-$f"; then
    echo "DIFFERENT: $f"
    head -40 "$work/diff-$f"
    status=1
  else
    echo "same: $f ($(wc -l <"$work/new-$f") lines)"
  fi
done
exit $status
