#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer and runs them.
#
#   scripts/fuzz.sh TARGET [SECONDS]  runs one target (default 60 s) from its
#                                     corpus; new inputs go to build/fuzz/work/TARGET,
#                                     a finding to build/fuzz/findings/TARGET/
#   scripts/fuzz.sh --list            lists the targets
#   scripts/fuzz.sh --ci              runs every target briefly (built in build/fuzz-ci):
#                                     its corpus, then mutations up to a bound; any
#                                     finding fails
#
# Inputs named "regression-*" once showed a fault and run whole in --ci. Inputs
# named "open-*" are known findings not yet mended: they are kept
# for whoever mends them and skipped by --ci. JOBS sets the build's parallelism;
# extra libFuzzer options may follow SECONDS.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

targets=(library_requests library_init library_paths kernel_host_requests channel_replies xpc_frames xpc_kinds finder_daemon_replies sidebar_list_file)
corpus=$root/tests/fuzz/corpus
build=$root/build/fuzz

usage() {
  echo "usage: $0 TARGET [SECONDS [LIBFUZZER_OPTION...]] | --list | --ci" >&2
  echo "targets: ${targets[*]}" >&2
  exit 2
}

clang_version=19
for tool in clang-$clang_version clang++-$clang_version; do
  command -v "$tool" >/dev/null || { echo "fuzz: $tool is missing; run scripts/install-deps.sh" >&2; exit 1; }
done
symbolizer=/usr/lib/llvm-$clang_version/bin/llvm-symbolizer

# Use-after-return checks allocate a fake stack per thread, and the targets start
# threads per input: the runs would be several times slower for little gain.
export ASAN_OPTIONS="detect_stack_use_after_return=0:detect_leaks=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:${UBSAN_OPTIONS:-}"
[ -x "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH=$symbolizer

# By hand: -O1 with line tables, as fast as fuzzing gets with readable stacks.
# CI: -O0, a third less build time; its runs are bounded anyway.
build_targets() {
  local level=$1
  shift
  cmake -S tests/fuzz -B "$build" -G Ninja \
    -DCMAKE_C_COMPILER=clang-$clang_version -DCMAKE_CXX_COMPILER=clang++-$clang_version \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="$level -gline-tables-only" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$level -gline-tables-only" >/dev/null
  cmake --build "$build" -j "${JOBS:-$(nproc)}" --target "$@"
}

is_target() {
  local t
  for t in "${targets[@]}"; do [ "$t" = "$1" ] && return 0; done
  return 1
}

# The corpus of a target without its open findings.
closed_corpus() {
  local dir=$build/ci/$1/seeds
  rm -rf "$dir"
  mkdir -p "$dir"
  find "$corpus/$1" -maxdepth 1 -type f ! -name 'open-*' -exec cp -t "$dir" {} +
  echo "$dir"
}

run_ci() {
  build=$root/build/fuzz-ci
  build_targets -O0 "${targets[@]/#/fuzz_}"
  local failed=() t seeds work log regressions
  for t in "${targets[@]}"; do
    seeds=$(closed_corpus "$t")
    work=$build/ci/$t/work
    log=$build/ci/$t/log.txt
    rm -rf "$work" && mkdir -p "$work" "$build/ci/$t/findings"
    echo "fuzz: $t"
    # Regression inputs run whole first (the fuzzing below cuts inputs at max_len).
    mapfile -t regressions < <(find "$corpus/$t" -maxdepth 1 -type f -name 'regression-*')
    if [ ${#regressions[@]} -gt 0 ] && ! "$build/fuzz_$t" -timeout=25 -rss_limit_mb=2048 \
        -artifact_prefix="$build/ci/$t/findings/" "${regressions[@]}" >"$log" 2>&1; then
      echo "fuzz: $t fails a regression input" >&2
      grep -v '^#' "$log" | tail -40 >&2
      failed+=("$t")
      continue
    fi
    # Every corpus input runs next; then mutations, bounded by count and time.
    if ! "$build/fuzz_$t" "$work" "$seeds" -runs="${FUZZ_CI_RUNS:-3000}" -max_total_time="${FUZZ_CI_SECONDS:-10}" \
        -max_len=4096 -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$build/ci/$t/findings/" >"$log" 2>&1; then
      echo "fuzz: $t found a fault; the input is in $build/ci/$t/findings/" >&2
      grep -v '^#' "$log" | tail -40 >&2
      failed+=("$t")
    else
      grep -E '^Done' "$log" | sed "s/^/  /"
    fi
  done
  if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzz: findings in ${failed[*]}" >&2
    exit 1
  fi
}

case "${1:-}" in
  --list) printf '%s\n' "${targets[@]}" ;;
  --ci) run_ci ;;
  ''|-*) usage ;;
  *)
    target=$1
    is_target "$target" || usage
    seconds=${2:-60}
    shift $(( $# >= 2 ? 2 : 1 ))
    build_targets -O1 "fuzz_$target"
    seeds=$(closed_corpus "$target")
    mkdir -p "$build/work/$target" "$build/findings/$target"
    exec "$build/fuzz_$target" "$build/work/$target" "$seeds" \
      -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
      -artifact_prefix="$build/findings/$target/" "$@"
    ;;
esac
