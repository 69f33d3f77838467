#!/usr/bin/env bash
# Sets everything up and runs the system's main job on a machine root of its
# own (a temporary directory, removed at the end unless KEEP_ROOT=1): the
# Quillon buffer is configured with vltreg, QNArgs logs its arguments and
# environment, and qndump shows the records.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
echo "building (the first run compiles everything and takes several minutes)"
scripts/build.sh release

root=$(mktemp -d /tmp/vlt-demo-XXXXXX)
export VLT_ROOT=$root
if [ "${KEEP_ROOT:-0}" != 1 ]; then trap 'rm -rf "$root"' EXIT; fi
echo "machine root: $VLT_ROOT"

bin=build/release/bin
mkdir -p "$root/buffer"
"$bin/vltreg" add 'HKLM\SOFTWARE\Veltrane\Quillon' /v 'IPC buffer directory' /d "$root/buffer" /f

# A small environment of its own: QNArgs logs every environment string, and
# the caller's may hold secrets.
echo "QNArgs 'disk 100% full' '' 'Grüße, Zoë'"
env -i VLT_ROOT="$root" LANG=C.UTF-8 "$bin/QNArgs" 'disk 100% full' '' 'Grüße, Zoë'

echo "qndump"
"$bin/qndump"
