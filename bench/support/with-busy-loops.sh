#!/usr/bin/env bash
# Runs a command beside one busy loop per core (or N), at normal priority,
# the way a loaded machine looks to the benchmarks.
#   bench/support/with-busy-loops.sh [-n N] COMMAND [ARGS...]
set -euo pipefail
loops=$(nproc)
if [ "${1:-}" = -n ]; then loops=$2; shift 2; fi
[ $# -gt 0 ] || { echo "usage: $0 [-n N] COMMAND [ARGS...]" >&2; exit 2; }
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true' EXIT
for _ in $(seq "$loops"); do
  ( while :; do :; done ) &
  pids+=($!)
done
"$@"
