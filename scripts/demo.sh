#!/usr/bin/env bash
# The main job: installs what is missing, builds zorva and scans the demo host
# tree under demo/host with the bundled signature base. Results go to out/.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
ZORVA_BUILD_DIR="$here/build" bash "$here/scripts/build.sh"
mkdir -p "$here/out"
core="$here/build/src/scanner/zorva-core"
log="$here/out/demo_zorva.log"
csv="$here/out/demo_zorva.csv"
set +e
"$core" --nodoublecheck -a FileScan -p "$here/demo/host" -l "$log" -o "$csv" "$@"
status=$?
set -e
echo
echo "Log file: $log"
echo "CSV file: $csv"
exit $status
