#!/usr/bin/env bash
# Builds and runs bench/set_commit_sync.cpp (the target bench_set_commit_sync) in a build folder.
#   bench/set_commit_sync.sh [FOLDER] [COMMITS]   (BUILD=build by default)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD:-$root/build}"
cmake --build "$build" --target bench_set_commit_sync >/dev/null
"$build/bench/bench_set_commit_sync" "$@"
