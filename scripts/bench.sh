#!/usr/bin/env bash
# Builds the release tree and runs every benchmark program (or those named).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh release >/dev/null
if [ $# -eq 0 ]; then set -- build/release/bench/*; else set -- "${@/#/build/release/bench/}"; fi
for b in "$@"; do
  echo "== $(basename "$b")"
  "$b" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
done
