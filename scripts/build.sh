#!/usr/bin/env bash
# Configures and builds. Usage: scripts/build.sh [release|asan]   (default release)
# The build tree is build/<kind>.
set -euo pipefail
cd "$(dirname "$0")/.."

kind=${1:-release}
case "$kind" in
  release) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan)    flags=(-DCMAKE_BUILD_TYPE=Debug -DVLT_SANITIZE=address,undefined) ;;
  *) echo "build.sh: unknown build kind '$kind'" >&2; exit 2 ;;
esac

cmake -S . -B "build/$kind" -G Ninja "${flags[@]}"
cmake --build "build/$kind" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
