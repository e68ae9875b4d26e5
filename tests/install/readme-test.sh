#!/usr/bin/env bash
# Follows README.md as written: "A private installation beside another" sets up the
# build tree in a private prefix with roots of its own (whatever is installed in
# /usr/local stays as it is), then "Write your own file system" builds, mounts, reads
# and unmounts its file system, as root and as a user who is not root, with nothing
# but what the README says (no loader path of the test's own); Ctrl-C on it in the
# foreground, for both; last, a table of mistakes a user makes, each with the exact
# line that tells them what went wrong.
set -euo pipefail
source "$(dirname "$0")/common.sh"
[ "$(id -u)" = 0 ] || skip "the services and mounts need root"

# The fenced block of LANGUAGE under the README's HEADING line.
readme_block() {
  awk -v heading="$1" -v fence="\`\`\`$2" '
    $0 == heading { inside = 1; next }
    inside && /^##/ { exit }
    inside && !open && $0 == fence { open = 1; next }
    open && $0 == "```" { exit }
    open { print }
  ' "$SOURCE_DIR/README.md"
}
install_steps=$(readme_block "### A private installation beside another" sh)
code=$(readme_block "## Write your own file system" c)
commands=$(readme_block "## Write your own file system" sh)
[ -n "$install_steps" ] || fail "the README has no sh block under \"A private installation beside another\""
[ -n "$code" ] || fail "the README has no C block under \"Write your own file system\""
[ -n "$commands" ] || fail "the README has no sh block under \"Write your own file system\""

chmod 755 "$work"
P=$work/prefix
var=$P/var
# A check that failed may leave a volume mounted; its file system ends with it.
cleanup_steps+=("findmnt -rn -o TARGET | grep -F \"$work/\" | xargs -r -n 1 umount -l")
cleanup_steps+=("\"$P/sbin/orvelfs-stop\" --pid-file \"$var/zvlaunchd.pid\" >/dev/null")
# The block builds the tree it installs, so that nobody guesses how (or runs scripts/run.sh,
# which installs into /usr/local).
check "the README's private installation builds build/release before installing it" \
  awk '/^cmake --build build\/release/ { built = 1 }
       /^cmake --install build\/release/ { installed = 1; status = !built; exit }
       END { exit installed ? status : 1 }' <<< "$install_steps"
