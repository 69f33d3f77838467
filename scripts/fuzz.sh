#!/usr/bin/env bash
# Builds one fuzz target with clang and libFuzzer, every library it links
# instrumented and AddressSanitizer and UndefinedBehaviorSanitizer on, and
# runs it for SECONDS. Usage: scripts/fuzz.sh TARGET SECONDS
#
# The tree is build/fuzz. libFuzzer starts from the kept inputs in
# fuzz/corpus/TARGET and puts the new inputs it finds in
# build/fuzz/corpus/TARGET; an input that crashes, hangs or leaks is written
# to fuzz/corpus/TARGET/, where the replay test of the ordinary build runs it
# until the fault is mended: commit it with the fix.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $# -ne 2 || ! $2 =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/fuzz.sh TARGET SECONDS" >&2
  exit 2
fi
target=$1
seconds=$2
if [[ ! -d fuzz/corpus/$target ]]; then
  echo "fuzz.sh: no fuzz target '$target'; the targets are:" $(ls fuzz/corpus) >&2
  exit 2
fi

cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVLT_FUZZ=ON -DVLT_SANITIZE=address,undefined
cmake --build build/fuzz --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target "$target"
mkdir -p "build/fuzz/corpus/$target"
exec "build/fuzz/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix="fuzz/corpus/$target/" "build/fuzz/corpus/$target" "fuzz/corpus/$target"
