#!/usr/bin/env bash
# Runs the installed orvelfs-setup with private roots: identity groups,
# set-group-ID installs and registry entries as the services read them, the
# launch jobs zvlaunchd listens for, a second run that changes nothing, and
# orvelfs-stop. The groups it makes are the system's real ones.
set -euo pipefail
source "$(dirname "$0")/common.sh"
[ "$(id -u)" = 0 ] || skip "the setup needs root"

prefix=$work/prefix
install_tree "$prefix"
libexec=$prefix/libexec/orvelfs
mount_program=$prefix/lib/orvelfs/Orvelfs.app/Contents/Resources/orvelfs.app/Contents/MacOS/orvelfs
# The setup only installs and registers these; a placeholder stands in for one not built in this tree.
for program in "$mount_program" "$libexec/zvfskitd"; do
  if [ ! -e "$program" ]; then
    mkdir -p "$(dirname "$program")"
    printf '#!/bin/sh\nexit 1\n' > "$program"
    chmod 755 "$program"
  fi
done

chmod 755 "$work"
roots=(--identities "$work/etc/identities" --jobs "$work/etc/jobs" --mach-services "$work/run/mach"
       --volumes "$work/Volumes" --images "$work/run/images" --pid-file "$work/run/zvlaunchd.pid"
       --log "$work/log/zvlaunchd.log" --log-level zvbroker=debug)
setup=$prefix/sbin/orvelfs-setup
stop=$prefix/sbin/orvelfs-stop
cleanup_steps+=("\"$stop\" --pid-file \"$work/run/zvlaunchd.pid\" >/dev/null")

if setpriv --reuid=65534 --regid=65534 --clear-groups "$setup" "${roots[@]}" > "$work/user.out" 2>&1; then
  fail "the setup ran for a user"
fi
check "a user is told to be root" grep -q "must be run as root" "$work/user.out"

"$setup" "${roots[@]}" > "$work/first.out" 2>&1 || { cat "$work/first.out" >&2; fail "the setup failed"; }
check "the setup says at once which installation it sets up" \
  test "$(head -1 "$work/first.out")" = "orvelfs-setup: installation in $prefix"

while read -r program identifier group; do
  real=$(readlink -f "$program")
  check "$identifier is installed root-owned, set-group-ID to $group" \
    test "$(stat -c '%U %G %a' "$real")" = "root $group 2755"
  check "group $group has no members" test -z "$(getent group "$group" | cut -d: -f4)"
  entry=$("$REGISTRY_PROBE" "$work/etc/identities" "$real") || entry="none"
  check "the registry names $identifier by its group and digest" \
    test "$entry" = "K9WQ2ZR7HD $identifier $(getent group "$group" | cut -d: -f3) $(sha256sum "$real" | cut -d' ' -f1)"
done <<LIST
$mount_program io.zelvoxa.variant.orvelfs.app orvelfs-app
$libexec/zvfsmodule zvfsmodule orvelfs-zvfsmodule
$libexec/zvfsmodule-local zvfsmodule-local orvelfs-zvfsmodule-local
$libexec/XPCServices/zvinstaller zvinstaller orvelfs-zvinstaller
LIST

for service in K9WQ2ZR7HD.zvdaemon.xpc K9WQ2ZR7HD.zvbroker.xpc fskitd; do
  check "zvlaunchd listens for $service" test -S "$work/run/mach/$service"
done
check "the fskitd job starts the module for orvelfs volumes" \
  grep -qF "<string>orvelfs=$libexec/zvfsmodule</string>" "$work/etc/jobs/zvfskitd.plist"
check "the volumes directory exists" test -d "$work/Volumes"
check "zvdaemon keeps its images where the setup says" \
  grep -qzF "<string>--images</string>
		<string>$work/run/images</string>" "$work/etc/jobs/zvdaemon.plist"
check "the broker logs at the level asked for" grep -qF "<string>--log-level=debug</string>" "$work/etc/jobs/zvbroker.plist"
check "the daemon at its default level" bash -c "! grep -q -- --log-level '$work/etc/jobs/zvdaemon.plist'"
check "the log directory is closed to others" test "$(stat -c '%a %U' "$work/log")" = "750 root"
check "the log is closed to others" test "$(stat -c '%a %U' "$work/log/zvlaunchd.log")" = "640 root"
check "zvlaunchd writes to the log asked for" grep -q . "$work/log/zvlaunchd.log"
if "$setup" "${roots[@]}" --log-level zvdaemon=loud > "$work/bad.out" 2>&1; then fail "an unknown level was taken"; fi
pid=$(cat "$work/run/zvlaunchd.pid")

snapshot() { (cd "$work/etc" && find . -type f -printf '%p %m %U %G\n' -exec sha256sum {} + | sort); }
before=$(snapshot)
"$setup" "${roots[@]}" > "$work/second.out" 2>&1 || { cat "$work/second.out" >&2; fail "the second setup failed"; }
check "a second run keeps the running zvlaunchd" test "$(cat "$work/run/zvlaunchd.pid")" = "$pid"
check "a second run leaves the registry and the jobs as they were" test "$(snapshot)" = "$before"

# installed_anew: zvlaunchd replaced by a new file, as an install of a changed tree does.
installed_anew() {
  cp -p "$prefix/sbin/zvlaunchd" "$work/zvlaunchd.new"
  mv -f "$work/zvlaunchd.new" "$prefix/sbin/zvlaunchd"
}
installed_anew
"$setup" "${roots[@]}" > "$work/anew.out" 2>&1 || { cat "$work/anew.out" >&2; fail "the setup after a new install failed"; }
new_pid=$(cat "$work/run/zvlaunchd.pid")
check "after a new install the setup stops the zvlaunchd of the replaced program" test ! -e "/proc/$pid"
check "and starts the installed one" test "$(readlink "/proc/$new_pid/exe")" = "$prefix/sbin/zvlaunchd"
pid=$new_pid

# A second installation given the same roots would take them from the first,
# whose file systems would then reach its services: refused before any change.
install_tree "$work/second"
refusal=0
"$work/second/sbin/orvelfs-setup" "${roots[@]}" > "$work/second-install.out" 2>&1 || refusal=$?
check "a second installation on the same roots is refused" test "$refusal" = 1
check "and told whose roots they are" test "$(tail -1 "$work/second-install.out")" = \
  "orvelfs-setup: $work/etc/identities/io.zelvoxa.variant.orvelfs.app.identity names $mount_program of another installation: give this one roots of its own (--identities, --jobs, --mach-services, --images, --pid-file, --log; see orvelfs-setup --help)"
check "the registry and the jobs stay the first installation's" test "$(snapshot)" = "$before"
mkdir "$work/etc/other"
refusal=0
"$work/second/sbin/orvelfs-setup" "${roots[@]}" --identities "$work/etc/other" > "$work/second-install.out" 2>&1 ||
  refusal=$?
check "so are the first installation's jobs" test "$(tail -1 "$work/second-install.out")" = \
  "orvelfs-setup: $work/etc/jobs/zvdaemon.plist names $libexec/LaunchServices/zvdaemon of another installation: give this one roots of its own (--identities, --jobs, --mach-services, --images, --pid-file, --log; see orvelfs-setup --help)"

# Installed anew while it runs, too: the zvlaunchd that runs is still the one to stop.
installed_anew
"$stop" --pid-file "$work/run/zvlaunchd.pid" > /dev/null || fail "orvelfs-stop failed"
check "orvelfs-stop ends zvlaunchd" test ! -e "/proc/$pid"
check "and its sockets are gone" test ! -e "$work/run/mach/fskitd"
finish
