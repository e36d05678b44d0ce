#!/bin/sh
# HTML report of many large scan logs: builds zorva-core-util (Release),
# generates 50 logs of 100,000 zorva-core-shaped finding lines each
# (REPORT_LOGS and REPORT_LINES change that), and times
# `zorva-core-util report --logdir` over them against `cat` of the same logs
# into one file (reading and writing the bytes is the floor; the report
# writes about twice the bytes it reads). hyperfine medians, their ratio, and
# the peak memory of one run.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build-bench-report"
logs_n=${REPORT_LOGS:-50}
lines_n=${REPORT_LINES:-100000}
runs=${REPORT_RUNS:-3}

cmake -G Ninja -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZORVA_BUILD_TESTS=OFF >/dev/null
ninja -C "$build" -j2 zorva-core-util | grep -E "error|FAILED" || true
util="$build/src/util/zorva-core-util"
test -x "$util"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$root/bench/report/gen_logs.py" "$work/logs" "$logs_n" "$lines_n" >/dev/null
in_bytes=$(cat "$work"/logs/* | wc -c)
in_lines=$(cat "$work"/logs/* | wc -l)
echo "== $logs_n logs, $in_lines lines, $in_bytes bytes"

report="$util report --logdir $work/logs --outfile $work/report.htm"
export TERM=dumb
hyperfine -N --runs "$runs" --export-json "$work/h.json" \
  -n "zorva-core-util report --logdir" "$report" \
  -n "reference: cat logs > file" "sh -c 'cat $work/logs/* > $work/cat.out'" >/dev/null
/usr/bin/time -f "%M %e %U %S" -o "$work/mem" $report >"$work/out.txt" 2>&1
out_bytes=$(wc -c < "$work/report.htm")
grep -q "log files processed" "$work/out.txt"

python3 - "$work/h.json" "$work/mem" "$in_lines" "$out_bytes" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
peak_kib, wall, user, sys_ = open(sys.argv[2]).read().split()
lines, out_bytes = int(sys.argv[3]), int(sys.argv[4])
for x in r:
    print(f"{x['command']:34s} median {x['median']:.2f} s  (user {x['user']:.2f} s, system {x['system']:.2f} s)")
print(f"report: {lines / r[0]['median']:,.0f} lines/s, page {out_bytes / 2**30:.2f} GiB, "
      f"peak memory {int(peak_kib) / 1024:.0f} MiB (CPU {float(user) + float(sys_):.1f} s in the measured run)")
print(f"ratio report / cat: {r[0]['median'] / r[1]['median']:.1f}x")
PY
