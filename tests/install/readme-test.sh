#!/usr/bin/env bash
# Follows README.md's "Write your own file system" as written: the C file and the
# commands are taken from the README itself, run against the installed tree with
# its services on private roots, as root and as a user who is not root; then the
# same file system in the foreground, stopped with Ctrl-C.
set -euo pipefail
source "$(dirname "$0")/common.sh"
[ "$(id -u)" = 0 ] || skip "the services and mounts need root"

# The fenced block of LANGUAGE in the README's section HEADING.
readme_block() {
  awk -v heading="## $1" -v fence="\`\`\`$2" '
    $0 == heading { inside = 1; next }
    inside && /^## / { exit }
    inside && !open && $0 == fence { open = 1; next }
    open && $0 == "```" { exit }
    open { print }
  ' "$SOURCE_DIR/README.md"
}
code=$(readme_block "Write your own file system" c)
commands=$(readme_block "Write your own file system" sh)
[ -n "$code" ] || fail "the README has no C block under \"Write your own file system\""
[ -n "$commands" ] || fail "the README has no sh block under \"Write your own file system\""

chmod 755 "$work"
prefix=$work/prefix
install_tree "$prefix"
roots=(--identities "$work/etc/identities" --jobs "$work/etc/jobs" --mach-services "$work/run/mach"
       --volumes "$work/Volumes" --images "$work/run/images" --pid-file "$work/run/zvlaunchd.pid")
resources=$prefix/lib/orvelfs/Orvelfs.app/Contents/Resources/orvelfs.app/Contents/Resources
mkdir -p "$resources"
printf '{"machServices": "%s", "identities": "%s", "volumes": "%s"}\n' \
  "$work/run/mach" "$work/etc/identities" "$work/Volumes" > "$resources/Environment.json"
# A check that failed may leave a volume mounted; its file system ends with it.
cleanup_steps+=("findmnt -rn -o TARGET | grep -F \"$work/\" | xargs -r -n 1 umount -l")
cleanup_steps+=("\"$prefix/sbin/orvelfs-stop\" --pid-file \"$work/run/zvlaunchd.pid\" >/dev/null")
"$prefix/sbin/orvelfs-setup" "${roots[@]}" > "$work/setup.out" 2>&1 || { cat "$work/setup.out" >&2; fail "orvelfs-setup"; }

source_dir=$work/src
mkdir -p "$source_dir"
printf '%s\n' "$code" > "$source_dir/myfs.c"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
# The private prefix is not where the loader looks.
export LD_LIBRARY_PATH=$prefix/lib
compile=$(grep '^cc ' <<< "$commands") || fail "the README's commands build nothing"
(cd "$source_dir" && eval "$compile") > "$work/cc.out" 2>&1 || { cat "$work/cc.out" >&2; fail "$compile"; }
chmod 755 "$source_dir" "$source_dir/myfs"

# as UID COMMAND...: runs the command as that user (root stays root).
as() {
  local uid=$1
  shift
  if [ "$uid" = 0 ]; then "$@"; else setpriv --reuid="$uid" --regid="$uid" --clear-groups "$@"; fi
}
mounted() { findmnt -n --mountpoint "$1" > /dev/null; }
unmounted() { ! mounted "$1"; }
# Whether no myfs process serves MOUNTPOINT any more.
ended() { ! pgrep -f "myfs $1\$" > /dev/null; }
# Whether no loop device carries an image of this run any more.
released() { ! losetup -a | grep -qF " ($work/run/images/"; }
wait_released() { TRIES=600 wait_until released; }
wait_until() {
  local tries=${TRIES:-200}
  while ! "$@"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.05
  done
}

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
        check "user $uid: $command mounts" \
          as "$uid" env -C "$source_dir" LD_PRELOAD="$preload" $command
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

# A sanitized library needs its runtime loaded first in the programs built against it.
preload=
if readelf -d "$(readlink -f "$prefix/lib/liborvelfs3.so")" | grep -q 'NEEDED.*libasan'; then
  preload=$("$CC" -print-file-name=libasan.so)
fi

follow_readme 0
follow_readme 65534

# In the foreground, Ctrl-C unmounts and ends the file system with status 0.
mnt=$work/home-0/mnt
(cd "$source_dir" && LD_PRELOAD=$preload exec ./myfs -f "$mnt") > "$work/fg.out" 2>&1 &
fs=$!
check "myfs -f mounts" wait_until mounted "$mnt"
kill -INT "$fs"
status=0
wait "$fs" || status=$?
check "Ctrl-C ends it with status 0" test "$status" = 0
check "and unmounts the volume" unmounted "$mnt"
check "and releases its device" wait_released
finish
