#!/usr/bin/env bash
# Counts the requests a file system receives for each everyday operation
# through the road: passthrough_ll, built against PREFIX's library, runs with
# -d (it logs every request it gets) on a directory of its own, and each
# operation's share of that log is counted by opcode once the log has been
# quiet for a moment (a FORGET may follow the call that caused it). Every
# operation works on names the kernel has not seen yet. The kernel's GETATTR
# of the root, which it asks again whenever its validity has passed, belongs
# to no operation and is left out. As root, after run.sh installed PREFIX
# (private roots when PREFIX is not /usr/local).
#   bench/mount-road/requests.sh [PREFIX (/usr/local)]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
prefix=$(realpath -m -- "${1:-/usr/local}")
[ "$(id -u)" = 0 ] || { echo "requests.sh: run it as root" >&2; exit 1; }

# shellcheck source=bench/mount-road/installed-road.sh
. "$root/bench/mount-road/installed-road.sh"
installed_road orvelfs-requests

backing=$work/backing
mkdir -p "$backing"
for n in 3 100; do
  mkdir "$backing/list$n"
  for i in $(seq 1 "$n"); do echo x > "$backing/list$n/f$i"; done
done
echo x > "$backing/stat-me"
head -c 4096 /dev/zero > "$backing/read-me"
echo x > "$backing/rm-me"
echo x > "$backing/mv-me"

installed_road_mount "$backing" -d
sleep 1

# $1: what, $2: divisor (per entry), the rest: the command.
count() {
  local what=$1 divisor=$2
  shift 2
  local before size
  before=$(stat -c %s "$work/fs.log")
  "$@" > /dev/null
  size=$before
  while sleep 0.3; do
    local now
    now=$(stat -c %s "$work/fs.log")
    [ "$now" = "$size" ] && break
    size=$now
  done
  tail -c +"$((before + 1))" "$work/fs.log" | head -c "$((size - before))" | awk -v what="$what" -v d="$divisor" '
    match($0, /opcode: [A-Z_0-9]+ \([0-9]+\), nodeid: [0-9]+/) {
      split(substr($0, RSTART, RLENGTH), f, " ")
      if (f[2] == "GETATTR" && f[5] == "1") next
      n[f[2]]++; total++
    }
    END {
      line = ""; for (o in n) line = line sprintf(" %s %d", o, n[o])
      if (d > 1) printf "  %-34s %4d%s (%.2f per entry)\n", what, total, line, total / d
      else printf "  %-34s %4d%s\n", what, total, line
    }'
}

m=$mount_point
echo "== requests the file system received (load: $(cut -d' ' -f1-3 /proc/loadavg))"
count "stat of a name" 1 stat -c %s "$m/stat-me"
count "ls -l of 3 files" 3 ls -l "$m/list3"
count "ls -l of 100 files" 100 ls -l "$m/list100"
count "stat of a listed name" 1 stat -c %s "$m/list100/f7"
count "create of a 4 KiB file" 1 dd if=/dev/zero of="$m/made" bs=4096 count=1 status=none
count "mkdir" 1 mkdir "$m/dir"
count "open, read and close" 1 cat "$m/read-me"
count "rm" 1 rm "$m/rm-me"
count "mv" 1 mv "$m/mv-me" "$m/moved"
