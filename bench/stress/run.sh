#!/usr/bin/env bash
# A long stress run through the road of a mount, as root (not part of CI):
# installs BUILD into PREFIX, sets the system up and for MINUTES minutes runs
# LOOPS parallel mount/unmount loops of passthrough_ll and memfs, each doing a
# mixed workload (write, fsync, read back and compare, list, rename, remove)
# and now and then killing its file system instead of unmounting it. Then it
# checks that no mount, mount point, loop device or image is left, prints the
# size of the services' logs and the largest module seen, and fails on any
# workload error or leak.
# First, one volume lives through FILES files created and removed, and its module's memory
# is noted before, with the files and after.
#   bench/stress/run.sh [BUILD (build/release)] [PREFIX (/usr/local)] [MINUTES (30)] [LOOPS (20)] [FILES (100000)]
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-build/release}
prefix=${2:-/usr/local}
minutes=${3:-30}
loops=${4:-20}
files=${5:-100000}
[ "$(id -u)" = 0 ] || { echo "run.sh: run it as root" >&2; exit 1; }

work=$(mktemp -d)
trap '"$prefix/sbin/orvelfs-stop" > /dev/null 2>&1 || true; rm -rf "$work"' EXIT
if [ -x "$prefix/sbin/orvelfs-stop" ]; then "$prefix/sbin/orvelfs-stop" > /dev/null 2>&1; fi
cmake --install "$build" --prefix "$prefix" > "$work/install.log" || exit 1
ldconfig
"$prefix/sbin/orvelfs-setup" > /dev/null || exit 1
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}
for fs in passthrough_ll memfs; do
  # shellcheck disable=SC2046
  cc -O2 -o "$work/$fs" "$root/examples/$fs.c" $(pkg-config --cflags --libs orvelfs3) \
    -Wl,-rpath,"$(pkg-config --variable=libdir orvelfs3)" || exit 1
done

# Only the devices of the services' own images: other worlds on the machine have theirs.
images=/run/orvelfs/images
ownLoops() { losetup -a | grep -c " ($images/" ; }
loopsBefore=$(ownLoops)

# Module memory: one volume lives through FILES files created and removed in rounds of
# 10,000; its module's resident size is noted at the start, with each round's files and
# after they are gone (the kernel forgets an unlinked file at once, so the module may
# reclaim its item).
rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
memory() {
  local mountPoint=/Volumes/stress-memory source=$work/source-memory pid module before start peak=0 after
  mkdir -p "$source"
  before=$(pgrep -x zvfsmodule | sort)
  "$work/passthrough_ll" -f -o backend=fskit -o source="$source" "$mountPoint" 2>> "$work/fs-memory.log" &
  pid=$!
  for _ in $(seq 300); do mountpoint -q "$mountPoint" && break; sleep 0.1; done
  module=$(comm -13 <(echo "$before") <(pgrep -x zvfsmodule | sort) | head -1)
  if ! mountpoint -q "$mountPoint" || [ -z "$module" ]; then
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
  echo "$start $after" > "$work/memory"
  kill -TERM "$pid"; wait "$pid" 2>/dev/null
  for _ in $(seq 300); do mountpoint -q "$mountPoint" || break; sleep 0.1; done
}
memory

end=$(( $(date +%s) + minutes * 60 ))

# One loop: mount, work, then unmount (SIGTERM) or kill (SIGKILL) the file system.
stress() {
  local id=$1 fs mountPoint source pid round=0 failures=0 options
  while [ "$(date +%s)" -lt "$end" ]; do
    round=$((round + 1))
    fs=passthrough_ll; [ $((round % 2)) = 0 ] && fs=memfs
    mountPoint=/Volumes/stress-$id
    source=$work/source-$id; mkdir -p "$source"
    options=(-f -o backend=fskit); [ "$fs" = passthrough_ll ] && options+=(-o source="$source")
    "$work/$fs" "${options[@]}" "$mountPoint" 2>> "$work/fs-$id.log" &
    pid=$!
    for _ in $(seq 100); do mountpoint -q "$mountPoint" && break; sleep 0.1; done
    if ! mountpoint -q "$mountPoint"; then
      echo "loop $id round $round: $fs did not mount" >> "$work/errors"; kill -9 "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
      continue
    fi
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
    for module in $(pgrep -x zvfsmodule); do
      rss=$(awk '/VmRSS/ {print $2}' "/proc/$module/status" 2>/dev/null || echo 0)
      [ "${rss:-0}" -gt "$(cat "$work/largest" 2>/dev/null || echo 0)" ] && echo "$rss" > "$work/largest"
    done
    if [ $((round % 5)) = 0 ]; then kill -9 "$pid"; else kill -TERM "$pid"; fi
    wait "$pid" 2>/dev/null
    for _ in $(seq 300); do mountpoint -q "$mountPoint" || break; sleep 0.1; done
    mountpoint -q "$mountPoint" && echo "loop $id round $round: $mountPoint stays mounted" >> "$work/errors"
  done
  echo "$round" > "$work/rounds-$id"
}

for id in $(seq "$loops"); do stress "$id" & done
wait
sleep 15 # modules finish releasing their devices

leaks=0
if grep -q " /Volumes/stress-" /proc/self/mountinfo; then echo "left mounted:"; grep " /Volumes/stress-" /proc/self/mountinfo; leaks=1; fi
if ls -d /Volumes/stress-* > /dev/null 2>&1; then echo "left mount points:"; ls -d /Volumes/stress-*; leaks=1; fi
loopsAfter=$(ownLoops)
if [ "$loopsAfter" -gt "$loopsBefore" ]; then
  echo "loop devices: $loopsBefore before, $loopsAfter after"; losetup -a | grep " ($images/"; leaks=1
fi
if [ -n "$(ls -A "$images" 2>/dev/null)" ]; then echo "images left:"; ls -l "$images"; leaks=1; fi
echo "rounds: $(cat "$work"/rounds-* 2>/dev/null | paste -sd+ | bc)"
echo "logs: $(du -sh /var/log/orvelfs 2>/dev/null | cut -f1)"
echo "largest module: $(cat "$work/largest" 2>/dev/null || echo 0) KiB resident"
if [ -s "$work/errors" ]; then
  echo "errors:"; sort "$work/errors" | head -50
  for log in "$work"/fs-*.log; do [ -s "$log" ] && { echo "== $log"; tail -n 5 "$log"; }; done
  exit 1
fi
exit "$leaks"
