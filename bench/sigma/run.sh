#!/bin/sh
# Builds the Sigma benchmark (Release) and matches third_party/testdata/logs/auth.log
# against the public Linux Sigma rules. Prints the engine's median lines per
# second and, as a reference, a hyperfine comparison of one full pass against
# grep searching the same keywords (case-insensitive fixed strings); the
# load-only run shows how much of one pass is reading the rules.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build-bench-sigma"
rules="$root/third_party/testdata/sigma-linux"
log="$root/third_party/testdata/logs/auth.log"

cmake -G Ninja -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZORVA_BUILD_TESTS=OFF >/dev/null
ninja -C "$build" -j2 sigma_bench | grep -E "error|FAILED" || true
test -x "$build/src/sigma/sigma_bench"
bench="$build/src/sigma/sigma_bench"

echo "== engine: in-process timing"
"$bench" "$rules" "$log" 7

keywords=$(mktemp)
trap 'rm -f "$keywords"' EXIT
"$bench" --keywords "$rules" > "$keywords"
echo "== $(wc -l < "$keywords") keywords of the rules that cover auth.log; $(wc -l < "$log") log lines"
if command -v hyperfine >/dev/null 2>&1; then
  hyperfine -N --warmup 2 --runs 10 \
    -n "sigma engine (load + scan)" "$bench --once $rules $log" \
    -n "sigma engine (load only)" "$bench --once $rules /dev/null" \
    -n "reference: grep -ciF -f keywords" "grep -ciF -f $keywords $log" || true
else
  /usr/bin/time -v "$bench" --once "$rules" "$log" 2>&1 | grep -E "Elapsed|Maximum resident"
fi
