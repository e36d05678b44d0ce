#!/usr/bin/env bash
# Deep dive throughput and peak memory on a generated raw image, side by side
# with the yara command-line scanner over the same file and rules.
#
#   bench/deepdive/run.sh            # 1 GiB image, 5 timed runs each
#   SIZE_MIB=2048 RUNS=3 bench/deepdive/run.sh
#
# Generated files live under $WORK (default /tmp/zorva-deepdive-bench) and the
# Release build under $BUILD (default build-bench in the source tree).
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BUILD=${BUILD:-$ROOT/build-bench}
WORK=${WORK:-/tmp/zorva-deepdive-bench}
SIZE_MIB=${SIZE_MIB:-1024}
RUNS=${RUNS:-5}

for tool in yara hyperfine python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh)" >&2; exit 1; }
done

echo "== build (Release)"
cmake -G Ninja -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DZORVA_BUILD_TESTS=OFF >/dev/null
ninja -C "$BUILD" -j2 deepdive_bench >/dev/null
DRIVER="$BUILD/src/deepdive/deepdive_bench"

mkdir -p "$WORK"
IMG="$WORK/image-${SIZE_MIB}m.raw"
if [ ! -f "$IMG" ]; then
  echo "== generate image"
  python3 "$HERE/gen_image.py" "$IMG" "$SIZE_MIB"
fi
RULES="$HERE/rules.yar"
OURS="$DRIVER $RULES $IMG"
REF="yara $RULES $IMG"

echo "== findings"
echo "-- deep dive (4 MiB windows overlapping by half, carving on):"
$OURS
echo "-- yara (whole file as one buffer):"
$REF | sed 's/^/  /'

echo "== time ($RUNS runs each, page cache warm)"
hyperfine --style basic --warmup 1 --runs "$RUNS" --export-json "$WORK/hyperfine.json" \
  -n deepdive "$OURS" -n yara "$REF" >/dev/null

echo "== peak memory ($RUNS runs each)"
rss() {  # prints the peak RSS in KiB of one run of "$@"
  /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {print $2}'
}
: >"$WORK/rss.txt"
for _ in $(seq "$RUNS"); do
  echo "deepdive $(rss $OURS)" >>"$WORK/rss.txt"
  echo "yara $(rss $REF)" >>"$WORK/rss.txt"
done

python3 - "$WORK/hyperfine.json" "$WORK/rss.txt" "$SIZE_MIB" <<'PY'
import json, statistics, sys
runs = {r["command"]: r["times"] for r in json.load(open(sys.argv[1]))["results"]}
rss = {}
for line in open(sys.argv[2]):
    name, kib = line.split()
    rss.setdefault(name, []).append(int(kib))
mib = int(sys.argv[3])
med = {k: statistics.median(v) for k, v in runs.items()}
mem = {k: statistics.median(v) for k, v in rss.items()}
print(f"{'':10} {'median s':>9} {'MiB/s':>8} {'peak RSS MiB':>13}")
for k in ("deepdive", "yara"):
    print(f"{k:10} {med[k]:9.2f} {mib / med[k]:8.1f} {mem[k] / 1024:13.1f}")
print(f"time ratio deepdive/yara: {med['deepdive'] / med['yara']:.2f}x; "
      f"memory ratio deepdive/yara: {mem['deepdive'] / mem['yara']:.3f}")
PY
