#!/usr/bin/env bash
# The main job: installs what building and running need (not the tests'
# packages), builds zorva (the scanner, the self-contained scanner with the
# default signature base appended, the utility; not the tests) and scans a
# copy of the demo host tree demo/host with Sigma on. Results go to out/.
# scripts/test.sh installs the rest and builds the tests in the same folder.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
ZORVA_DEPS=build ZORVA_BUILD_DIR="$here/build" bash "$here/scripts/build.sh"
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
echo "Findings (level, score, file; for log lines also the line):"
python3 - "$log" "$host/" <<'PY' || true
import re, sys
log, root = sys.argv[1], sys.argv[2]
pat = re.compile(r" ZORVA: (Alert|Warning|Notice): MODULE: (Filescan|LogScan) MESSAGE: (.*)$")
for line in open(log, encoding="ascii", errors="replace"):
    m = pat.search(line)
    if not m:
        continue
    body = m.group(3)
    f = re.search(r"(?:FILE|OBJECT): (\S+)", body)
    sc = re.search(r"SCORE: (-?\d+)", body)
    el = re.search(r"ELEMENT: (.*?)(?: [A-Z_0-9]+: |$)", body)
    what = f.group(1).replace(root, "") if f else "?"
    if m.group(2) == "LogScan" and el:
        what += "  " + el.group(1)[:90]
    if " Sigma match on " in body:
        rule = re.search(r"REASON_1: (.*?) (?:MATCHED_1|SUBSCORE_1|DESC_1): ", body)
        what = "[Sigma: %s] %s" % (rule.group(1) if rule else "?", what)
    print("  %-7s %4s  %s" % (m.group(1), sc.group(1) if sc else "", what))
PY
echo
echo "Log file: $log"
echo "CSV file: $csv"
exit $status
