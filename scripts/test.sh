#!/usr/bin/env bash
# Sets everything up and runs the tests: the release build, then the same
# tests built with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
echo "(the first run compiles everything twice and takes several minutes; the build shows its progress)"
echo "== layout"
scripts/check-format.sh
jobs=$(( $(nproc) + 1 ))
for kind in release asan; do
  echo "== $kind build"
  scripts/build.sh "$kind"
  echo "== $kind tests"
  ctest --test-dir "build/$kind" --output-on-failure --parallel "$jobs" --no-tests=error
done
