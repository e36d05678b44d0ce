#!/bin/sh
# Log scan throughput: builds zorva-core (Release), repeats
# third_party/testdata/logs/auth.log to about a million lines and scans it
# with a few hundred keyword IOCs, next to `grep -F -f` of the same keywords
# on the same file (hyperfine medians and their ratio). A second pass adds
# the public Linux Sigma rules (--sigma) and reports lines per second. A
# third case makes about one line in six a finding (three keywords that
# occur) and writes the log file, next to `grep -F -f` writing the same
# lines to a file: the cost of reporting a finding. A last run uses the
# default signature base, which checks every line. Finally the CPU lines per
# second of the default base with --sigma, pre-filters on and off, on the
# auth.log and on a generated auditd log (gen-auditd.sh).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build-bench-logscan"
auth="$root/third_party/testdata/logs/auth.log"
sigma_rules="$root/third_party/testdata/sigma-linux"

cmake -G Ninja -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZORVA_BUILD_TESTS=OFF >/dev/null
ninja -C "$build" -j2 zorva-core | grep -E "error|FAILED" || true
core_bin="$build/src/scanner/zorva-core"
test -x "$core_bin"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# ~1,000,000 lines: auth.log has 7,121.
mkdir -p "$work/logs"
i=0
# A rotated name: a log file by name whose extension is not one the file
# scan reads in full, so that the run measures the log scan, not hashing.
log="$work/logs/auth.log.1"
while [ $i -lt 141 ]; do cat "$auth"; i=$((i + 1)); done > "$log"
lines=$(wc -l < "$log")
bytes=$(wc -c < "$log")

# 300 keywords: 296 tool-like names that never occur and four strings that
# occur in a few lines of the log.
kw="$work/keywords.txt"
awk 'BEGIN { srand(7); for (i = 0; i < 296; i++) printf "evil-tool-%04d-%06x\n", i, int(rand() * 16777216) }' > "$kw"
printf '%s\n' "groupadd[" "Invalid user zabbix" "user=nagios" "root : TTY=pts/2" >> "$kw"

# Two installations: keywords only, and keywords with the Linux Sigma rules.
make_inst() {
  inst="$1"
  mkdir -p "$inst/signature-base/iocs" "$inst/signature-base/sigma" "$inst/config"
  ln -s "$core_bin" "$inst/zorva-core"
  # The file scan hands only files up to the size limit to the log scan.
  sed 's/^max_file_size_to_check *=.*/max_file_size_to_check = 1000000000/' "$root/config/zorva.cfg" \
    > "$inst/config/zorva.cfg"
  { echo "# Benchmark keywords"; cat "$kw"; } > "$inst/signature-base/iocs/keywords.txt"
}
make_inst "$work/kw"
make_inst "$work/sigma"
# Many findings: the same 296 absent names and three phrases that occur.
kwhits="$work/keywords-hits.txt"
head -n 296 "$kw" > "$kwhits"
printf '%s\n' "Failed password" "Accepted" "Invalid user" >> "$kwhits"
kw_saved=$kw
kw=$kwhits
make_inst "$work/hits"
kw=$kw_saved
# The default signature base: its file-name IOCs and YARA log rules check
# every line, so no keyword search clears lines ahead.
mkdir -p "$work/default/config"
cp -r "$root/signatures/signature-base" "$work/default/signature-base"
cp "$work/kw/config/zorva.cfg" "$work/default/config/zorva.cfg"
ln -s "$core_bin" "$work/default/zorva-core"
find "$sigma_rules" -name '*.yml' -exec cp {} "$work/sigma/signature-base/sigma/" \;
cat > "$work/sigma/config/sigma.yml" <<'YML'
logsources:
  linux-auth:
    product: linux
    service: auth
    sources: ["File:/auth.log"]
  linux-sshd:
    product: linux
    service: sshd
    sources: ["File:/auth.log", "File:/secure"]
  linux-syslog:
    product: linux
    service: syslog
    sources: ["File:/syslog", "File:/messages"]
  linux-all:
    product: linux
    sources: ["File:/auth.log"]
YML

args="--nodoublecheck --nolog --nocsv --norescontrol -a FileScan -p $work/logs"
echo "== $lines lines, $bytes bytes; $(wc -l < "$kw") keywords"
echo "== matching lines: grep $(grep -cF -f "$kw" "$log"), zorva-core $(cd "$work" && "$work/kw/zorva-core" $args 2>/dev/null | grep -c 'Malicious log entry found' || true)"

# grep's output goes to a file: with standard output on the null device
# grep stops at the first match.
hyperfine -N --warmup 1 --runs 5 --export-json "$work/kw.json" \
  -n "zorva-core log scan (keywords)" "$work/kw/zorva-core $args" >/dev/null
