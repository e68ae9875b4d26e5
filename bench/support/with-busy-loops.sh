#!/usr/bin/env bash
# Runs a command beside one busy loop per core (or N), at normal priority,
# each loop in a session of its own, as other programs on a loaded machine
# are. With autogroup scheduling, loops started in the command's own session
# share one group with it instead: -s does that, a harsher case.
#   bench/support/with-busy-loops.sh [-n N] [-s] COMMAND [ARGS...]
set -euo pipefail
loops=$(nproc)
own=setsid
while [ $# -gt 0 ]; do
  case $1 in
    -n) loops=$2; shift 2 ;;
    -s) own=; shift ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "usage: $0 [-n N] [-s] COMMAND [ARGS...]" >&2; exit 2; }
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true' EXIT
for _ in $(seq "$loops"); do
  $own bash -c 'while :; do :; done' &
  pids+=($!)
done
"$@"
