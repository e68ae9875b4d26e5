#!/usr/bin/env bash
# Command lines a person gets wrong, or asks for help with: each tool answers with
# one line that names the word concerned, and an exit status that says what happened.
set -euo pipefail
source "$(dirname "$0")/common.sh"

setup=(bash "$BUILD_DIR/install/orvelfs-setup")
stop=(bash "$BUILD_DIR/install/orvelfs-stop")

# expect STATUS STREAM LINE COMMAND...: the command ends with STATUS and the first line it
# writes on STREAM (out or err) is LINE.
expect() {
  local status=$1 stream=$2 line=$3 got=0 first
  shift 3
  "$@" > "$work/out" 2> "$work/err" < /dev/null || got=$?
  first=$(head -n 1 "$work/$stream")
  check "$* ends with $status" test "$got" = "$status"
  check "$* says: $line" test "$first" = "$line"
  [ "$first" = "$line" ] || echo "  it said: $first" >&2
}

usage="usage: orvelfs mount [-o OPTIONS] [-q] MOUNTPOINT"
expect 0 out "$usage" "$MOUNT_PROGRAM" --help
expect 0 out "$usage" "$MOUNT_PROGRAM" -h
expect 64 err "orvelfs: unknown command \"bogus\" ($usage)" "$MOUNT_PROGRAM" bogus
expect 64 err "orvelfs: _FUSE_COMMFD names no socket: the FUSE library runs this program" \
  env -u _FUSE_COMMFD "$MOUNT_PROGRAM" mount /mnt

expect 0 out "Usage: orvelfs-stop [--pid-file FILE] | -V|--version" "${stop[@]}" --help
expect 64 err "orvelfs-stop: --pid-file needs a file" "${stop[@]}" --pid-file
expect 64 err "orvelfs-stop: unknown argument \"--force\"" "${stop[@]}" --force
expect 0 out "Usage: orvelfs-setup [--identities DIR] [--jobs DIR] [--mach-services DIR]" "${setup[@]}" --help
expect 64 err "orvelfs-setup: --jobs needs a value" "${setup[@]}" --jobs
expect 64 err "orvelfs-setup: --volumes needs a value" "${setup[@]}" --volumes "" --no-start
expect 64 err "orvelfs-setup: unknown argument \"--job\"" "${setup[@]}" --job /etc

expect 0 out "zv-hdiutil: disk images as loop devices" "$HDIUTIL" -h
expect 0 out "zv-hdiutil: disk images as loop devices" "$HDIUTIL" --help
expect 0 out "zv-hdiutil $VERSION" "$HDIUTIL" --version
expect 1 err "zv-hdiutil: unknown command \"mount\"" "$HDIUTIL" mount image.dmg

expect 109 err "Unknown subcommand: bogus" "$SHELFCTL" bogus
expect 0 out "1.0.1" "$SHELFCTL" --version

expect 1 err "error: cannot read $work: it is a directory" "$FINDER_HARNESS" "$work"

# Every installed program and every example answers help with its usage and version with
# its version, status 0, whatever else it needs (root, a service socket, its starter).
prefix=$work/prefix
install_tree "$prefix"
programs=$(find "$prefix" -type f -perm -u+x ! -name '*.so*' | sort)
[ -n "$programs" ] || fail "nothing installed"
for example in hello memfs passthrough passthrough_ll; do programs+=$'\n'"$BUILD_DIR/examples/$example"; done
while IFS= read -r program; do
  name=${program##*/}
  case "$name" in
    # Its command-line parser answers --version with the tool's own version and has no -V.
    shelfctl) versions=(--version) version=1.0.1 ;;
    hello|memfs|passthrough|passthrough_ll) versions=(-V --version) version="FUSE library version $VERSION" ;;
    *) versions=(-V --version) version="$name $VERSION" ;;
  esac
  for flag in -h --help; do
    status=0
    run_linked "$program" "$flag" > "$work/out" 2> "$work/err" < /dev/null || status=$?
    check "$name $flag ends with 0" test "$status" = 0
    check "$name $flag prints its usage" grep -qi '^usage:' "$work/out"
  done
  for flag in "${versions[@]}"; do
    status=0
    run_linked "$program" "$flag" > "$work/out" 2> "$work/err" < /dev/null || status=$?
    check "$name $flag ends with 0" test "$status" = 0
    check "$name $flag says: $version" test "$(head -n 1 "$work/out")" = "$version"
  done
done <<< "$programs"
finish
