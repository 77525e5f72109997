#!/usr/bin/env bash
# The install benchmark's changes side by side with an earlier version of the program, on one machine in
# one go: the same benchmark source (this checkout's tools/bench/install_bench.cpp, so both sides run every
# shape) is built against the earlier version's sources, then the two programs run in turn, the earlier
# first on odd runs and this one first on even runs, and the medians over the runs are printed side by
# side with the machine's load at each run: installs, fresh deploy, updates, uninstalls, roll-backs and
# verifies of 1,500 and 15,000 files, in both shapes (files of their own; the same item in two terminals,
# names repeated across folders), their growth from 1,500 to 15,000 files, each roll-back over its
# update, and the installs and updates over the hand pipeline that syncs.
#
# Usage: scripts/bench-compare.sh [--base <commit>] [--runs <n>] [--filter <regex>] [--out <folder>]
#   This checkout's build/ must hold install_bench (configured with -DZRV_BUILD_BENCHMARKS=ON, page built).
#   The earlier version is exported once to ~/.cache/zarvio/bench-base/<commit> and built there (install_bench
#   only, -j3, through ccache when ZRV_COMPILER_LAUNCHER=ccache).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
base=7e07bcb
runs=5
filter='BM_Install/(20MB|1500files|15000files)|BM_Deploy1500Files|BM_(Update|HandPipelineSyncedUpdate|Uninstall|RollBack)(1500|15000)Files|BM_TwoTerminals'
out=$root/build/bench-compare
while [ $# -gt 0 ]; do
  case "$1" in
    --base) base=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --filter) filter=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done

new_bench=$root/build/tools/bench/install_bench
[ -x "$new_bench" ] || { echo "no $new_bench: build install_bench first" >&2; exit 1; }
commit=$(git -C "$root" rev-parse --verify "$base^{commit}")
src=$HOME/.cache/zarvio/bench-base/$commit
if [ ! -f "$src/CMakeLists.txt" ]; then
  mkdir -p "$src"
  git -C "$root" archive "$commit" | tar -x -C "$src"
fi
cp "$root/tools/bench/install_bench.cpp" "$src/tools/bench/install_bench.cpp"
launcher=()
if [ "${ZRV_COMPILER_LAUNCHER:-}" = ccache ]; then
  export CCACHE_BASEDIR=$src CCACHE_NOHASHDIR=true
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
if [ ! -f "$src/build/CMakeCache.txt" ]; then
  cmake -S "$src" -B "$src/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" \
    -DZRV_TEST_CA_CACHE="$HOME/.cache/zarvio/test-ca" -DZRV_DEMO=ON -DZRV_BUILD_BENCHMARKS=ON -DZRV_FUZZ_SMOKE=OFF \
    -DZRV_UI_DIST="$root/ui/dist" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" >/dev/null
fi
cmake --build "$src/build" -j3 --target install_bench >/dev/null
old_bench=$src/build/tools/bench/install_bench

mkdir -p "$out"
rm -f "$out"/*.json "$out"/*.txt
for ((i = 1; i <= runs; i++)); do
  if ((i % 2)); then order="old new"; else order="new old"; fi
  for side in $order; do
    bench=$new_bench
    [ "$side" = old ] && bench=$old_bench
    load=$(cut -d' ' -f1-3 /proc/loadavg)
    echo "run $i $side (load $load)"
    echo "$load" >"$out/$side-$i.load"
    "$bench" --benchmark_filter="$filter" --benchmark_out="$out/$side-$i.json" --benchmark_out_format=json \
      >"$out/$side-$i.txt" 2>&1
  done
done
python3 "$root/scripts/bench-compare-report.py" "$out" "$runs" "$(git -C "$root" rev-parse --short HEAD)" \
  "$(git -C "$root" rev-parse --short "$commit")"
