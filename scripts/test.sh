#!/usr/bin/env bash
# Installs what is needed, builds with AddressSanitizer and UndefinedBehaviorSanitizer
# and runs every test; then builds the concurrency-heavy suites with ThreadSanitizer
# and runs them again; last, runs every fuzz target briefly (not when arguments
# pick tests). ORVELFS_SKIP_TSAN=1 leaves the second pass out, ORVELFS_SKIP_FUZZ=1
# the fuzzing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install-deps.sh

jobs=$(nproc)
# Light optimisation and line tables only: the sanitizers need no more, and the
# build costs about half of -O2 -g on a small machine.
ci_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")

cmake -S . -B build/asan -G Ninja -DORVELFS_ASAN=ON -DORVELFS_BENCH=OFF "${ci_flags[@]}"
cmake --build build/asan -j "$jobs"
ctest --test-dir build/asan --output-on-failure -j "$jobs" "$@"

if [ "${ORVELFS_SKIP_TSAN:-0}" != 1 ]; then
  cmake -S . -B build/tsan -G Ninja -DORVELFS_TSAN=ON -DORVELFS_BENCH=OFF "${ci_flags[@]}"
  cmake --build build/tsan -j "$jobs" --target orvelfs_tsan_suites
  TSAN_OPTIONS="suppressions=$root/cmake/tsan-suppressions.txt halt_on_error=1 ${TSAN_OPTIONS:-}" \
    ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L tsan "$@"
fi

if [ "${ORVELFS_SKIP_FUZZ:-0}" != 1 ] && [ $# -eq 0 ]; then
  scripts/fuzz.sh --ci
fi
