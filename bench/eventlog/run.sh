#!/bin/sh
# Eventlog (systemd journal) throughput: generates a journal of 1,000,000
# entries (gen_journal.py, converted by systemd-journal-remote) and scans it
# with `-a Eventlog --eventlog <folder>` and the default signature base,
# without and with --sigma, next to `journalctl --file ... -o short` printing
# the same entries to a file (the reference reader, no checks), and
# read_floor.c: sd-journal alone enumerating every field of every entry,
# the floor any reader through the library pays. A run over
# an empty journal gives the start-up cost (loading the signature base),
# which is subtracted for the entries-per-CPU-second figures. The checked
# runs go with the pre-filters and without them (--noprefilter). Prints the
# medians of three runs of wall and CPU time, and the ratios.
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

for extra in "" "--noprefilter"; do
  echo "== findings${extra:+ ($extra)}: $("$inst/zorva-core" $args --sigma $extra --eventlog "$work/journal" 2>/dev/null | grep -c -E 'Sigma match|log entry found' || true)"
done
cc -O2 -o "$work/read_floor" "$root/bench/eventlog/read_floor.c" -lsystemd

# Three rounds, the commands taking turns in each, so that a busy spell of
# the shared machine falls on all of them; the CPU time of each run is the
# child's own (user + system), its median is reported.
python3 - "$n" "$work" "$inst/zorva-core" "$args" "$work"/journal/*.journal* <<'PY'
import os, statistics, subprocess, sys, time
n, work, core, args, files = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4].split(), sys.argv[5:]
journal = os.path.join(work, "journal")
runs = [
    ("start-up (empty journal, --sigma)", [core, *args, "--sigma", "--eventlog", os.path.join(work, "empty")]),
    ("Eventlog (default base)", [core, *args, "--eventlog", journal]),
    ("Eventlog --sigma", [core, *args, "--sigma", "--eventlog", journal]),
    ("Eventlog --sigma --noprefilter", [core, *args, "--sigma", "--noprefilter", "--eventlog", journal]),
    ("reference: journalctl -o short > file", ["journalctl", "--directory", journal, "-o", "short"]),
    ("floor: sd-journal reading every field", [os.path.join(work, "read_floor"), *files]),
]
cpu = {name: [] for name, _ in runs}
wall = {name: [] for name, _ in runs}
for _ in range(3):
    for name, cmd in runs:
        with open(os.path.join(work, "out.txt"), "wb") as out:
            t0 = time.monotonic()
            p = subprocess.Popen(cmd, stdout=out, stderr=subprocess.DEVNULL)
            _, status, usage = os.wait4(p.pid, 0)
            wall[name].append(time.monotonic() - t0)
        cpu[name].append(usage.ru_utime + usage.ru_stime)
med = {name: statistics.median(v) for name, v in cpu.items()}
for name, _ in runs:
    print(f"{name:40s} median wall {statistics.median(wall[name]):.3f} s, cpu {med[name]:.3f} s "
          f"(runs {', '.join(f'{c:.2f}' for c in cpu[name])})")
start = med[runs[0][0]]
floor = n / med[runs[-1][0]]
ref = med[runs[-2][0]]
for name, _ in runs[1:4]:
    scan = med[name] - start
    print(f"{name:40s} {n / scan:,.0f} entries per CPU second after start-up ({n / med[name]:,.0f} with it; "
          f"goal 500,000); {scan / ref:.2f}x journalctl's CPU; {n / scan / floor:.2f} of the read floor")
print(f"{runs[-1][0]:40s} {floor:,.0f} entries per CPU second: no reader through sd-journal gets past this")
PY
