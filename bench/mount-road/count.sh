#!/usr/bin/env bash
# Counts what one request costs on the road, per process and per thread:
# context switches, wake-ups the thread makes (sched:sched_wakeup), CPU time
# and page faults (perf stat --per-thread; software events and tracepoints,
# this machine has no hardware counters), the requests the kernel sends by
# kind (fuse:fuse_request_send of this mount's connection), and system calls
# by name (strace -c, in a second pass, since tracing slows the road down).
# As root, after run.sh installed PREFIX (private roots when PREFIX is not
# /usr/local).
#   bench/mount-road/count.sh [PREFIX (/usr/local)] [--files N (2000)] [--size-mib N (256)]
# Prints, per workload (a cold stat of N files; a sequential read of an N MiB
# file on a fresh mount, per MiB; 8 readers of 8 files of N/8 MiB at once, per
# MiB; a sequential write of N MiB over a file the backing directory holds
# cached, per MiB), divided by the number of stats or MiB: the
# kernel's requests; per thread of the module process (kernel host readers
# "fskit.kernel", pool "orvelfs.pool", socket reader "sockettransport") and of
# the file system process (library workers), switches, wake-ups and CPU
# microseconds; then each process's system calls; and the workload's own CPU
# (the reading or stating processes, with the kernel's work on their side of
# the mount) and its rate during the counted pass.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
prefix=$(realpath -m -- "${1:-/usr/local}")
shift $(( $# < 1 ? $# : 1 ))
files=2000
size_mib=256
while [ $# -gt 0 ]; do
  case "$1" in
    --files) files=$2; shift 2 ;;
    --size-mib) size_mib=$2; shift 2 ;;
    *) echo "count.sh: unknown option $1" >&2; exit 64 ;;
  esac
done
[ "$(id -u)" = 0 ] || { echo "count.sh: run it as root" >&2; exit 1; }

# shellcheck source=bench/mount-road/installed-road.sh
. "$root/bench/mount-road/installed-road.sh"
installed_road orvelfs-count
mkdir -p "$work/backing/many"
for i in $(seq 0 $((files - 1))); do : > "$work/backing/many/f$i"; done
dd if=/dev/zero of="$work/backing/big" bs=1M count="$size_mib" status=none
cat "$work/backing/big" > /dev/null
dd if=/dev/zero of="$work/backing/written" bs=1M count="$size_mib" status=none
readers=8
for i in $(seq 0 $((readers - 1))); do
  dd if=/dev/zero of="$work/backing/reader$i" bs=1M count=$((size_mib / readers)) status=none
  cat "$work/backing/reader$i" > /dev/null
done

mount_road() {
  installed_road_mount "$work/backing"
  module_pid=$(pgrep -n -f "^$prefix/libexec/orvelfs/zvfsmodule")
}
unmount_road() {
  umount "$mount_point"
  wait "$fs_pid" || true
  fs_pid=
}

# One process stats them all: a process per file would count its start too.
stat_files() { for i in $(seq 0 $((files - 1))); do echo "$mount_point/many/f$i"; done | xargs stat -c %s > /dev/null; }
read_big() { dd if="$mount_point/big" of=/dev/null bs=1M status=none; }
write_big() { dd if=/dev/zero of="$mount_point/written" bs=1M count="$size_mib" conv=notrunc status=none; }
read_together() {
  local pids=()
  for i in $(seq 0 $((readers - 1))); do
    dd if="$mount_point/reader$i" of=/dev/null bs=1M status=none &
    pids+=($!)
  done
  wait "${pids[@]}"
}

# Per-thread counts of one process ($1: pid, $2: output file) until killed.
per_thread() {
  perf stat --per-thread -x, -e context-switches,sched:sched_wakeup,task-clock -p "$1" -o "$2" &
}

