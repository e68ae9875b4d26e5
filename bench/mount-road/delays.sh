#!/usr/bin/env bash
# Where a cold stat through the road waits when every core is busy: runs N
# stats of fresh files through passthrough_ll on the road, and directly on its
# backing directory, beside one busy loop per allowed core (or none, or N),
# records the scheduler (perf sched record on the allowed cores), and prints
# per thread kind, per stat: how often it was switched in and preempted, how
# long it stood runnable without a core (woken or preempted until it ran
# again) and how long it ran. As root; installs BUILD (a release tree) into a
# private prefix of its own, as the stress scripts do. Run it under taskset
# to choose the cores.
#   bench/mount-road/delays.sh [BUILD (build/release)] [--files N (4000)] [--loops N (one per allowed core)] [--same-session]
# --same-session starts the loops in this script's session instead of one
# session each: with autogroup scheduling they then share the caller's and
# the file system's group rather than each having a group of their own.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-build/release}
shift $(( $# < 1 ? $# : 1 ))
cpus=$(awk '/^Cpus_allowed_list/ {print $2}' /proc/self/status)
files=4000
loops=$(nproc)
own=setsid
while [ $# -gt 0 ]; do
  case "$1" in
    --files) files=$2; shift 2 ;;
    --loops) loops=$2; shift 2 ;;
    --same-session) own=; shift ;;
    *) echo "delays.sh: unknown option $1" >&2; exit 64 ;;
  esac
done
[ "$(id -u)" = 0 ] || { echo "delays.sh: run it as root" >&2; exit 1; }
build=$(realpath -- "$build")

# shellcheck source=../stress/private-install.sh
. "$root/bench/stress/private-install.sh"
privateInstall delays "$build" || exit 1
buildExample passthrough_ll || exit 1
cat > "$work/statloop.c" <<'C'
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
int main(int argc, char** argv) {
  int n = atoi(argv[2]);
  char path[4096];
  struct stat st;
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (int i = 1; i <= n; i++) {
    snprintf(path, sizeof path, "%s/f%d", argv[1], i);
    if (stat(path, &st) != 0) { perror(path); return 1; }
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  double seconds = (end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9;
  printf("%-6s %d stats in %.3f s: %.0f/s\n", argv[3], n, seconds, n / seconds);
  return 0;
}
C
cc -O2 -o "$work/statloop" "$work/statloop.c" || exit 1
source_dir=$work/source
mkdir -p "$source_dir"
for i in $(seq "$files"); do : > "$source_dir/f$i"; done
mount_point=$volumes/delays
"$work/passthrough_ll" -f -o backend=fskit -o source="$source_dir" "$mount_point" 2> "$work/fs.log" &
fs_pid=$!
for _ in $(seq 600); do mounted "$mount_point" && break; sleep 0.1; done
mounted "$mount_point" || { echo "delays.sh: the mount did not come up" >&2; cat "$work/fs.log" >&2; exit 1; }

busy=()
stopLoops() { [ ${#busy[@]} -eq 0 ] || kill "${busy[@]}" 2>/dev/null; busy=(); }
trap 'stopLoops; privateCleanup' EXIT
for _ in $(seq "$loops"); do
  $own bash -c 'while :; do :; done' &
  busy+=($!)
done
sleep 1
where="each in a session of its own"
[ -n "$own" ] || where="in this session"
echo "$loops busy loops $where, cores $cpus"
perf sched record -q -C "$cpus" -o "$work/sched.data" -- "$work/statloop" "$mount_point" "$files" road 2> /dev/null
"$work/statloop" "$source_dir" "$files" direct
stopLoops
umount "$mount_point"
wait "$fs_pid"

# timehist --state: per switch-in, the wait since the last switch-out, the
# delay since the wake-up and the run time; the line's state is how the thread
# left the core. A thread that left runnable (R) was preempted, and all its
# wait was for a core.
perf sched timehist --state -i "$work/sched.data" 2> /dev/null | awk -v stats="$files" '
  NR > 3 && NF >= 7 {
    thread = $3; kind = $3; sub(/\[.*/, "", kind)
    if (kind !~ /^(statloop|fskit\.kernel|sockettransport|orvelfs\.pool|passthrough_ll)$/) next
    if (last[thread] == "R") { preempted[kind]++; waited = $4 } else waited = $5
    runnable[kind] += waited; ran[kind] += $6; switchIns[kind]++; last[thread] = $7
  }
  END {
    printf "per stat          switch-ins  preempted  runnable us  ran us\n"
    for (kind in switchIns) {
      printf "%-17s %10.2f %10.2f %12.1f %7.1f\n", kind, switchIns[kind] / stats, preempted[kind] / stats,
        1000 * runnable[kind] / stats, 1000 * ran[kind] / stats
      allRunnable += runnable[kind]; allRan += ran[kind]
    }
    printf "%-17s %10s %10s %12.1f %7.1f\n", "all", "", "", 1000 * allRunnable / stats, 1000 * allRan / stats
  }'
