#!/usr/bin/env bash
# Builds zorva and runs every test: unit tests and end-to-end tests of the
# built programs, then the same tests built with AddressSanitizer and
# UndefinedBehaviorSanitizer, unit tests only (skip that pass with
# ZORVA_SKIP_SANITIZE=1), the unit tests under ThreadSanitizer, then each
# fuzz target briefly.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
jobs=${ZORVA_TEST_JOBS:-2}

# Every package (the test peers too); the tests are built even where the
# demo configured the folder without them.
ZORVA_DEPS=all ZORVA_BUILD_DIR="$here/build" bash "$here/scripts/build.sh" -DZORVA_BUILD_TESTS=ON
ctest --test-dir "$here/build" --output-on-failure -j "$jobs"

# The utility is also built for 32-bit x86 (Debian multiarch, the :i386 -dev
# packages): its unit and end-to-end tests, with the scanner above as peer
# (skip with ZORVA_SKIP_I386=1).
# A kernel without 32-bit support (ia32 emulation switched off) cannot run
# them: the 32-bit build is then only compiled, and the script says so.
i386_runs() {
  local probe rc
  probe=$(mktemp -d)
  printf 'int main(void) { return 0; }\n' > "$probe/probe.c"
  rc=0
  { gcc -m32 "$probe/probe.c" -o "$probe/probe" && "$probe/probe"; } >/dev/null 2>&1 || rc=1
  rm -rf "$probe"
  return $rc
}
if [ "${ZORVA_SKIP_I386:-0}" != "1" ]; then
  if i386_runs; then
    ZORVA_BUILD_DIR="$here/build-i386" bash "$here/scripts/build.sh" \
      -DCMAKE_TOOLCHAIN_FILE="$here/cmake/i386-linux-gnu.cmake" -DZORVA_UTIL_ONLY=ON \
      -DZORVA_PEER_CORE="$here/build/src/scanner/zorva-core" -DZORVA_BUILD_TESTS=ON
    ctest --test-dir "$here/build-i386" --output-on-failure -j "$jobs"
  else
    echo "This kernel does not run 32-bit programs: the 32-bit utility is built, not tested."
    ZORVA_BUILD_DIR="$here/build-i386" bash "$here/scripts/build.sh" \
      -DCMAKE_TOOLCHAIN_FILE="$here/cmake/i386-linux-gnu.cmake" -DZORVA_UTIL_ONLY=ON -DZORVA_BUILD_TESTS=OFF
  fi
fi

if [ "${ZORVA_SKIP_SANITIZE:-0}" != "1" ]; then
  ZORVA_BUILD_TYPE=Debug ZORVA_BUILD_DIR="$here/build-sanitize" bash "$here/scripts/build.sh" -DZORVA_SANITIZE=ON
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$here/build-sanitize" --output-on-failure -j "$jobs" -LE "e2e|no-sanitize"
fi
# The unit tests once more under ThreadSanitizer (skip with ZORVA_SKIP_TSAN=1).
if [ "${ZORVA_SKIP_TSAN:-0}" != "1" ]; then
  ZORVA_BUILD_TYPE=RelWithDebInfo ZORVA_BUILD_DIR="$here/build-tsan" bash "$here/scripts/build.sh" -DZORVA_TSAN=ON
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir "$here/build-tsan" --output-on-failure -j "$jobs" -LE "e2e|no-sanitize|no-tsan"
fi
# Every fuzz target of fuzz/ for a few seconds from its seed corpus (skip
# with ZORVA_SKIP_FUZZ=1; longer runs: fuzz/run.sh <seconds>).
if [ "${ZORVA_SKIP_FUZZ:-0}" != "1" ]; then
  bash "$here/fuzz/run.sh" "${ZORVA_FUZZ_SECONDS:-3}"
fi
echo "All tests passed."