# Its own P instead of the README's example, and this tree (built already, with its
# packages) instead of build/release.
steps=$(grep -v -e '^P=' -e '^scripts/install-deps.sh' -e '^cmake -S ' -e '^cmake --build ' <<< "$install_steps")
steps=${steps//build\/release/$BUILD_DIR}
(cd "$work" && P=$P bash -euo pipefail -c "$steps") > "$work/setup.out" 2>&1 ||
  { cat "$work/setup.out" >&2; fail "the README's private installation"; }

source_dir=$work/src
mkdir -p "$source_dir"
printf '%s\n' "$code" > "$source_dir/myfs.c"
# As the README says for a prefix other than /usr/local.
export PKG_CONFIG_PATH=$P/lib/pkgconfig
compile=$(grep '^cc ' <<< "$commands") || fail "the README's commands build nothing"
(cd "$source_dir" && eval "$compile") > "$work/cc.out" 2>&1 || { cat "$work/cc.out" >&2; fail "$compile"; }
chmod 755 "$source_dir" "$source_dir/myfs"
check "myfs runs this installation's library, not another the loader knows" \
  grep -qF "liborvelfs3.so.3 => $P/lib/liborvelfs3.so.3" <(ldd "$source_dir/myfs")

# as UID COMMAND...: runs the command as that user (root stays root).
as() {
  local uid=$1
  shift
  if [ "$uid" = 0 ]; then "$@"; else setpriv --reuid="$uid" --regid="$uid" --clear-groups "$@"; fi
}
mounted() { findmnt -n --mountpoint "$1" > /dev/null; }
unmounted() { ! mounted "$1"; }
# Whether no myfs process serves MOUNTPOINT any more.
ended() { ! pgrep -f "myfs( -f)? $1\$" > /dev/null; }
# Whether no loop device carries an image of this installation any more.
released() { ! losetup -a | grep -qF " ($var/images/"; }
wait_released() { TRIES=600 wait_until released; }
# Whether the child PID has ended (a zombie waiting to be reaped counts).
exited() {
  local state
  state=$(ps -o stat= -p "$1") || return 0
  [[ "$state" == Z* ]]
}
wait_until() {
  local tries=${TRIES:-200}
  while ! "$@"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.05
  done
}
# A sanitized library needs its runtime loaded first in the programs built against it.
preload=
if readelf -d "$(readlink -f "$P/lib/liborvelfs3.so")" | grep -q 'NEEDED.*libasan'; then
  preload=$("$CC" -print-file-name=libasan.so)
fi
myfs() { local uid=$1; shift; as "$uid" env -C "$source_dir" LD_PRELOAD="$preload" ./myfs "$@"; }

# Each line of the README's commands in order, ~/mnt being the user's own directory. The
# comment after "cat" is what it prints.
follow_readme() {
  local uid=$1 home=$work/home-$1 line command expected
  mkdir -p "$home"
  chown "$uid:$uid" "$home"
  while IFS= read -r line; do
    command=${line%%#*}
    command=${command%"${command##*[![:space:]]}"}
    [ -n "$command" ] && [[ "$command" != cc\ * ]] || continue
    command=${command//\~\//$home/}
    case "$command" in
      ./myfs\ *)
        # shellcheck disable=SC2086
        check "user $uid: $command mounts" myfs "$uid" ${command#./myfs }
        check "user $uid: the volume is mounted" mounted "$home/mnt" ;;
      cat\ *)
        expected=${line#*# }
        check "user $uid: $command prints \"$expected\"" test "$(as "$uid" $command)" = "$expected" ;;
      umount\ *)
        check "user $uid: $command" as "$uid" $command
        check "user $uid: the volume is gone" unmounted "$home/mnt"
        check "user $uid: the file system ended" wait_until ended "$home/mnt"
        check "user $uid: its device is released" wait_released ;;
      *)
        check "user $uid: $command" as "$uid" $command ;;
    esac
  done <<< "$commands"
}

# In the foreground, Ctrl-C unmounts (through the services that mounted, for a user
# who may not unmount) and ends the file system with status 0.
interrupt_foreground() {
  local uid=$1 mnt=$work/home-$1/mnt fs status=0 as_user=()
  [ "$uid" = 0 ] || as_user=(setpriv --reuid="$uid" --regid="$uid" --clear-groups)
  # A simple command, so that the process signalled is myfs itself.
  "${as_user[@]}" env -C "$source_dir" LD_PRELOAD="$preload" ./myfs -f "$mnt" > "$work/fg-$uid.out" 2>&1 &
  fs=$!
  check "user $uid: myfs -f mounts" wait_until mounted "$mnt"
  kill -INT "$fs"
  if ! TRIES=600 wait_until exited "$fs"; then
    echo "FAIL: user $uid: myfs -f did not end within 30 s of Ctrl-C" >&2
    kill -KILL "$fs"
  fi
  wait "$fs" || status=$?
  check "user $uid: Ctrl-C ends it with status 0" test "$status" = 0
  check "user $uid: and unmounts the volume" unmounted "$mnt"
  check "user $uid: and releases its device" wait_released
  [ "$status" = 0 ] || cat "$work/fg-$uid.out" >&2
}

for uid in 0 65534; do
  follow_readme "$uid"
  interrupt_foreground "$uid"
done

# mistake UID STATUS LINE COMMAND...: what a user gets wrong ends with STATUS, and the
# first line that tells them is LINE: the mount program's "Failed to mount" line (the
# README's "When a mount fails"), else the first line on standard error.
mistake() {
  local uid=$1 status=$2 line=$3 got=0 first
  shift 3
  as "$uid" env -C "$source_dir" LD_PRELOAD="$preload" "$@" > "$work/out" 2> "$work/err" < /dev/null || got=$?
  if grep -q ':mountprogram\] error: ' "$work/err"; then
    first=$(grep ':mountprogram\] error: ' "$work/err" | head -n 1 | sed 's/^.*:mountprogram\] error: //')
  else
    first=$(head -n 1 "$work/err")
  fi
  check "user $uid: $* ends with $status" test "$got" = "$status"
  check "user $uid: $* says: $line" test "$first" = "$line"
  [ "$first" = "$line" ] || echo "  it said: $first" >&2
}
home=$work/home-65534
volumes=$var/Volumes
mkdir -p "$work/roots-own"
myfs 65534 "$home/mnt" > /dev/null 2>&1 || fail "the user's volume for the mistakes"
myfs 0 "$work/home-0/mnt" > /dev/null 2>&1 || fail "root's volume for the mistakes"
myfs 65534 "$volumes/mine" > /dev/null 2>&1 || fail "the user's volume inside $volumes"

mistake 65534 4 "Failed to mount $home/mnt: zvfskitd refused to mount on $home/mnt: Mount point $home/mnt is already mounted; unmount it first or choose another mount point" ./myfs "$home/mnt"
mistake 0 4 "Failed to mount $work/home-0/mnt: zvfskitd refused to mount on $work/home-0/mnt: Mount point $work/home-0/mnt is already mounted; unmount it first or choose another mount point" ./myfs "$work/home-0/mnt"
mistake 65534 4 "Failed to mount $volumes/mine: $volumes/mine is already mounted: unmount it first or choose another mount point" ./myfs "$volumes/mine"
mistake 65534 4 "Failed to mount $home/mnt/hello: zvfskitd refused to mount on $home/mnt/hello: Mount point $home/mnt/hello is inside another volume or a system directory; choose a mount point outside it" ./myfs "$home/mnt/hello"
mistake 65534 4 "Failed to mount $home/nowhere: mount point $home/nowhere does not exist: create the directory first, or choose a new name inside $volumes" ./myfs "$home/nowhere"
# The README's example name inside another installation's volumes directory.
mistake 65534 4 "Failed to mount /Volumes/${work##*/}: mount point /Volumes/${work##*/} does not exist: create the directory first, or choose a new name inside $volumes" ./myfs "/Volumes/${work##*/}"
mistake 65534 4 "Failed to mount $work/roots-own: zvfskitd refused to mount on $work/roots-own: Mount point $work/roots-own is not owned by user 65534; mount on a directory of your own, or on a new name inside $volumes" ./myfs "$work/roots-own"
mistake 65534 1 "orvelfs-setup: must be run as root" "$P/sbin/orvelfs-setup"

for mnt in "$home/mnt" "$work/home-0/mnt" "$volumes/mine"; do
  umount "$mnt"
  wait_until ended "$mnt" || true
done
check "the mistakes' volumes are gone and their devices released" wait_released

"$P/sbin/orvelfs-stop" --pid-file "$var/zvlaunchd.pid" > /dev/null
# Without its Environment.json (forgotten, or written into the wrong Resources) the private
# installation looks for the services in the default place, and says so. Only while no
# services of another installation run there, which would answer instead.
environment_json=$P/lib/orvelfs/Orvelfs.app/Contents/Resources/orvelfs.app/Contents/Resources/Environment.json
if ! pid=$(cat /run/orvelfs/zvlaunchd.pid 2>/dev/null) || ! kill -0 "$pid" 2>/dev/null; then
  mv "$environment_json" "$work/Environment.json"
  mistake 65534 4 "Failed to mount $home/mnt: zvdaemon cannot be reached: the services are not running (run orvelfs-setup); the mount program of $P/lib/orvelfs/Orvelfs.app looks for them in /run/orvelfs/mach (the default: no Environment.json in its bundle names others)" ./myfs "$home/mnt"
  mv "$work/Environment.json" "$environment_json"
else
  echo "not checked: a private installation without Environment.json (the default services run)"
fi
mistake 65534 4 "Failed to mount $home/mnt: zvdaemon cannot be reached: the services are not running (run orvelfs-setup); the mount program of $P/lib/orvelfs/Orvelfs.app looks for them in $var/mach" ./myfs "$home/mnt"
finish
