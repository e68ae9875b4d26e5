#!/usr/bin/env bash
# A long stress run through the road of a mount, as root (not part of CI).
# Installs BUILD (a release tree; -DORVELFS_TESTS=OFF is enough) into a private
# prefix and sets it up with service, volume and image directories of its own,
# so an installed system and other runs beside it are left alone (they share
# only the services' log in /var/log/orvelfs). Then:
#  - one volume of passthrough_ll lives through FILES files created and removed
#    in rounds of 10,000; its module's resident size is noted at the start, at
#    its largest and after the files are gone;
#  - for MINUTES minutes LOOPS parallel loops mount passthrough_ll or memfs,
#    each doing a mixed workload (write, fsync, read back and compare, list,
#    rename, remove), and then unmount it (SIGTERM) or now and then kill its
#    file system (SIGKILL) instead.
# A mount is waited for as long as the system itself waits (the file system
# ends when its mount fails); only a failed mount is an error, a slow one is
# counted. At the end no mount, mount point, loop device or image of the run
# may be left once the services have settled. Prints rounds, errors, leftovers,
# mount times, the growth of the services' log and the module's memory.
#   bench/stress/run.sh [BUILD (build/release)] [MINUTES (30)] [LOOPS (20)] [FILES (100000)]
#
# Figures (release build, 8-core machine shared with builds and other runs):
#  - 30 minutes, 20 loops, load about 26: 992 rounds, no error, no failed
#    mount; no mount, mount point, loop device, image or module left; mounts
#    median 1.5 s, 95th 2.1 s, max 2.7 s; the services' log grew by 3.4 MB (it
#    is bounded by rotation); largest module 15.5 MB resident. (Before zvdaemon
#    stopped searching for its devices' holders under its ledger lock, at load
#    30-38: 559 rounds, median 8.2 s, max 47 s, 6 failed mounts.)
#  - module memory, files created and removed 10,000 at a time (quiet): 14.8 MB
#    at the start, 31.7-32.1 MB with the files, 18.1-18.6 MB after each round
#    through 60,000 files (before the item store gave memory back: 37.4 MB
#    after 100,000).
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-build/release}
minutes=${2:-30}
loops=${3:-20}
files=${4:-100000}
[ "$(id -u)" = 0 ] || { echo "run.sh: run it as root" >&2; exit 1; }

# Longer than anything the road itself waits for a mount (the mount program's 90 s
# for the module's load after its requests): past it, a mount hangs.
hangBound=150

# shellcheck source=bench/stress/private-install.sh
. "$root/bench/stress/private-install.sh"
privateInstall stress "$build" || exit 1
logs=/var/log/orvelfs
for fs in passthrough_ll memfs; do buildExample "$fs" || exit 1; done
logBytes() { du -sb "$logs" 2>/dev/null | cut -f1; }
logsBefore=$(logBytes)
# This run's modules (other runs on the machine have theirs).
modules() {
  local pid
  for pid in $(pgrep -x zvfsmodule); do
    [ "$(readlink "/proc/$pid/exe")" = "$prefix/libexec/orvelfs/zvfsmodule" ] && echo "$pid"
  done
}
rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
# Waits until `mountPoint` is mounted or its file system `pid` ended; false when not mounted.
awaitMount() {
  local mountPoint=$1 pid=$2 waited=0
  until mounted "$mountPoint"; do
    kill -0 "$pid" 2>/dev/null || return 1
    [ "$waited" -ge $((hangBound * 10)) ] && return 1
    sleep 0.1; waited=$((waited + 1))
  done
}

# Module memory: one volume lives through FILES files created and removed in rounds of
# 10,000 (the kernel forgets an unlinked file at once, so the module may reclaim its item).
memory() {
  local mountPoint=$volumes/stress-memory source=$work/source-memory pid module start peak=0 now after
  mkdir -p "$source"
  "$work/passthrough_ll" -f -o backend=fskit -o source="$source" "$mountPoint" 2>> "$work/fs-memory.log" &
  pid=$!
  module=
  if awaitMount "$mountPoint" "$pid"; then module=$(modules | head -1); fi
  if [ -z "$module" ]; then
    echo "memory: passthrough_ll did not mount" >> "$work/errors"; kill -9 "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
    return
  fi
  ls -l "$mountPoint" > /dev/null
  start=$(rss "$module")
  for ((done = 0; done < files; done += 10000)); do
    python3 - "$mountPoint" "$done" <<'PY' || echo "memory: round at $done failed" >> "$work/errors"
import os, sys
root, first = sys.argv[1], int(sys.argv[2])
names = [os.path.join(root, "m%d" % n) for n in range(first, first + 10000)]
for name in names:
    with open(name, "wb") as f:
        f.write(b"x" * 100)
assert len(os.listdir(root)) == len(names)
for name in names:
    os.stat(name)
PY
    now=$(rss "$module"); [ "$now" -gt "$peak" ] && peak=$now
    find "$mountPoint" -maxdepth 1 -name 'm*' -delete
  done
  sleep 2 # the kernel's forgets reach the module
  after=$(rss "$module")
  echo "module memory: $start KiB at the start, up to $peak KiB with 10,000 files, $after KiB after $files created and removed"
  kill -TERM "$pid"; wait "$pid" 2>/dev/null
  for _ in $(seq 300); do mounted "$mountPoint" || break; sleep 0.1; done
}
memory

