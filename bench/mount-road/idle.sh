#!/usr/bin/env bash
# What an idle mounted volume costs: wake-ups per second of each process of
# the road while nobody uses the volume. As root, after run.sh installed PREFIX
# (private roots when PREFIX is not /usr/local).
#   bench/mount-road/idle.sh [PREFIX (/usr/local)] [SECONDS (10)]
# Mounts passthrough_ll, touches the volume once, waits two seconds, then
# counts for SECONDS how often each thread of the module, zvfskitd, zvbroker,
# zvdaemon, zvlaunchd and the file system was scheduled (the second field of
# /proc/PID/task/TID/schedstat's line is run time, the third the number of
# times the thread ran). Prints per process the runs per second and the CPU
# microseconds per second, and the threads that ran.
# CFLAGS (default -O2) builds passthrough_ll, e.g. with -fsanitize=address
# for an installed sanitizer build.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
prefix=$(realpath -m -- "${1:-/usr/local}")
seconds=${2:-10}
[ "$(id -u)" = 0 ] || { echo "idle.sh: run it as root" >&2; exit 1; }

# shellcheck source=bench/mount-road/installed-road.sh
. "$root/bench/mount-road/installed-road.sh"
installed_road orvelfs-idle
mkdir -p "$work/backing"
echo data > "$work/backing/file"

installed_road_mount "$work/backing"
cat "$mount_point/file" > /dev/null
sleep 2

declare -A pids=(
  [module]=$(pgrep -n -f "^$prefix/libexec/orvelfs/zvfsmodule")
  [zvfskitd]=$(pgrep -n -f "^$prefix/libexec/orvelfs/zvfskitd")
  [zvbroker]=$(pgrep -n -f "^$prefix/libexec/orvelfs/LaunchServices/zvbroker" || true)
  [zvdaemon]=$(pgrep -n -f "^$prefix/libexec/orvelfs/LaunchServices/zvdaemon" || true)
  [zvlaunchd]=$(pgrep -n -f "^$prefix/sbin/zvlaunchd" || true)
  [filesystem]=$fs_pid
)
# "TID NAME RUNS NANOSECONDS" per thread of each process.
sample() {
  local name pid
  for name in "${!pids[@]}"; do
    pid=${pids[$name]}
    [ -n "$pid" ] || continue
    for task in /proc/"$pid"/task/*; do
      read -r ns _ runs < "$task/schedstat" || continue
      echo "$name ${task##*/} $(tr ' ' _ < "$task/comm") $runs $ns"
    done
  done
}
sample > "$work/before"
sleep "$seconds"
sample > "$work/after"
echo "idle volume, $seconds s, load $(cut -d' ' -f1-3 /proc/loadavg)"
awk -v s="$seconds" '
  NR == FNR { runs[$1 " " $2] = $4; ns[$1 " " $2] = $5; next }
  ($1 " " $2) in runs {
    r = $4 - runs[$1 " " $2]; t = $5 - ns[$1 " " $2]
    total[$1] += r; cpu[$1] += t
    if (r > 0) busy[$1] = busy[$1] sprintf(" %s:%.1f/s", $3, r / s)
  }
  END {
    for (p in total) printf "  %-10s %8.1f wake-ups/s %8.1f us CPU/s%s\n", p, total[p] / s, cpu[p] / s / 1000, busy[p]
  }' "$work/before" "$work/after"
