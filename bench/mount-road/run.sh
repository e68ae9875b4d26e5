#!/usr/bin/env bash
# The road-of-a-mount benchmark, as root: installs the release tree (which
# must have been built with the benchmarks) into PREFIX, sets the system up,
# builds passthrough_ll against the installed library only, runs
# mount_road_bench with it and stops the services again. Options after the
# prefix go to mount_road_bench (--size-mib N, --files N).
#   bench/mount-road/run.sh [BUILD (build/bench)] [PREFIX (/usr/local)] [options...]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-build/bench}
prefix=${2:-/usr/local}
shift $(( $# < 2 ? $# : 2 ))
[ "$(id -u)" = 0 ] || { echo "run.sh: run it as root" >&2; exit 1; }

work=$(mktemp -d)
# The daemon made the default mount point; an empty one goes.
trap '"$prefix/sbin/orvelfs-stop" > /dev/null || true; rmdir /Volumes/orvelfs-bench 2>/dev/null || true; rm -rf "$work"' EXIT

if [ -x "$prefix/sbin/orvelfs-stop" ]; then "$prefix/sbin/orvelfs-stop" > /dev/null; fi
cmake --install "$build" --prefix "$prefix" > "$work/install.log"
ldconfig
"$prefix/sbin/orvelfs-setup" > /dev/null
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}
# shellcheck disable=SC2046
cc -O2 -o "$work/passthrough_ll" "$root/examples/passthrough_ll.c" $(pkg-config --cflags --libs orvelfs3)
"$build/bench/mount-road/mount_road_bench" --file-system "$work/passthrough_ll" "$@"
