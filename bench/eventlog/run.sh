#!/bin/sh
# Eventlog (systemd journal) throughput: generates a journal of 1,000,000
# entries (gen_journal.py, converted by systemd-journal-remote) and scans it
# with `-a Eventlog --eventlog <folder>` and the default signature base,
# without and with --sigma, next to `journalctl --file ... -o short` printing
# the same entries to a file (the reference reader, no checks), and
# read_floor.c: sd-journal alone enumerating every field of every entry,
# the floor any reader through the library pays. A run over
# an empty journal gives the start-up cost (loading the signature base),
# which is subtracted for the entries-per-CPU-second figures. Prints the
# medians of wall and CPU time (hyperfine) and the ratios.
#
# ZORVA_BENCH_CORE=<zorva-core> uses that binary instead of building a
# Release one; ZORVA_BENCH_ENTRIES changes the number of entries;
# ZORVA_BENCH_JOURNAL=<folder> scans that journal instead of generating one.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
entries=${ZORVA_BENCH_ENTRIES:-1000000}
remote=/lib/systemd/systemd-journal-remote
test -x "$remote" || remote=/usr/lib/systemd/systemd-journal-remote

core_bin=${ZORVA_BENCH_CORE:-}
if [ -z "$core_bin" ]; then
  build="$root/build-bench-eventlog"
  cmake -G Ninja -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZORVA_BUILD_TESTS=OFF >/dev/null
  ninja -C "$build" -j2 zorva-core | grep -E "error|FAILED" || true
  core_bin="$build/src/scanner/zorva-core"
fi
test -x "$core_bin"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/journal" "$work/empty"
if [ -n "${ZORVA_BENCH_JOURNAL:-}" ]; then
  # A journal folder made by an earlier run of the generator.
  rmdir "$work/journal"
  ln -s "$ZORVA_BENCH_JOURNAL" "$work/journal"
else
  python3 "$root/bench/eventlog/gen_journal.py" "$entries" > "$work/entries.export"
  "$remote" -o "$work/journal/system.journal" "$work/entries.export" 2>/dev/null
  rm "$work/entries.export"
fi
python3 "$root/bench/eventlog/gen_journal.py" 0 > "$work/empty.export"
printf '__REALTIME_TIMESTAMP=1765782000000000\nMESSAGE=start\n\n' >> "$work/empty.export"
"$remote" -o "$work/empty/system.journal" "$work/empty.export" 2>/dev/null
n=$(journalctl --directory "$work/journal" -o short 2>/dev/null | wc -l)
echo "== $n entries in $(ls "$work/journal" | wc -l) journal file(s), $(du -smL "$work/journal" | cut -f1) MB"

# An installation with the default signature base and configuration.
inst="$work/inst"
mkdir -p "$inst"
cp -r "$root/signatures/signature-base" "$inst/signature-base"
cp -r "$root/config" "$inst/config"
ln -s "$core_bin" "$inst/zorva-core"
args="--nodoublecheck --nolog --nocsv --norescontrol -a Eventlog"

echo "== findings: $("$inst/zorva-core" $args --sigma --eventlog "$work/journal" 2>/dev/null | grep -c -E 'Sigma match|log entry found' || true)"
hyperfine -N --runs 3 --export-json "$work/runs.json" \
  -n "start-up (empty journal, --sigma)" "$inst/zorva-core $args --sigma --eventlog $work/empty" \
  -n "zorva-core -a Eventlog (default base)" "$inst/zorva-core $args --eventlog $work/journal" \
  -n "zorva-core -a Eventlog --sigma (default base)" "$inst/zorva-core $args --sigma --eventlog $work/journal" \
  >/dev/null
hyperfine -N --runs 3 --output "$work/short.out" --export-json "$work/ref.json" \
  -n "reference: journalctl -o short > file" "journalctl --directory $work/journal -o short" >/dev/null
cc -O2 -o "$work/read_floor" "$root/bench/eventlog/read_floor.c" -lsystemd
hyperfine -N --runs 3 --export-json "$work/floor.json" \
  -n "floor: sd-journal reading every field" "$work/read_floor $(echo "$work"/journal/*.journal*)" >/dev/null

python3 - "$work/runs.json" "$work/ref.json" "$n" "$work/floor.json" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["results"]
ref = json.load(open(sys.argv[2]))["results"][0]
n = int(sys.argv[3])
floor = json.load(open(sys.argv[4]))["results"][0]
cpu = lambda r: r["user"] + r["system"]  # hyperfine gives means here
start = runs[0]
for r in runs + [ref, floor]:
    print(f"{r['command']:48s} median {r['median']:.3f} s, mean cpu {cpu(r):.3f} s")
for r in runs[1:]:
    scan = cpu(r) - cpu(start)
    print(f"{r['command']:48s} {n / scan:,.0f} entries per CPU second after start-up "
          f"({n / cpu(r):,.0f} with it; goal 500,000); {scan / cpu(ref):.2f}x journalctl's CPU")
print(f"{floor['command']:48s} {n / cpu(floor):,.0f} entries per CPU second: no reader through "
      f"sd-journal gets past this")
PY
