#!/usr/bin/env bash
# Sets everything up and runs the system's main job on a machine root of its
# own (a temporary directory, removed at the end unless KEEP_ROOT=1).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
scripts/build.sh release >/dev/null

root=$(mktemp -d /tmp/vlt-demo-XXXXXX)
export VLT_ROOT=$root
if [ "${KEEP_ROOT:-0}" != 1 ]; then trap 'rm -rf "$root"' EXIT; fi
echo "machine root: $VLT_ROOT"