# $1: what, $2: divisor, $3: the workload (a function)
count() {
  local what=$1 divisor=$2 workload=$3
  mount_road
  local connection
  connection=$(stat -c %d "$mount_point")
  per_thread "$module_pid" "$work/module.perf"
  local perf_module=$!
  per_thread "$fs_pid" "$work/fs.perf"
  local perf_fs=$!
  perf record -q -a -e fuse:fuse_request_send --filter "connection == $connection" -o "$work/requests.data" \
    2> /dev/null &
  local perf_requests=$!
  # Nothing of an earlier pass is still being written back.
  sync -f "$work/backing"
  sleep 0.5
  # The workload's own CPU (the kernel's work on its side of the mount
  # counts there): what its finished children used, in clock ticks.
  local ticks0 ticks1 started ended
  ticks0=$(awk '{ print $16 + $17 }' /proc/$$/stat)
  started=$(date +%s.%N)
  "$workload"
  ended=$(date +%s.%N)
  ticks1=$(awk '{ print $16 + $17 }' /proc/$$/stat)
  kill -INT "$perf_module" "$perf_fs" "$perf_requests"
  wait "$perf_module" "$perf_fs" "$perf_requests" || true
  unmount_road

  mount_road
  strace -c -f -q -p "$module_pid" -o "$work/module.strace" &
  local strace_module=$!
  strace -c -f -q -p "$fs_pid" -o "$work/fs.strace" &
  local strace_fs=$!
  sync -f "$work/backing"
  sleep 1
  "$workload"
  kill -INT "$strace_module" "$strace_fs"
  wait "$strace_module" "$strace_fs" || true
  unmount_road

  echo "== $what (per request; load: $(cut -d' ' -f1-3 /proc/loadavg))"
  perf script -i "$work/requests.data" -F trace 2> /dev/null | awk -v d="$divisor" '
    { for (i = 1; i <= NF; ++i) if ($i ~ /^\(FUSE_/) { gsub(/[()]/, "", $i); n[$i]++ } }
    END { line = ""; for (o in n) if (n[o] / d >= 0.01) line = line sprintf(" %s %.2f", o, n[o] / d);
          printf "  kernel requests:%s\n", line }'
  awk -v d="$divisor" -v t=$((ticks1 - ticks0)) -v hz="$(getconf CLK_TCK)" -v s="$(echo "$ended - $started" | bc)" \
    'BEGIN { printf "  workload cpu %8.1f us; %.0f per second\n", t / hz / d * 1e6, d / s }'
  for side in module fs; do
    # "name-tid,count,unit,event,...": summed per thread name.
    awk -F, -v d="$divisor" -v side="$side" '
      NF >= 4 && $2 ~ /^[0-9.]+$/ {
        name = $1; sub(/-[0-9]+$/, "", name); names[name] = 1
        if ($4 == "context-switches") cs[name] += $2
        else if ($4 == "sched:sched_wakeup") wake[name] += $2
        else if ($4 == "task-clock") cpu[name] += $2 * 1000
      }
      END { for (n in names) if (cs[n] / d >= 0.01 || cpu[n] / d >= 0.5)
              printf "  %-6s %-16s switches %6.2f  wake-ups %6.2f  cpu %8.1f us\n", side, n, cs[n] / d, wake[n] / d, cpu[n] / d }' \
      "$work/$side.perf" | sort
    awk -v d="$divisor" -v side="$side" '
      $1 ~ /^[0-9.]+$/ && NF >= 5 { calls[$NF] = $4 } $1 ~ /^[0-9.]+$/ && NF == 5 { calls[$NF] = $4 }
      END { line = ""; n = 0; for (c in calls) if (calls[c] / d >= 0.05) line = line sprintf(" %s %.2f", c, calls[c] / d);
            printf "  %-6s syscalls:%s\n", side, line }' "$work/$side.strace"
  done
}

count "cold stat of $files files" "$files" stat_files
count "sequential read of $size_mib MiB, per MiB" "$size_mib" read_big
count "$readers readers of $((size_mib / readers)) MiB each at once, per MiB" "$size_mib" read_together
count "sequential write of $size_mib MiB over a cached file, per MiB" "$size_mib" write_big
