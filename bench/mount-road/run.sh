#!/usr/bin/env bash
# The road-of-a-mount benchmark, as root: installs the release tree (which
# must have been built with the benchmarks) into PREFIX, sets the system up,
# builds passthrough_ll against the installed library only, runs
# mount_road_bench with it and stops the services again. Options after the
# prefix go to mount_road_bench (--size-mib N, --files N, --random-reads N,
# --tarball FILE, --readers device,ring); without --tarball the tree of this
# repository is unpacked. Then realwork.sh runs real work (untar, git, rsync,
# find, du, ls -lR, sqlite, rm -rf) on a directory and through passthrough_ll
# mounted on it by the road: --no-real-work leaves that out, --real-work-only
# runs only that.
#   bench/mount-road/run.sh [BUILD (build/bench)] [PREFIX (/usr/local)] [options...]
# A PREFIX other than /usr/local gets private roots below it (identities,
# jobs, service sockets, volumes, pid file), so the run leaves the system's own
# services and any other installation alone.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-build/bench}
prefix=${2:-/usr/local}
shift $(( $# < 2 ? $# : 2 ))
real_work=1
road_bench=1
options=()
for option in "$@"; do
  case $option in
    --no-real-work) real_work=0 ;;
    --real-work-only) road_bench=0 ;;
    *) options+=("$option") ;;
  esac
done
[ "$(id -u)" = 0 ] || { echo "run.sh: run it as root" >&2; exit 1; }
prefix=$(realpath -m -- "$prefix")

setup_options=()
stop_options=()
mount_point=/Volumes/orvelfs-bench
if [ "$prefix" != /usr/local ]; then
  private=$prefix/var
  setup_options=(--identities "$private/identities" --jobs "$private/jobs" --mach-services "$private/mach"
                 --volumes "$private/Volumes" --images "$private/images" --pid-file "$private/zvlaunchd.pid")
  stop_options=(--pid-file "$private/zvlaunchd.pid")
  mount_point=$private/Volumes/orvelfs-bench
fi

work=$(mktemp -d)
# The daemon made the mount point; an empty one goes.
trap '"$prefix/sbin/orvelfs-stop" "${stop_options[@]}" > /dev/null || true; rmdir "$mount_point" 2>/dev/null || true; rm -rf "$work"' EXIT

if [ -x "$prefix/sbin/orvelfs-stop" ]; then "$prefix/sbin/orvelfs-stop" "${stop_options[@]}" > /dev/null; fi
cmake --install "$build" --prefix "$prefix" > "$work/install.log"
if [ "$prefix" = /usr/local ]; then
  ldconfig
else
  # The mount program finds the private roots beside itself.
  app=$prefix/lib/orvelfs/Orvelfs.app/Contents/Resources/orvelfs.app/Contents
  mkdir -p "$app/Resources"
  printf '{"machServices": "%s", "identities": "%s", "volumes": "%s"}\n' \
    "$private/mach" "$private/identities" "$private/Volumes" > "$app/Resources/Environment.json"
  chmod 0644 "$app/Resources/Environment.json"
fi
"$prefix/sbin/orvelfs-setup" "${setup_options[@]}" > /dev/null
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}
# shellcheck disable=SC2046
cc -O2 -o "$work/passthrough_ll" "$root/examples/passthrough_ll.c" $(pkg-config --cflags --libs orvelfs3) \
  -Wl,-rpath,"$(pkg-config --variable=libdir orvelfs3)"
git -C "$root" archive --format=tar HEAD > "$work/tree.tar"
tarball=()
case " ${options[*]:-} " in
  *" --tarball "*) ;;
  *) tarball=(--tarball "$work/tree.tar") ;;
esac
if [ "$road_bench" = 1 ]; then
  "$build/bench/mount-road/mount_road_bench" --file-system "$work/passthrough_ll" --mount-point "$mount_point" \
    "${tarball[@]}" "${options[@]}"
fi
if [ "$real_work" = 1 ]; then
  disk=$work/disk
  mkdir -p "$disk"
  "$work/passthrough_ll" -f -o backend=fskit -o "source=$disk" "$mount_point" &
  file_system=$!
  for _ in $(seq 600); do
    if grep -q " $mount_point " /proc/self/mountinfo; then break; fi
    kill -0 "$file_system" 2>/dev/null || { echo "run.sh: passthrough_ll ended before $mount_point was mounted" >&2; exit 1; }
    sleep 0.1
  done
  status=0
  "$root/bench/mount-road/realwork.sh" "$disk" "$mount_point" "$work/tree.tar" "$root" || status=$?
  umount "$mount_point"
  wait "$file_system" || true
  exit "$status"
fi
