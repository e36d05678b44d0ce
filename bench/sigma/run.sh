#!/bin/sh
# Builds the Sigma benchmark (Release) twice, against this tree's engine and
# against the engine of the main branch (the reference), and matches the
# same logs with the default Sigma base (the 210 public SigmaHQ Linux rules
# and our own) and config/sigma.yml:
#   auth.log   third_party/testdata/logs/auth.log (7,121 real lines) as /var/log/auth.log
#   audit.log  tests/sigma/testdata/audit.log (hand-written auditd records) as /var/log/audit/audit.log
#   auditd     a generated auditd log (bench/logscan/gen-auditd.sh, 300,000 lines)
# Prints each engine's median lines per CPU second and the ratio, this
# engine's median with its literal pre-filter off (every rule on every line)
# and the ratio on/off, then how many of the public rules can fire on text
# logs with each engine.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build-bench-sigma"
# The engine before field values, modifiers and the pre-filter.
ref=${ZORVA_BENCH_REF:-10f8290}
rules="$root/signatures/signature-base/sigma"
sources="$root/config/sigma.yml"
auth="$root/third_party/testdata/logs/auth.log"
audit="$root/tests/sigma/testdata/audit.log"

cmake -G Ninja -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZORVA_BUILD_TESTS=OFF >/dev/null
ninja -C "$build" -j2 sigma_bench zorva_common | grep -E "error|FAILED" || true
bench="$build/src/sigma/sigma_bench"
test -x "$bench"

# The reference: the engine sources of $ref, built with the same flags.
old="$build/reference"
rm -rf "$old"
mkdir -p "$old/src/sigma" "$old/src/common"
for f in $(git -C "$root" ls-tree --name-only "$ref" src/sigma/ src/common/); do
  git -C "$root" show "$ref:$f" > "$old/$f"
done
oldbench="$old/sigma_bench"
# shellcheck disable=SC2046
g++ -std=c++20 -O3 -DNDEBUG -DZORVA_SIGMA_BASELINE -I"$old/src" -o "$oldbench" "$root/bench/sigma/bench.cpp" \
  "$old/src/sigma/value.cpp" "$old/src/sigma/tree.cpp" "$old/src/sigma/parse.cpp" "$old/src/sigma/sigma.cpp" \
  "$old/src/common/text.cpp" $(pkg-config --cflags --libs re2 yaml-cpp fmt)

# The reference engine knows only File: and WinEventLog: entries.
refsources="$build/sigma-reference.yml"
grep -v -e '"Journal:' -e '"Audit:' "$sources" > "$refsources"

generated="$build/auditd-generated.log"
sh "$root/bench/logscan/gen-auditd.sh" 300000 > "$generated"

for pair in "auth.log:$auth:/var/log/auth.log" "audit.log:$audit:/var/log/audit/audit.log" \
            "auditd:$generated:/var/log/audit/audit.log"; do
  name=${pair%%:*}; rest=${pair#*:}; file=${rest%%:*}; path=${rest#*:}
  echo "== $name ($(wc -l < "$file") lines, repeated to at least 300,000 per run)"
  out=$("$bench" "$sources" "$rules" "$file" "$path" 7)
  echo "$out"
  new=$(echo "$out" | sed -n 's/^median: \([0-9]*\).*/\1/p')
  base=$("$oldbench" "$refsources" "$rules" "$file" "$path" 7 | sed -n 's/^median: \([0-9]*\).*/\1/p')
  echo "this engine: $new lines/s; $ref engine: $base lines/s; ratio $(awk -v a="$new" -v b="$base" 'BEGIN { printf "%.2f", a / b }')x"
  off=$(ZORVA_BENCH_NOPREFILTER=1 "$bench" "$sources" "$rules" "$file" "$path" 7 | sed -n 's/^median: \([0-9]*\).*/\1/p')
  echo "pre-filter on: $new lines/s; off: $off lines/s; ratio $(awk -v a="$new" -v b="$off" 'BEGIN { printf "%.2f", a / b }')x"
  echo "matches in one pass of the file: this engine $("$bench" --once "$sources" "$rules" "$file" "$path"), $ref engine $("$oldbench" --once "$refsources" "$rules" "$file" "$path")"
done

public="$root/third_party/testdata/sigma-linux"
echo "== the 210 public rules on text logs with config/sigma.yml: this engine"
"$bench" --coverage "$sources" "$public"
echo "== $ref engine"
"$oldbench" --coverage "$refsources" "$public"
