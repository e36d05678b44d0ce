#!/usr/bin/env bash
# File scan CPU time: zorva-core --intense over real trees against
# `yara -N -r -p 1` with the same rules on the same tree. The rules are the
# default signature base's default YARA category (the files of
# signature-base/yara whose names pick no other category) and the scanner
# also loads the base's hash lists (MD5, SHA-1 and SHA-256, so every file it
# reads gets all three digests). Besides zorva-core, the pipeline driver
# (bench/filescan/driver.cpp, the same file scan without the rest of a run)
# runs with the YARA rule sets gated by file type and without gates, so the
# gain of the gates is measured in the same run. Prints per tree the medians
# of wall and CPU (user+system) time, the CPU ratios to yara, and peak memory.
#
#   bench/filescan/run.sh            # /usr/include, /usr/lib/x86_64-linux-gnu and /usr, 3 runs
#   TREES=/usr/share RUNS=5 bench/filescan/run.sh
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
TREES=${TREES:-${TREE:-/usr/include /usr/lib/x86_64-linux-gnu /usr}}
RUNS=${RUNS:-3}
BUILD=${BUILD:-$ROOT/build-bench}

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORVA_BUILD_TESTS=OFF >/dev/null
ninja -C "$BUILD" -j2 zorva-core filescan_driver >/dev/null

# One installation: the scanner reads its signatures beside its executable.
BASE="$ROOT/signatures/signature-base"
mkdir -p "$WORK/zorva/signature-base/yara" "$WORK/zorva/signature-base/iocs" "$WORK/zorva/config"
for f in "$BASE"/yara/*.yar "$BASE"/yara/*.yara; do
  [ -e "$f" ] || continue
  case "$(basename "$f" | tr 'A-Z' 'a-z')" in
    *log* | *registry* | *keyword* | *process*) ;;  # other categories
    *) cp "$f" "$WORK/zorva/signature-base/yara/" ;;
  esac
done
cp "$BASE/iocs/hash-iocs.txt" "$WORK/zorva/signature-base/iocs/"
# The same rules for yara, in the same order.
RULES="$WORK/rules.yar"
find "$WORK/zorva/signature-base/yara" -type f -print0 | sort -z | xargs -0 cat >"$RULES"
# yara has no size limit: lift the scanner's, so both read every file.
sed 's/^max_file_size_to_check *=.*/max_file_size_to_check = 100000000000/' "$ROOT/config/zorva.cfg" \
  >"$WORK/zorva/config/zorva.cfg"
cp "$BUILD/src/scanner/zorva-core" "$WORK/zorva/"
cp "$BUILD/src/scanner/filescan_driver" "$WORK/filescan-driver"
EXTERNALS="-d filename= -d filepath= -d filetype= -d extension= -d filemode=0 -d md5= -d id="
NRULES=$(grep -cE '^\s*(private\s+|global\s+)*rule\s' "$RULES" || true)

bench_tree() {
  local tree=$1
  local ZORVA="$WORK/zorva/zorva-core --intense --fsonly --nolog --nocsv -p $tree"
  local GATED="$WORK/filescan-driver $WORK/zorva $tree --intense"
  local WHOLE="$WORK/filescan-driver $WORK/zorva $tree --intense --no-gates"
  local YARA="yara -N -r -p 1 $EXTERNALS $RULES $tree"
  echo "tree: $tree ($(find "$tree" -type f 2>/dev/null | wc -l) files, $(du -sh "$tree" 2>/dev/null | cut -f1)); rules: $NRULES"
  $ZORVA >"$WORK/zorva.out" 2>&1 || { echo "zorva-core failed:"; tail -20 "$WORK/zorva.out"; exit 1; }
  # Alternating runs; /usr/bin/time gives each run's wall, user and system
  # time and peak memory.
  : >"$WORK/times"
  local i name
  for ((i = 0; i < RUNS; i++)); do
    for name in zorva gated whole yara; do
      local cmd
      case $name in zorva) cmd=$ZORVA ;; gated) cmd=$GATED ;; whole) cmd=$WHOLE ;; yara) cmd=$YARA ;; esac
      /usr/bin/time -f "$name %e %U %S %M" -a -o "$WORK/times" $cmd >/dev/null 2>&1 || true
    done
  done
  python3 - "$WORK/times" <<'PY'
import collections, statistics, sys
runs = collections.defaultdict(list)
for line in open(sys.argv[1]):
    f = line.split()
    if len(f) == 5 and f[0] in ("zorva", "gated", "whole", "yara"):
        runs[f[0]].append((float(f[1]), float(f[2]) + float(f[3]), int(f[4])))
med = lambda name, k: statistics.median(r[k] for r in runs[name])
y = med("yara", 1)
for name, label in [("zorva", "zorva-core (gated)"), ("gated", "driver, gated"), ("whole", "driver, no gates"),
                    ("yara", "yara -N -r -p 1")]:
    print(f"  {label:20s} wall {med(name, 0):8.2f} s   CPU {med(name, 1):8.2f} s   "
          f"CPU / yara {med(name, 1) / y:5.2f}   peak {med(name, 2) // 1024} MiB")
print(f"  medians of {len(runs['yara'])} runs; the gates save {1 - med('gated', 1) / med('whole', 1):.0%} "
      f"of the driver's CPU time")
PY
}

for tree in $TREES; do
  bench_tree "$tree"
  echo
done