hyperfine -N --warmup 1 --runs 5 --output "$work/count.out" --export-json "$work/kwgrep.json" \
  -n "reference: grep -cF -f keywords > file" "grep -cF -f $kw $log" >/dev/null
hitargs="--nodoublecheck --nocsv --norescontrol -a FileScan -p $work/logs -l $work/hits.log"
# Counted in the log file: the console shows at most 1,000 findings a log file.
(cd "$work" && "$work/hits/zorva-core" $hitargs >/dev/null 2>&1) || true
echo "== many findings: grep $(grep -cF -f "$kwhits" "$log") lines, zorva-core $(grep -c 'MESSAGE: Malicious log entry found' "$work/hits.log" || true) findings in its log file"
hyperfine -N --warmup 1 --runs 5 --export-json "$work/hits.json" \
  -n "zorva-core log scan, findings to the log file" "$work/hits/zorva-core $hitargs" >/dev/null
hyperfine -N --warmup 1 --runs 5 --output "$work/grep.out" --export-json "$work/hitsgrep.json" \
  -n "reference: grep -F -f keywords > file" "grep -F -f $kwhits $log" >/dev/null
hyperfine -N --warmup 1 --runs 3 --export-json "$work/sigma.json" \
  -n "zorva-core log scan (keywords + Sigma)" "$work/sigma/zorva-core --sigma $args" \
  -n "zorva-core log scan (default base)" "$work/default/zorva-core $args" >/dev/null

python3 - "$work/kw.json" "$work/sigma.json" "$work/hits.json" "$work/hitsgrep.json" "$lines" "$work/kwgrep.json" <<'PY'
import json, sys
kw = json.load(open(sys.argv[1]))["results"] + json.load(open(sys.argv[6]))["results"]
sg = json.load(open(sys.argv[2]))["results"]
hits = json.load(open(sys.argv[3]))["results"] + json.load(open(sys.argv[4]))["results"]
lines = int(sys.argv[5])
for r in kw + hits + sg:
    user_sys = r["user"] + r["system"]  # hyperfine gives means here
    print(f"{r['command']:48s} median {r['median']:.3f} s, mean cpu {user_sys:.3f} s  ({lines / r['median']:,.0f} lines/s)")
print(f"ratio zorva-core / grep, keywords:      {kw[0]['median'] / kw[1]['median']:.2f}x (goal <= 2x)")
print(f"ratio zorva-core / grep, many findings: {hits[0]['median'] / hits[1]['median']:.2f}x wall, "
      f"{(hits[0]['user'] + hits[0]['system']) / (hits[1]['user'] + hits[1]['system']):.2f}x cpu (goal <= 2x)")
PY

# CPU lines per second of the log scan with the default base and --sigma,
# with the pre-filters on and off (--noprefilter: every line through every
# check), on the repeated auth.log and on a generated auditd log. The CPU
# time of a run over an empty folder (start-up: loading the signature base)
# is subtracted. Goals: 1,000,000 lines/s on auth.log, 500,000 on auditd.
cp "$root/config/sigma.yml" "$work/default/config/sigma.yml"
mkdir -p "$work/audit/var/log/audit" "$work/empty"
sh "$root/bench/logscan/gen-auditd.sh" 500000 > "$work/audit/var/log/audit/audit.log.1"
python3 - "$work" "$lines" <<'PY'
import os, resource, statistics, subprocess, sys
work, auth_lines = sys.argv[1], int(sys.argv[2])
core = os.path.join(work, "default", "zorva-core")
audit = os.path.join(work, "audit")
audit_lines = sum(1 for _ in open(os.path.join(audit, "var/log/audit/audit.log.1"), "rb"))

def cpu(path, *extra):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run([core, "--nodoublecheck", "--nolog", "--nocsv", "--norescontrol", "--sigma", "-a", "FileScan",
                    "-p", path, *extra], cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)

def median(path, *extra, runs=3):
    return statistics.median(cpu(path, *extra) for _ in range(runs))

start = median(os.path.join(work, "empty"))
print(f"== default base + --sigma: start-up {start:.2f} CPU s (subtracted)")
for name, path, n, goal in (("auth.log", os.path.join(work, "logs"), auth_lines, 1_000_000),
                            ("auditd (generated)", audit, audit_lines, 500_000)):
    on = median(path) - start
    off = median(path, "--noprefilter") - start
    print(f"{name:20s} {n:>9,} lines: pre-filters on {n / on:>12,.0f} lines/CPU s, "
          f"off {n / off:>12,.0f} lines/CPU s, ratio {off / on:.2f}x (goal {goal:,})")
PY
