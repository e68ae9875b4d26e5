#!/usr/bin/env bash
# The main job, run against a built tree (default build/release): shelfctl edits the
# sidebar lists of a throw-away home directory, end to end through the real files.
set -euo pipefail
build=${1:-build/release}
shelfctl="$build/shelfctl/shelfctl"

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_CONFIG_HOME="$home/.config"
mkdir -p "$home/Projects" "$home/Café"

echo "== shelfctl $("$shelfctl" --version)"
"$shelfctl" add-favorites "~/Projects"
"$shelfctl" add-favorites "$home/Café"
"$shelfctl" add-locations "$home"
echo "-- favorites after two adds:"; cat "$XDG_CONFIG_HOME/gtk-3.0/bookmarks"
echo "-- locations after one add:"; cat "$XDG_CONFIG_HOME/shelfctl/locations"
# The name is given in decomposed form; the stored one is composed: still the same item.
"$shelfctl" remove-favorites "/anywhere/Cafe$(printf '\xcc\x81')"
echo "-- favorites after removing \"Café\" by its decomposed name:"; cat "$XDG_CONFIG_HOME/gtk-3.0/bookmarks"
if "$shelfctl" add-favorites "$home/missing"; then
  echo "main job: adding a missing folder succeeded" >&2; exit 1
fi
echo "== done"
