#!/usr/bin/env bash
# The main job, as root, against a built tree (default build/release): installs
# orvelfs (default prefix /usr/local; any other prefix P gets roots of its own in
# P/var, as README.md's private installation, so another installation is left
# alone), sets the system up, builds the passthrough example against the installed
# library only, mounts a sample directory through the whole road on
# VOLUMES/orvelfs-sample, lists, reads, copies, renames and
# removes there and reads an extended attribute, unmounts, and checks that no
# mount, loop device or process is left behind. Then shelfctl edits the sidebar
# lists of a throw-away home directory.
set -euo pipefail
build=${1:-build/release}
prefix=${2:-/usr/local}
root=$(cd "$(dirname "$0")/.." && pwd)

fail() { echo "main job: $*" >&2; exit 1; }
step() { echo "== $*"; }
[ "$(id -u)" = 0 ] || fail "run it as root: it installs, sets up services and mounts"

setup_options=()
stop_options=()
volumes=/Volumes
images=/run/orvelfs/images
if [ "$prefix" != /usr/local ]; then
  case "$prefix" in /*) ;; *) fail "the prefix must be an absolute path" ;; esac
  private=$prefix/var
  volumes=$private/Volumes
  images=$private/images
  setup_options=(--identities "$private/identities" --jobs "$private/jobs" --mach-services "$private/mach"
                 --volumes "$volumes" --images "$images" --pid-file "$private/zvlaunchd.pid"
                 --log "$private/log/zvlaunchd.log")
  stop_options=(--pid-file "$private/zvlaunchd.pid")
fi
name=orvelfs-sample
mountpoint=$volumes/$name
mounted() { findmnt -n --mountpoint "$mountpoint" > /dev/null; }
! mounted || fail "$mountpoint is mounted already"

work=$(mktemp -d)
fs_pid=
# Running and not yet a zombie waiting to be reaped.
fs_running() {
  local state
  [ -n "$fs_pid" ] && state=$(ps -o stat= -p "$fs_pid") && [[ "$state" != Z* ]]
}
cleanup() {
  if fs_running; then
    umount "$mountpoint" 2>/dev/null || true
    kill -TERM "$fs_pid" 2>/dev/null || true
    wait "$fs_pid" 2>/dev/null || true
  fi
  if [ -x "$prefix/sbin/orvelfs-stop" ]; then "$prefix/sbin/orvelfs-stop" "${stop_options[@]}" > /dev/null || true; fi
  rmdir "$mountpoint" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Loop devices carrying the daemon's disk images.
loop_devices() { losetup -n -O NAME,BACK-FILE | awk -v images="$images/" 'index($2, images) == 1 { print $1 }' | sort; }
# Processes running an installed program (the services, the module, the mount program).
our_processes() {
  local exe
  for proc in /proc/[0-9]*; do
    exe=$(readlink "$proc/exe" 2>/dev/null) || continue
    case "$exe" in "$prefix/sbin/zvlaunchd"|"$prefix/libexec/orvelfs/"*|"$prefix/lib/orvelfs/"*) echo "${proc#/proc/} $exe" ;; esac
  done
}
# wait_for SECONDS COMMAND...: true once the command succeeds.
wait_for() {
  local tries=$(($1 * 10))
  shift
  while ! "$@"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.1
  done
}

step "install into $prefix"
# Services of an earlier install would go on running its programs.
if [ -x "$prefix/sbin/orvelfs-stop" ]; then "$prefix/sbin/orvelfs-stop" "${stop_options[@]}"; fi
cmake --install "$build" --prefix "$prefix" > "$work/install.log" || { cat "$work/install.log"; fail "install failed"; }
if [ "$prefix" = /usr/local ]; then
  ldconfig
else
  # The mount program finds the private roots in its bundle.
  cat > "$prefix/lib/orvelfs/Orvelfs.app/Contents/Resources/orvelfs.app/Contents/Resources/Environment.json" <<JSON
{"machServices": "$private/mach", "identities": "$private/identities", "volumes": "$volumes", "log": "$private/log/zvlaunchd.log"}
JSON
fi
echo "liborvelfs3: $(readlink -f "$prefix/lib/liborvelfs3.so.3")"

step "system setup"
"$prefix/sbin/orvelfs-setup" "${setup_options[@]}"

step "build the passthrough example against the installed library"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}
# shellcheck disable=SC2046
cc -o "$work/passthrough" "$root/examples/passthrough.c" $(pkg-config --cflags --libs orvelfs3)
echo "cc passthrough.c \$(pkg-config --cflags --libs orvelfs3): $(pkg-config --cflags --libs orvelfs3)"

sample=$work/sample
mkdir -p "$sample/docs"
echo "Hello through the whole road." > "$sample/greeting.txt"
printf 'first line\nsecond line\n' > "$sample/docs/notes.txt"
setfattr -n user.orvelfs.colour -v teal "$sample/greeting.txt"
loops_before=$(loop_devices)

step "mount $sample on $mountpoint"
"$work/passthrough" -f -o backend=fskit -o "source=$sample" "$mountpoint" &
fs_pid=$!
mounted_or_gone() { mounted || ! fs_running; }
wait_for 60 mounted_or_gone || fail "$mountpoint was not mounted within a minute"
mounted || fail "the file system ended before $mountpoint was mounted"
findmnt -n -o SOURCE,TARGET,FSTYPE,OPTIONS --mountpoint "$mountpoint"
loop=$(comm -13 <(echo "$loops_before") <(loop_devices) | head -1)
echo "the volume's device: ${loop:-none}"

step "listing"
ls -la "$mountpoint" "$mountpoint/docs"
step "read a file"
cat "$mountpoint/greeting.txt"
cmp "$mountpoint/greeting.txt" "$sample/greeting.txt" || fail "the mounted file differs from the backing file"
step "extended attribute"
getfattr -n user.orvelfs.colour "$mountpoint/greeting.txt"
[ "$(getfattr --only-values -n user.orvelfs.colour "$mountpoint/greeting.txt")" = teal ] ||
  fail "the extended attribute reads wrong through the mount"
step "copy, rename, remove"
cp "$mountpoint/docs/notes.txt" "$mountpoint/copy.txt"
mv "$mountpoint/copy.txt" "$mountpoint/docs/renamed.txt"
cmp "$sample/docs/renamed.txt" "$sample/docs/notes.txt" || fail "the copy did not reach the backing directory"
rm "$mountpoint/docs/renamed.txt"
[ ! -e "$sample/docs/renamed.txt" ] || fail "the removed file is still in the backing directory"
ls -la "$mountpoint/docs"

step "unmount"
umount "$mountpoint"
wait_for 30 eval '! fs_running' || fail "the file system did not end after the unmount"
status=0
wait "$fs_pid" || status=$?
fs_pid=
echo "passthrough ended with status $status"
! mounted || fail "$mountpoint is still mounted"
# The daemon detaches the device after the volume is deactivated, without waiting.
wait_for 30 eval '[ "$(loop_devices)" = "$loops_before" ]' || fail "loop devices left behind: $(comm -13 <(echo "$loops_before") <(loop_devices))"
echo "no mount and no loop device left"

step "stop the services"
"$prefix/sbin/orvelfs-stop" "${stop_options[@]}"
left=$(our_processes)
[ -z "$left" ] || fail "processes left behind: $left"
echo "no process left"

step "shelfctl $("$prefix/bin/shelfctl" --version)"
home=$work/home
mkdir -p "$home/Projects" "$home/Café"
export HOME=$home XDG_CONFIG_HOME=$home/.config
"$prefix/bin/shelfctl" add-favorites "~/Projects"
"$prefix/bin/shelfctl" add-favorites "$home/Café"
# The name is given decomposed; the stored one is composed: still the same item.
"$prefix/bin/shelfctl" remove-favorites "/anywhere/Cafe$(printf '\xcc\x81')"
echo "-- favorites:"; cat "$home/.config/gtk-3.0/bookmarks"
[ "$(wc -l < "$home/.config/gtk-3.0/bookmarks")" = 1 ] || fail "shelfctl kept the wrong favorites"

step "done"
[ "$status" = 0 ] || fail "passthrough ended with status $status"
