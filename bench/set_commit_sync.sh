#!/usr/bin/env bash
# Builds and runs bench/set_commit_sync.cpp against the libraries of a build folder.
#   bench/set_commit_sync.sh [FOLDER] [COMMITS]   (BUILD=build by default)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD:-$root/build}"
cmake --build "$build" --target fennimo_store >/dev/null
out="$build/bench_set_commit_sync"
g++ -std=c++23 -O2 -I"$root/src" "$root/bench/set_commit_sync.cpp" -o "$out" \
  "$build/libfennimo_store.a" "$build/libfennimo_platform.a" "$build/libfennimo_base.a" \
  -lsqlite3 -lfmt -pthread
"$out" "$@"
