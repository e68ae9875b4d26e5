#!/usr/bin/env bash
# Real work through the road beside the same work on the disk: each step runs
# in a directory of the disk and in the same directory seen through a FUSE
# mount of it, and the table gives road ÷ disk (how many times longer the road
# took), best of RUNS. Every step must exit 0 and leave identical trees.
#   bench/mount-road/realwork.sh DISK-DIR ROAD-DIR TARBALL REPOSITORY [RUNS (3)]
# ROAD-DIR is DISK-DIR as the mount shows it (run.sh mounts passthrough_ll of
# DISK-DIR there). REPOSITORY is a git repository to clone.
set -euo pipefail
disk=$1
road=$2
tarball=$3
repository=$4
runs=${5:-3}
include=/usr/include

now() { date +%s.%N; }

# Runs one step in DIR (a fresh subdirectory "w" of it) and prints its seconds.
# The step's own output goes to a log; a failing step stops the script.
step() {
  local name=$1 dir=$2
  shift 2
  local start end
  start=$(now)
  if ! (cd "$dir" && "$@") >> "$log" 2>&1; then
    echo "realwork: step '$name' failed in $dir (log: $log)" >&2
    exit 1
  fi
  end=$(now)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f\n", b - a }'
}

# The work, as a user would run it, in the current directory.
untar() { mkdir -p w/tree && tar -xf "$tarball" -C w/tree; }
clone() { git clone -q --no-hardlinks "$repository" w/clone; }
status() { git -C w/clone status --porcelain > /dev/null; }
rsync_in() { rsync -a "$include/" w/include/; }
find_all() { find w | wc -l > /dev/null; }
du_all() { du -s w > /dev/null; }
list_all() { ls -lR w > /dev/null; }
sqlite_wal() { sqlite3 w/wal.db 'PRAGMA journal_mode=WAL;' "$(sqlite_rows)" > /dev/null; }
sqlite_journal() { sqlite3 w/journal.db 'PRAGMA journal_mode=DELETE;' "$(sqlite_rows)" > /dev/null; }
sqlite_rows() {
  echo "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, value REAL);"
  echo "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)"
  echo "INSERT INTO t(name, value) SELECT 'row ' || i, i * 0.5 FROM n;"
}
remove_all() { rm -rf w; }

steps=(untar clone status rsync_in find_all du_all list_all sqlite_wal sqlite_journal remove_all)
labels=("untar ($(tar -tf "$tarball" | wc -l) entries)" "git clone" "git status" "rsync -a $include in"
        "find | wc" "du -s" "ls -lR" "sqlite 100k rows, WAL" "sqlite 100k rows, journal" "rm -rf")

log=$(mktemp)
trap 'rm -f "$log"' EXIT
declare -A best
for run in $(seq "$runs"); do
  for where in disk road; do
    dir=$disk
    [ "$where" = road ] && dir=$road
    rm -rf "$disk/w"
    for s in "${steps[@]}"; do
      t=$(step "$s" "$dir" "$s")
      key="$where/$s"
      if [ -z "${best[$key]:-}" ] || awk -v a="$t" -v b="${best[$key]}" 'BEGIN { exit !(a < b) }'; then best[$key]=$t; fi
      # Before the last step removes it, the tree the road left must be the disk's.
      if [ "$s" = sqlite_journal ]; then
        (cd "$dir" && find w -path w/clone/.git -prune -o -printf '%P %y %s %m\n' | sort) > "$log.$where"
      fi
    done
  done
  # sqlite's files differ in size with the run (WAL checkpoints); trees and sizes of the rest must match.
  if ! diff <(grep -v '\.db' "$log.disk") <(grep -v '\.db' "$log.road") > /dev/null; then
    echo "realwork: the road left another tree than the disk (run $run)" >&2
    diff <(grep -v '\.db' "$log.disk") <(grep -v '\.db' "$log.road") | head >&2
    exit 1
  fi
done
rm -f "$log.disk" "$log.road"

for i in "${!steps[@]}"; do
  printf '%s\t%s\t%s\n' "${labels[$i]}" "${best[disk/${steps[$i]}]}" "${best[road/${steps[$i]}]}"
done | awk -F '\t' '
  BEGIN { printf "%-30s %10s %10s %10s\n", "work", "disk s", "road s", "road/disk" }
  { printf "%-30s %10.3f %10.3f %9.1fx\n", $1, $2, $3, $3 / $2; d += $2; r += $3 }
  END { printf "%-30s %10.3f %10.3f %9.1fx\n", "all of it", d, r, r / d }'

