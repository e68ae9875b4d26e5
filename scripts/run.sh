#!/usr/bin/env bash
# Installs what is needed, builds the release tree and runs the main job
# (scripts/main-job.sh [PREFIX]): the installed system mounting a directory through
# the whole road of a mount. As root. Leaves orvelfs installed (in /usr/local unless
# PREFIX says otherwise), its services stopped.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install-deps.sh

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVELFS_TESTS=OFF -DORVELFS_BENCH=OFF
cmake --build build/release -j "$(nproc)"
prefix=${1:-/usr/local}
scripts/main-job.sh build/release "$prefix"
# The job stops what it started; say how to have the services again.
echo "orvelfs stays installed in $prefix; its services are stopped."
if [ "$prefix" = /usr/local ]; then
  echo "To mount a file system of your own, start them as root: /usr/local/sbin/orvelfs-setup"
else
  echo "To mount a file system of your own, start them as root with its roots (README.md, \"A private installation beside another\")"
fi
