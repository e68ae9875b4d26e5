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

work=$(mktemp -d /tmp/orvelfs-cycles-XXXXXX)
chmod 0755 "$work"
prefix=$work/prefix
volumes=$work/Volumes
images=$work/images
cleanup() {
  grep -o " $volumes/[^ ]*" /proc/self/mountinfo | while read -r m; do umount -l "$m"; done
  [ -x "$prefix/sbin/orvelfs-stop" ] && "$prefix/sbin/orvelfs-stop" --pid-file "$work/zvlaunchd.pid" > /dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

cmake --install "$build" --prefix "$prefix" > "$work/install.log" || exit 1
"$prefix/sbin/orvelfs-setup" --identities "$work/identities" --jobs "$work/jobs" --mach-services "$work/mach" \
  --volumes "$volumes" --images "$images" --pid-file "$work/zvlaunchd.pid" > "$work/setup.log" || exit 1
libdir=$(PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name orvelfs3.pc | head -1)") pkg-config --variable=libdir orvelfs3)
# The installed mount program asks this run's services, not the system's.
resources=$(find "$prefix" -type d -name Orvelfs.app | head -1)/Contents/Resources/orvelfs.app/Contents/Resources
mkdir -p "$resources" || exit 1
printf '{"machServices": "%s", "identities": "%s", "volumes": "%s"}\n' "$work/mach" "$work/identities" "$volumes" \
  > "$resources/Environment.json" || exit 1
# shellcheck disable=SC2046
cc -O2 -o "$work/memfs" "$root/examples/memfs.c" \
  $(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs orvelfs3) "-Wl,-rpath,$libdir" || exit 1

mounted() { grep -q " $1 " /proc/self/mountinfo; }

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

leaks=0
for _ in $(seq 100); do
  [ -z "$(ls -A "$images" 2>/dev/null)" ] && ! losetup -a | grep -q "$images" && [ -z "$(ls -A "$volumes")" ] && break
  sleep 0.1
done
if grep -q " $volumes/" /proc/self/mountinfo; then echo "left mounted:"; grep " $volumes/" /proc/self/mountinfo; leaks=1; fi
if [ -n "$(ls -A "$volumes")" ]; then echo "left mount points:"; ls -l "$volumes"; leaks=1; fi
if losetup -a | grep -q "$images"; then echo "left loop devices:"; losetup -a | grep "$images"; leaks=1; fi
if [ -n "$(ls -A "$images" 2>/dev/null)" ]; then echo "left images:"; ls -l "$images"; leaks=1; fi

echo "cycles: $(wc -l < "$work/done" 2>/dev/null || echo 0) of $((loops * cycles)) in $elapsed s ($loops loops)"
sort -n "$work/mount-ms" 2>/dev/null | awk '{ a[NR] = $1 }
  END { if (!NR) exit; p = int(NR * 0.95); if (p < 1) p = 1
        printf "mount: median %d ms, 95th %d ms, max %d ms\n", a[int((NR + 1) / 2)], a[p], a[NR] }'
if [ -s "$work/errors" ]; then echo "errors:"; sort "$work/errors" | head -50; exit 1; fi
exit "$leaks"
