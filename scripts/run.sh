#!/usr/bin/env bash
# Installs what is needed, builds the release tree and runs the main job
# (scripts/main-job.sh): the installed system mounting a directory through the whole
# road of a mount. As root.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install-deps.sh

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVELFS_TESTS=OFF -DORVELFS_BENCH=OFF
cmake --build build/release -j "$(nproc)"
exec scripts/main-job.sh build/release
