#!/usr/bin/env bash
# Installs what is missing and builds zorva into build/ (or $ZORVA_BUILD_DIR).
# Extra arguments are passed to CMake. ZORVA_DEPS=build installs only what
# building and running need and builds without the tests (they need
# GoogleTest); the default installs the tests' packages too and builds them.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/install-deps.sh" "${ZORVA_DEPS:-all}"
build=${ZORVA_BUILD_DIR:-$here/build}
launcher=()
# A compiler cache, when installed, makes rebuilds of several trees cheap.
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# The tests need GoogleTest, which only the full package set brings.
tests=ON
[ "${ZORVA_DEPS:-all}" = build ] && tests=OFF
cmake -G Ninja -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=${ZORVA_BUILD_TYPE:-RelWithDebInfo} "${launcher[@]}" \
  -DZORVA_BUILD_TESTS=$tests "$@" >/dev/null
ninja -C "$build" ${ZORVA_NINJA_TARGETS:-}
