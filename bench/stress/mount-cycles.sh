#!/usr/bin/env bash
# Parallel mount/unmount cycles through the road of a mount, as root (not part
# of CI). Installs BUILD into a private prefix and sets it up with service,
# volume and image directories of its own (an installed system beside it is
# left alone), then runs LOOPS loops that each mount memfs on a name of their
# own, write and read a file through it and unmount it again, CYCLES times.
# Every mount and every unmount must succeed; at the end no mount, mount point,
# loop device or image of the run may be left. Prints the counts and how long
# the mounts took.
#   bench/stress/mount-cycles.sh [BUILD (build/release)] [LOOPS (20)] [CYCLES (15)]
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-build/release}
loops=${2:-20}
cycles=${3:-15}
[ "$(id -u)" = 0 ] || { echo "mount-cycles.sh: run it as root" >&2; exit 1; }

# shellcheck source=bench/stress/private-install.sh
. "$root/bench/stress/private-install.sh"
privateInstall cycles "$build" || exit 1
buildExample memfs || exit 1

# One loop: CYCLES times mount, use and unmount (SIGTERM) memfs on its own name.
cycle() {
  local id=$1 mountPoint=$volumes/cycle-$1 pid start
  for round in $(seq "$cycles"); do
    start=$(date +%s%N)
    "$work/memfs" -f -o backend=fskit "$mountPoint" 2>> "$work/fs-$id.log" &
    pid=$!
    for _ in $(seq 600); do mounted "$mountPoint" && break; kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    if ! mounted "$mountPoint"; then
      echo "loop $id round $round: did not mount: $(tail -1 "$work/fs-$id.log")" >> "$work/errors"
      kill -9 "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
      continue
    fi
    echo $(( ($(date +%s%N) - start) / 1000000 )) >> "$work/mount-ms"
    if ! { echo "round $round" > "$mountPoint/note" && [ "$(cat "$mountPoint/note")" = "round $round" ]; }; then
      echo "loop $id round $round: the volume does not serve" >> "$work/errors"
    fi
    kill -TERM "$pid"
    wait "$pid" 2>/dev/null
    for _ in $(seq 300); do mounted "$mountPoint" || break; sleep 0.1; done
    if mounted "$mountPoint"; then
      echo "loop $id round $round: stays mounted" >> "$work/errors"
      umount -l "$mountPoint"
    fi
    echo "$id" >> "$work/done"
  done
}

begin=$(date +%s)
for id in $(seq "$loops"); do cycle "$id" & done
wait
elapsed=$(( $(date +%s) - begin ))

for _ in $(seq 100); do
  [ -z "$(ls -A "$images" 2>/dev/null)" ] && ! losetup -a | grep -q " ($images/" && [ -z "$(ls -A "$volumes")" ] && break
  sleep 0.1
done
leaks=0
leftovers || leaks=1

echo "cycles: $(wc -l < "$work/done" 2>/dev/null || echo 0) of $((loops * cycles)) in $elapsed s ($loops loops)"
sort -n "$work/mount-ms" 2>/dev/null | awk '{ a[NR] = $1 }
  END { if (!NR) exit; p = int(NR * 0.95); if (p < 1) p = 1
        printf "mount: median %d ms, 95th %d ms, max %d ms\n", a[int((NR + 1) / 2)], a[p], a[NR] }'
if [ -s "$work/errors" ]; then echo "errors:"; sort "$work/errors" | head -50; exit 1; fi
exit "$leaks"
