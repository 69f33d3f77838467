#!/usr/bin/env bash
# Runs the whole road on a machine root of its own (a temporary directory,
# removed at the end unless KEEP_ROOT=1): it installs and starts the service
# TQ and the message server qnserver as the service QNServer, configures a
# Message Counting definition with a ceiling, a Command Execution task that
# appends the message of each ceiling record to a file, and the routes
# between them, logs a few records with QNArgs, and shows the stream (with
# the record the counter generated) with qndump and the file the command
# wrote. At the end, also on failure or Ctrl-C, it stops both services and
# everything else it started, and removes the service QNServer.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
# The build's own output (CMake's notes on optional packages, every step)
# goes to a log; a line at each tenth of the steps shows that it goes on.
mkdir -p build
build_log=build/demo-build.log
echo "== build: scripts/build.sh release (the first run compiles everything and takes several minutes; output in $build_log)"
if ! scripts/build.sh release 2>&1 | tee "$build_log" |
  awk -F'[][/]' '/^\[[0-9]+\/[0-9]+\]/ { tenth = int(10 * $2 / $3); if (tenth > shown) { printf "   %d of %d steps built\n", $2, $3; fflush(); shown = tenth } }'; then
  echo "demo: the build failed; the end of $build_log:" >&2
  tail -n 40 "$build_log" >&2
  exit 1
fi

bin=$PWD/build/release/bin
root=$(mktemp -d /tmp/vlt-demo-XXXXXX)
export VLT_ROOT=$root
tq='Torvik And Skerra'

# The process id of a running service, from `vltsc queryex`.
service_pid() { "$bin/vltsc" queryex "$1" 2>/dev/null | awk '/PID/ {print $3}'; }

# Stops the two services, the server first so that it delivers what it
# took, and waits until their processes are gone (killing one that does not
# end within 30 seconds), removes the service QNServer, then the machine
# root.
cleanup() {
  local status=$? name pid pids=() i
  # A second Ctrl-C must not cut the cleanup short: it is bounded anyway.
  trap - EXIT
  trap '' INT TERM
  if [ -n "${observer:-}" ]; then kill "$observer" 2>/dev/null || true; wait "$observer" 2>/dev/null || true; fi
  for name in QNServer "$tq"; do
    pid=$(service_pid "$name" || true)
    if [ -n "$pid" ] && [ "$pid" != 0 ]; then
      pids+=("$pid")
      "$bin/vltsc" stop "$name" >/dev/null 2>&1 || true
      for ((i = 0; i < 300; i++)); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
    fi
  done
  for pid in "${pids[@]}"; do
    if kill -0 "$pid" 2>/dev/null; then
      echo "demo: process $pid did not stop, killing it" >&2
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done
  if [ -n "${server_installed:-}" ]; then "$bin/qnserver" --remove || true; fi
  if [ "${KEEP_ROOT:-0}" = 1 ]; then echo "machine root kept: $root"; else rm -rf "$root"; fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

echo "machine root: $VLT_ROOT"
mkdir -p "$root/buffer"
"$bin/vltreg" add 'HKLM\SOFTWARE\Veltrane\Quillon' /v 'IPC buffer directory' /d "$root/buffer" /f >/dev/null

echo "== install: TQ -Service (the COM server and the service \"$tq\"), qnserver --install (the service QNServer)"
"$bin/TQ" -Service
"$bin/qnserver" --install
server_installed=1

# The configuration, as an administrator would import it. A counter of the
# QNArgs records that start "argv" (by their context) with a ceiling of 3;
# the task appends the message of each record it gets to ceilings.txt; the
# route "Count argv" feeds the counter, the route "Ceilings" sends it the
# counter's generated records (process Skerra), which the first route does
# not take.
out=$root/ceilings.txt
reg=$root/demo.reg
cat >"$reg" <<EOF
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\\SOFTWARE\\Veltrane\\Skerra\\Events\\Message Counting\\Demo]
"EventId"="\$LMCX\$"
"Ceiling"="3"

[HKEY_LOCAL_MACHINE\\SOFTWARE\\Veltrane\\Torvik\\Tasks\\Command Execution\\Note ceiling]
"CmdLine"="echo \$LMMSG\$ >> ${out//\\/\\\\}"

[HKEY_LOCAL_MACHINE\\SOFTWARE\\Veltrane\\Quillon\\Message server\\Routes\\Count argv]
"Handler"="Skerra"
"Init string"="Message Counting\\\\Demo:INC"
"Processes"="*/QNArgs"
"Message"="argv*"

[HKEY_LOCAL_MACHINE\\SOFTWARE\\Veltrane\\Quillon\\Message server\\Routes\\Ceilings]
"Handler"="Torvik"
"Init string"="Command Execution\\\\Note ceiling"
"Processes"="Skerra"
EOF
echo "== configure: vltreg import (a counter with ceiling 3, a command task, two routes)"
"$bin/vltreg" import "$reg" >/dev/null
sed -n '/^\[/,$p' "$reg" | sed 's/^/   /'

# Starts service $1 and waits until it runs.
start_service() {
  local i
  "$bin/vltsc" start "$1" >/dev/null
  for ((i = 0; i < 100; i++)); do
    "$bin/vltsc" query "$1" | grep -q RUNNING && return 0
    sleep 0.1
  done
  echo "demo: the service $1 did not start" >&2
  return 1
}
echo "== start: vltsc start \"$tq\", vltsc start QNServer"
start_service "$tq"
start_service QNServer

# The stream as the server reads it: beside a running server, qndump --follow
# shows it from the server's observer socket (a plain `qndump` would find
# the buffer emptied by the server).
"$bin/qndump" --follow >"$root/stream.txt" 2>"$root/qndump.log" &
observer=$!
for ((i = 0; i < 100; i++)); do grep -q 'following the stream' "$root/qndump.log" && break; sleep 0.1; done

# A small environment of its own: QNArgs logs every environment string, and
# the caller's may hold secrets. Its three argv records reach the ceiling.
echo "== log: QNArgs 'disk 100% full' 'Grüße, Zoë'  (argc, argv[0..2], envp records)"
env -i VLT_ROOT="$root" LANG=C.UTF-8 "$bin/QNArgs" 'disk 100% full' 'Grüße, Zoë'

# Until the counter's record is in the stream and its task has written the
# file.
for ((i = 0; i < 150; i++)); do
  [ -s "$out" ] && grep -q 'reached ceiling' "$root/stream.txt" && break
  sleep 0.1
done
echo "== the stream as the server read it (the last record is the one the counter generated)"
cat "$root/stream.txt"
echo "== $out, written by the command"
cat "$out"
