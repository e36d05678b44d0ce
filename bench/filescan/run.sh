#!/usr/bin/env bash
# File scan throughput: zorva-core --intense over real trees against
# `yara -N -r -p 1` with the same rules on the same tree, and a read+hash
# floor (cat | sha256sum). The scanner runs twice: with the rules alone (no
# hash list, so a file is hashed only when it is reported) and with the
# default base's hash IOCs added (one MD5, SHA-1 and SHA-256 each, so every
# file read gets all three digests). Prints per tree the medians, the wall-time ratio
# next to the CPU-time (user+system) ratio, and peak memory. A second pair
# runs both with two threads (`--threads 2`, `yara -p 2`): the scanner's
# speed-up over its own single-thread run and its ratio to `yara -p 2`.
#
#   bench/filescan/run.sh            # /usr/include and /usr/lib/x86_64-linux-gnu, 5 runs
#   TREES=/usr/share RUNS=3 bench/filescan/run.sh
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
TREES=${TREES:-${TREE:-/usr/include /usr/lib/x86_64-linux-gnu}}
RUNS=${RUNS:-5}
BUILD=${BUILD:-$ROOT/build-bench}

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORVA_BUILD_TESTS=OFF >/dev/null
# The whole program when it builds; otherwise (or with DRIVER=1) the
# stand-alone driver of the file scan pipeline, built from the same sources.
USE_DRIVER=${DRIVER:-0}
if [ "$USE_DRIVER" = 0 ] && ! ninja -C "$BUILD" -j2 zorva-core >"$WORK/build.log" 2>&1; then
  echo "zorva-core does not build; timing the pipeline driver instead"
  USE_DRIVER=1
fi
if [ "$USE_DRIVER" = 1 ]; then
  ninja -C "$BUILD" -j2 filescan_driver >/dev/null
  cp "$BUILD/src/scanner/filescan_driver" "$WORK/filescan-driver"
fi

# One rule text for both tools. The scanner reads its signatures beside its
# executable; the file name carries none of the words that pick another
# rule category.
mkdir -p "$WORK/zorva/signature-base/yara"
RULES="$WORK/zorva/signature-base/yara/bench.yar"
find "$ROOT/third_party/testdata/yara" \( -name '*.yar' -o -name '*.yara' \) -print0 | sort -z | xargs -0 cat >"$RULES"
# yara has no size limit: lift the scanner's, so both read every file.
mkdir -p "$WORK/zorva/config"
sed 's/^max_file_size_to_check *=.*/max_file_size_to_check = 100000000000/' "$ROOT/config/zorva.cfg" \
  >"$WORK/zorva/config/zorva.cfg"
# The same installation with the default hash lists.
cp -r "$WORK/zorva" "$WORK/zorvah"
mkdir -p "$WORK/zorvah/signature-base/iocs"
cp "$ROOT/signatures/signature-base/iocs/hash-iocs.txt" "$WORK/zorvah/signature-base/iocs/"
bench_tree() {
  local tree=$1
if [ "$USE_DRIVER" = 1 ]; then
  ZORVA="$WORK/filescan-driver $WORK/zorva $tree --intense"
  ZORVAH="$WORK/filescan-driver $WORK/zorvah $tree --intense"
else
  cp "$BUILD/src/scanner/zorva-core" "$WORK/zorva/"
  cp "$BUILD/src/scanner/zorva-core" "$WORK/zorvah/"
  ZORVA="$WORK/zorva/zorva-core --intense --fsonly --nolog --nocsv -p $tree"
  ZORVAH="$WORK/zorvah/zorva-core --intense --fsonly --nolog --nocsv -p $tree"
fi
NRULES=$(grep -cE '^\s*(private\s+|global\s+)*rule\s' "$RULES" || true)
NFILES=$(find "$tree" -type f | wc -l)
echo "tree: $tree ($NFILES files, $(du -sh "$tree" | cut -f1)); rules: $NRULES"

YARA="yara -N -r -p 1 $RULES $tree"
YARA2="yara -N -r -p 2 $RULES $tree"
FLOOR="find $tree -type f -print0 | xargs -0 cat | sha256sum"

# Sanity: both tools must finish; the scanner must have loaded the rules.
$ZORVA >"$WORK/zorva.out" 2>&1 || { echo "zorva-core failed:"; tail -20 "$WORK/zorva.out"; exit 1; }
grep -q "bench.yar" "$WORK/zorva.out" || echo "warning: no report of reading bench.yar"

hyperfine -N -w 1 -r "$RUNS" --export-json "$WORK/h.json" \
  -n zorva "$ZORVA" -n zorvah "$ZORVAH" -n yara "$YARA" -n zorva2 "$ZORVA --threads 2" -n yara2 "$YARA2" >/dev/null 2>&1 || \
hyperfine -w 1 -r "$RUNS" --export-json "$WORK/h.json" -n zorva "$ZORVA >/dev/null" -n zorvah "$ZORVAH >/dev/null" \
  -n yara "$YARA >/dev/null" -n zorva2 "$ZORVA --threads 2 >/dev/null" -n yara2 "$YARA2 >/dev/null" >/dev/null
hyperfine -w 1 -r "$RUNS" --export-json "$WORK/f.json" -n floor "$FLOOR" >/dev/null

peak() { /usr/bin/time -v sh -c "$1 >/dev/null 2>&1" 2>&1 | awk -F: '/Maximum resident/ {gsub(/ /,"",$2); print $2}'; }
ZMEM=$(peak "$ZORVA")
YMEM=$(peak "$YARA")

python3 - "$WORK/h.json" "$WORK/f.json" "$ZMEM" "$YMEM" <<'PY'
import json, sys
res = {r["command"]: r for f in sys.argv[1:3] for r in json.load(open(f))["results"]}
z, y, f = res["zorva"]["median"], res["yara"]["median"], res["floor"]["median"]
print(f"median  zorva --intense : {z:8.3f} s")
print(f"median  yara -p 1       : {y:8.3f} s")
print(f"median  cat | sha256sum : {f:8.3f} s")
cpu = lambda r: r["user"] + r["system"]
print(f"ratio   zorva / yara    : {z / y:8.2f} wall, {cpu(res['zorva']) / cpu(res['yara']):5.2f} CPU   (goal <= 0.90)")
zh = res["zorvah"]["median"]
print(f"ratio   with hash lists : {zh / y:8.2f} wall, {cpu(res['zorvah']) / cpu(res['yara']):5.2f} CPU   (every file hashed three times)")
print(f"ratio   zorva / floor   : {z / f:8.2f}")
print(f"peak RSS zorva / yara   : {int(sys.argv[3]) // 1024} MiB / {int(sys.argv[4]) // 1024} MiB")
z2, y2 = res["zorva2"]["median"], res["yara2"]["median"]
print(f"median  zorva --threads 2: {z2:7.3f} s   speed-up {z / z2:4.2f}x over one thread (goal >= 1.8)")
print(f"median  yara -p 2        : {y2:7.3f} s   ratio zorva2 / yara2 {z2 / y2:4.2f} (goal < 1)")
PY
}

for tree in $TREES; do
  bench_tree "$tree"
  echo
done
