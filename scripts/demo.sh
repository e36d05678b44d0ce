#!/usr/bin/env bash
# The main job: installs what is missing, builds zorva (the scanner, the
# self-contained scanner with the default signature base appended, the
# tests) and scans a copy of the demo host tree demo/host with Sigma on.
# Results go to out/.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
ZORVA_BUILD_DIR="$here/build" bash "$here/scripts/build.sh"
core="$here/build/zorva-core-selfcontained"
[[ -x "$core" ]] || { echo "missing $core (build target zorva_selfcontained)" >&2; exit 1; }

out="$here/out"
host="$out/host"
mkdir -p "$out"
rm -rf "$host"
cp -a "$here/demo/host" "$host"
# The EICAR anti-virus test file is written at run time, so that the
# repository itself holds no file that virus scanners flag.
python3 "$here/demo/plant_eicar.py" "$host/home/alice/Downloads/eicar.com"

log="$out/demo_zorva.log"
csv="$out/demo_zorva.csv"
set +e
"$core" --nodoublecheck -a FileScan --sigma -p "$host" -l "$log" -o "$csv" "$@"
status=$?
set -e
echo
echo "Findings:"
grep -E "ZORVA: (Alert|Warning|Notice):" "$log" | sed -E 's/^[^ ]+ [^ ]+ ZORVA: ([A-Za-z]+): MODULE: ([A-Za-z]+) MESSAGE: (.*)$/  \1 [\2] \3/' | cut -c1-220 || true
echo
echo "Log file: $log"
echo "CSV file: $csv"
exit $status
