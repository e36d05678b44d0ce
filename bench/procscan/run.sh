#!/bin/sh
# Process scan and rootkit checks on this host: the cost of the ProcessScan
# and Rootkit modules (every process's facts, its program file through the
# file scan, the hidden-process sweep up to pid_max, modules, preload,
# interfaces, socket owners), as the median wall time of a run with both
# modules minus that of a run that only starts up (module RegistryScan,
# which does nothing on Linux), with a small signature base and with the default
# one. Reference in the same run: `ps aux` and `ss -tunap`, which list the
# processes and sockets the checks walk. hyperfine medians.
#
# ZORVA_CORE=path/to/zorva-core skips the Release build.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
runs=${RUNS:-11}

core_bin=${ZORVA_CORE:-}
if [ -z "$core_bin" ]; then
  build="$root/build-bench-procscan"
  cmake -G Ninja -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZORVA_BUILD_TESTS=OFF >/dev/null
  ninja -C "$build" -j2 zorva-core | grep -E "error|FAILED" || true
  core_bin="$build/src/scanner/zorva-core"
fi
test -x "$core_bin"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

make_inst() {
  inst="$1"
  mkdir -p "$inst/config"
  cp "$root/config/zorva.cfg" "$inst/config/zorva.cfg"
  ln -s "$core_bin" "$inst/zorva-core"
}
make_inst "$work/small"
mkdir -p "$work/small/signature-base/iocs"
printf '# Bench\nzk-bench-keyword-0001\n' > "$work/small/signature-base/iocs/keywords.txt"
make_inst "$work/default"
cp -r "$root/signatures/signature-base" "$work/default/signature-base"

echo "processes: $(ls /proc | grep -c '^[0-9]'), pid_max: $(cat /proc/sys/kernel/pid_max)"

measure() {
  name="$1"
  shift
  hyperfine -N -w 1 -r "$runs" --export-json "$work/$name.json" "$@" >/dev/null 2>&1
}
# Median wall time, then mean CPU time (user + system) of each command.
median() {
  python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(" ".join("%.4f %.4f" % (r["median"], r["user"] + r["system"]) for r in d["results"]))' "$1"
}

args="--nodoublecheck --nolog --nocsv"
for base in small default; do
  core="$work/$base/zorva-core"
  measure "$base" "$core $args -a RegistryScan" "$core $args -a ProcessScan,Rootkit" "$core $args -a Rootkit"
  python3 - "$base" $(median "$work/$base.json") <<'PY'
import sys
base = sys.argv[1]
w0, c0, w1, c1, w2, c2 = map(float, sys.argv[2:])
print("%-8s start-up %.3f s wall / %.3f s CPU; ProcessScan+Rootkit pass %.3f s wall / %.3f s CPU "
      "(Rootkit alone %.3f s / %.3f s)" % (base, w0, c0, w1 - w0, c1 - c0, w2 - w0, c2 - c0))
PY
done

measure reference "ps aux" "ss -tunap"
python3 - $(median "$work/small.json") $(median "$work/reference.json") <<'PY'
import sys
w0, c0, w1, c1, _, _, ps, psc, ss, ssc = map(float, sys.argv[1:])
print("reference: ps aux %.3f s wall / %.3f s CPU, ss -tunap %.3f s / %.3f s; small-base pass / (ps + ss): "
      "%.1fx wall, %.1fx CPU" % (ps, psc, ss, ssc, (w1 - w0) / (ps + ss), (c1 - c0) / (psc + ssc)))
PY
