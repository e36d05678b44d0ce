#!/usr/bin/env bash
# Builds the libFuzzer targets (clang-14, AddressSanitizer and
# UndefinedBehaviorSanitizer) into build-fuzz/ (or $ZORVA_FUZZ_BUILD_DIR) and
# runs each one after the other for the given number of seconds, starting
# from its committed seed corpus, then prints a summary table.
#
#   fuzz/run.sh <seconds-per-target> [target ...]
#
# Without target names every target is run. The corpus grown by a run is
# kept in the build folder (corpus/<target>), so later runs go on from it;
# the committed seeds under fuzz/corpus/ are never written. A finding
# (crash, leak, time-out, out-of-memory) leaves its input in
# <build>/artifacts/<target>/ and makes the script end with status 1.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:?usage: fuzz/run.sh <seconds-per-target> [target ...]}
shift
build=${ZORVA_FUZZ_BUILD_DIR:-$here/build-fuzz}

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
CC=clang-14 CXX=clang++-14 cmake -G Ninja -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZORVA_FUZZ=ON -DZORVA_BUILD_TESTS=OFF "${launcher[@]}" >/dev/null
ninja -C "$build" -j "${ZORVA_FUZZ_JOBS:-2}" zorva_fuzzers >/dev/null

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for f in "$here"/fuzz/*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi

# Several runs can share one build (ZORVA_FUZZ_SUMMARY keeps their tables apart).
summary=${ZORVA_FUZZ_SUMMARY:-$build/fuzz-summary.txt}
printf '%-18s %8s %12s %8s %8s  %s\n' target seconds runs cov corpus result | tee "$summary"
failed=0
for t in "${targets[@]}"; do
  bin="$build/fuzz/fuzz_$t"
  [ -x "$bin" ] || { echo "no fuzz target $t" >&2; failed=1; continue; }
  corpus="$build/corpus/$t"
  artifacts="$build/artifacts/$t"
  mkdir -p "$corpus" "$artifacts"
  log="$build/logs/$t.log"
  mkdir -p "$(dirname "$log")"
  start=$(date +%s)
  # stdout closed: some parsers report to the console. One process, one job.
  set +e
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$bin" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -close_fd_mask=1 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$corpus" "$here/fuzz/corpus/$t" >"$log" 2>&1
  rc=$?
  set -e
  took=$(( $(date +%s) - start ))
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -oE 'cov: [0-9]+' "$log" | tail -1 | cut -d' ' -f2)
  units=$(grep -oE 'corp: [0-9]+' "$log" | tail -1 | cut -d' ' -f2)
  if [ $rc -eq 0 ]; then
    result=ok
  else
    failed=1
    result="FINDING (exit $rc): $(grep -m1 -oE 'ERROR: [A-Za-z]+: [^ ]+( [^ ]+)?|runtime error: .*|Test unit written to .*' "$log" | head -1); log $log"
  fi
  printf '%-18s %8s %12s %8s %8s  %s\n' "$t" "$took" "${runs:-?}" "${cov:-?}" "${units:-?}" "$result" | tee -a "$summary"
done
echo "summary written to $summary"
exit $failed