end=$(( $(date +%s) + minutes * 60 ))

# One loop: mount, work, then unmount (SIGTERM) or kill (SIGKILL) the file system.
stress() {
  local id=$1 fs mountPoint=$volumes/stress-$1 source=$work/source-$1 pid round=0 failures=0 options began took size largest
  mkdir -p "$source"
  while [ "$(date +%s)" -lt "$end" ]; do
    round=$((round + 1))
    fs=passthrough_ll; [ $((round % 2)) = 0 ] && fs=memfs
    options=(-f -o backend=fskit); [ "$fs" = passthrough_ll ] && options+=(-o source="$source")
    began=$(date +%s%N)
    "$work/$fs" "${options[@]}" "$mountPoint" 2>> "$work/fs-$id.log" &
    pid=$!
    if ! awaitMount "$mountPoint" "$pid"; then
      if kill -0 "$pid" 2>/dev/null; then
        echo "loop $id round $round: $fs hangs mounting after $hangBound s" >> "$work/errors"
      else
        echo "loop $id round $round: $fs did not mount: $(tail -1 "$work/fs-$id.log")" >> "$work/errors"
      fi
      kill -9 "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
      continue
    fi
    took=$(( ($(date +%s%N) - began) / 1000000 ))
    echo "$took" >> "$work/mount-ms"
    for n in $(seq 20); do
      head -c $((n * 4096)) /dev/urandom > "$work/blob-$id"
      cp "$work/blob-$id" "$mountPoint/f$n" && sync "$mountPoint/f$n" \
        && cmp -s "$work/blob-$id" "$mountPoint/f$n" && mv "$mountPoint/f$n" "$mountPoint/g$n" \
        || failures=$((failures + 1))
    done
    mkdir -p "$mountPoint/d/e" && ls -l "$mountPoint" > /dev/null && rm -rf "$mountPoint"/g* "$mountPoint/d" \
      || failures=$((failures + 1))
    [ "$failures" = 0 ] || echo "loop $id round $round: $failures workload failures on $fs" >> "$work/errors"
    failures=0
    for module in $(modules); do
      size=$(rss "$module")
      # Another loop may be writing it just now.
      largest=$(cat "$work/largest" 2>/dev/null)
      [ "${size:-0}" -gt "${largest:-0}" ] && echo "$size" > "$work/largest"
    done
    if [ $((round % 5)) = 0 ]; then kill -9 "$pid"; else kill -TERM "$pid"; fi
    wait "$pid" 2>/dev/null
    for _ in $(seq 300); do mounted "$mountPoint" || break; sleep 0.1; done
    mounted "$mountPoint" && echo "loop $id round $round: $mountPoint stays mounted" >> "$work/errors"
  done
  echo "$round" > "$work/rounds-$id"
}

for id in $(seq "$loops"); do stress "$id" & done
wait

# What a failed or killed attempt leaves goes within the road's own bounds.
settled() {
  ! grep -q " $volumes/" /proc/self/mountinfo && [ -z "$(ls -A "$volumes" 2>/dev/null)" ] &&
    ! losetup -a | grep -q " ($images/" && [ -z "$(ls -A "$images" 2>/dev/null)" ] && [ -z "$(modules)" ]
}
for _ in $(seq $((hangBound * 10))); do settled && break; sleep 0.1; done

leaks=0
leftovers || leaks=1
if [ -n "$(modules)" ]; then echo "left modules: $(modules | paste -sd' ')"; leaks=1; fi

rounds=$(cat "$work"/rounds-* 2>/dev/null | paste -sd+ | bc)
echo "rounds: ${rounds:-0} in $minutes minutes ($loops loops), errors: $(cat "$work/errors" 2>/dev/null | wc -l)"
sort -n "$work/mount-ms" 2>/dev/null | awk '{ a[NR] = $1; if ($1 > 10000) slow++ }
  END { if (!NR) exit; p = int(NR * 0.95); if (p < 1) p = 1
        printf "mount: median %d ms, 95th %d ms, max %d ms, %d over 10 s\n", a[int((NR + 1) / 2)], a[p], a[NR], slow }'
echo "services' log: grew by $(( ($(logBytes) - logsBefore) / 1024 )) KiB, now $(( $(logBytes) / 1024 )) KiB in $logs"
echo "largest module: $(cat "$work/largest" 2>/dev/null || echo 0) KiB resident"
if [ -s "$work/errors" ]; then
  echo "errors:"; sort "$work/errors" | head -50
  for log in "$work"/fs-*.log; do [ -s "$log" ] && { echo "== $log"; tail -n 5 "$log"; }; done
  exit 1
fi
exit "$leaks"
