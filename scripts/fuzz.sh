#!/usr/bin/env bash
# Builds the libFuzzer targets of tools/fuzz with clang (AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs each one for a bounded time on a copy of its seed corpus. Exits non-zero when a target
# crashes or fails to build.
#   FUZZ_SECONDS: total time shared by all targets (default 24, at least 5 per target)
#   FUZZ_TARGETS: space-separated target names to run (default: all)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

build=build-fuzz
# ZRV_COMPILER_LAUNCHER (the test command sets it to ccache) goes before each compiler run.
launcher=()
if [[ -n ${ZRV_COMPILER_LAUNCHER:-} ]]; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER="$ZRV_COMPILER_LAUNCHER" -DCMAKE_CXX_COMPILER_LAUNCHER="$ZRV_COMPILER_LAUNCHER")
fi
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" -DZRV_FUZZ=ON -DZRV_BUILD_GUI=OFF -DZRV_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target fuzz_targets -j "$(nproc)"

targets=${FUZZ_TARGETS:-}
if [[ -z $targets ]]; then
  for f in tools/fuzz/*_fuzz.cpp; do targets+=" $(basename "$f" .cpp)"; done
fi
read -r -a list <<<"$targets"
count=${#list[@]}
((count > 0)) || { echo "no fuzz targets"; exit 0; }
total=${FUZZ_SECONDS:-24}
per=$((total / count))
((per >= 5)) || per=5

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for t in "${list[@]}"; do
  corpus="$work/$t"
  mkdir -p "$corpus" "$work/artifacts-$t"
  if [[ -d tools/fuzz/corpus/$t ]]; then cp -r "tools/fuzz/corpus/$t/." "$corpus/"; fi
  echo "== fuzz $t for ${per}s"
  if ! "$build/tools/fuzz/$t" -max_total_time="$per" -print_final_stats=0 \
      -artifact_prefix="$work/artifacts-$t/" "$corpus" >"$work/$t.log" 2>&1; then
    tail -n 60 "$work/$t.log"
    mkdir -p "$build/fuzz-artifacts"
    cp -r "$work/artifacts-$t/." "$build/fuzz-artifacts/" 2>/dev/null || true
    echo "fuzz target $t failed; crashing inputs copied to $build/fuzz-artifacts"
    status=1
  else
    grep -E "^#[0-9]+.*DONE" "$work/$t.log" | tail -n 1 || true
  fi
done
exit $status
