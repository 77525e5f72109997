#!/usr/bin/env bash
# Sets everything up and runs every test: the C++ suites (plain and under AddressSanitizer +
# UndefinedBehaviorSanitizer), the fuzz targets for a bounded time, the page's tests, and the Windows
# program with its window (cross-compiled with MinGW-w64) with its C++ suites and the page's main roads
# under Wine. Each stage prints its time since the start; at the end, what each piece of work took and
# its processor time (what counts on few cores).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/setup.sh

started=$SECONDS
stage() { echo "== $1 ($((SECONDS - started)) s since the start)"; }
# timed <name> <command...>: runs the command; its time and processor time (user + system, of every
# process it waited for) go to the list printed at the end.
cpu_log=$(mktemp)
timed() {
  local TIMEFORMAT="  $1: %0R s, processor time %0U s user + %0S s system"
  shift
  { time "$@" 2>&3 3>&-; } 3>&2 2>>"$cpu_log"
}

# The Windows build's dependencies (built once from Debian's source packages and NuGet's WebView2 SDK,
# then cached outside the checkout) are made while the rest is checked and built, from the first: on a
# fresh machine they are the longest road to the end. The prefix's path is the last line of their
# output.
windows_deps_log=$(mktemp)
windows_deps_status=$(mktemp)
trap 'rm -f "$windows_deps_log" "$windows_deps_status" "$cpu_log"' EXIT
(if timed "Windows dependencies" bash scripts/windows-deps.sh --window >"$windows_deps_log" 2>&1; then echo 0; else echo 1; fi \
  >"$windows_deps_status") &

# House rules first, before anything is built: the back end's layers (an include or a forward
# declaration that climbs fails the run), its format and the page's lint (typescript-eslint, the rules
# of hooks); clang-tidy's fault checks right after the configure, beside the builds.
python3 scripts/check-layers.py --self-test
python3 scripts/check-layers.py
bash scripts/check-format.sh
# Line tables only (-g1): stack traces keep their files and lines, the compile takes a third less time.
# The normal build is the demo build (the end-to-end tests run in the demo world); the sanitizer build
# keeps the real settings, so the C++ suites pass under both. The fuzz targets' short runs over their
# seeds are worth more under the sanitizers: only that build makes them.
# ZRV_DEMO_PORT moves the demo service to another port, so two checkouts can run their tests at once.
# Every build compiles through ccache, whose cache lies outside the checkout: a run after an earlier one
# recompiles only what changed, wherever the clone lies (paths below the checkout are hashed relative to
# it). ZRV_COMPILER_LAUNCHER reaches the fuzz build's own configure. The test authority and keys, which
# the demo builds' settings and the tests' compile options name, are kept outside the checkout too:
# made in each clone, they would make every one of its sources new to the cache.
export CCACHE_DIR=${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/zarvio/ccache} CCACHE_BASEDIR=$here CCACHE_NOHASHDIR=true
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-12G} ZRV_COMPILER_LAUNCHER=ccache
launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
  "-DZRV_TEST_CA_CACHE=${XDG_CACHE_HOME:-$HOME/.cache}/zarvio/test-ca")
normal_build=("${launcher[@]}" -DZRV_DEMO=ON -DZRV_BUILD_BENCHMARKS=ON -DZRV_FUZZ_SMOKE=OFF ${ZRV_DEMO_PORT:+-DZRV_DEMO_PORT=$ZRV_DEMO_PORT}
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")  # benchmarks built, not run
# (The page is built later: this first configure may warn that it is missing, so its output is shown
# only when it fails.)
configure_log=$(mktemp)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${normal_build[@]}" >"$configure_log" 2>&1 ||
  { cat "$configure_log"; exit 1; }
rm -f "$configure_log"
# clang-tidy reads the normal build's compile commands, which its configure alone writes. A batch that
# passed before is not checked again (the cache lies outside the checkout), so with the cache filled it
# ends at once; with nothing cached it costs some minutes of processor time, which nothing else waits
# on: it gives way to the rest (a lower priority, as the sanitizer build below) and its findings come
# at the end.
tidy_log=$(mktemp)
(timed "clang-tidy" nice -n 10 bash scripts/tidy.sh build) >"$tidy_log" 2>&1 &
tidy_pid=$!
if [[ -f ui/package.json ]]; then timed "page lint" bash -c 'cd ui && npm run --silent lint'; fi

jobs=$(nproc)
build_ui() {
  if [[ -f ui/package.json ]]; then (cd ui && npm run --silent build); fi
}
timed "page build" build_ui

# The sanitizer and fuzz builds have nothing waiting on them but their own runs, while the Windows
# dependencies, the Windows build and the end-to-end tests wait on each other: on few cores they give way
# to those (a lower priority), and fill the time the others leave.
configure() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  timed "$dir" nice -n 10 cmake --build "$dir" -j "$jobs"
}

# The Windows program (with its window: wxWidgets and WebView2) and its C++ suites, cross-compiled with
# MinGW-w64 and run under Wine in a Wine prefix of their own. The build takes its page-embedding tool
# from the normal build. Each source is compiled on its own (no batches): a name that Windows' headers
# define as a macro fails the build there, where a batch could hide it. Wine has no WebView2 runtime:
# the check below sees the program say so and end, and its test bridge answer.
windows_suites() {
  local start=$SECONDS status=0 prefix
  # The dependencies' job belongs to the main shell: its status comes through a file.
  while [[ ! -s $windows_deps_status ]]; do sleep 2; done
  if [[ $(cat "$windows_deps_status") != 0 ]]; then
    cat "$windows_deps_log"
    echo "the Windows dependencies could not be built"
    return 1
  fi
  prefix=$(tail -n 1 "$windows_deps_log")
  echo "== Windows build (dependencies ready after $((SECONDS - start)) s)"
  grep ' done in ' "$windows_deps_log" || true  # what each dependency took, when it was built now
  cmake -S . -B build-win -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
    "${launcher[@]}" -DZRV_WINDOWS_PREFIX="$prefix" -DZRV_HOST_TOOLS_DIR="$here/build" -DZRV_UNITY_BUILD=OFF -DZRV_BUILD_GUI=ON \
    -DZRV_DEMO=ON -DZRV_FUZZ_SMOKE=OFF -DZRV_DEMO_PORT=$((${ZRV_DEMO_PORT:-47613} + 1)) \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g0 -DNDEBUG" >/dev/null || return 1  # no debug info: a sixth less
  timed "build-win" cmake --build build-win -j "$jobs" || return 1
  echo "== Windows build done in $((SECONDS - start)) s"
  # The program's two checks and the page's roads against the program run beside the test programs,
  # each in Wine prefixes of their own. The roads' demo world (a computer laid out in a Wine prefix and
  # its registry, the Windows build's own maker service) serves on the next port, beside the Linux
  # worlds.
  local wine_prefix window_prefix checks_log checks_pid e2e_log e2e_pid
  wine_prefix=$(mktemp -d)/wine
  window_prefix=$(mktemp -d)/wine
  checks_log=$(mktemp)
  (
    checks=0
    timed "checks of the Windows program" bash scripts/check-windows-program.sh build-win/apps/shell/zarvio_shell.exe || checks=1
    WINEPREFIX=$window_prefix timed "checks of the Windows window" bash scripts/check-windows-window.sh build-win || checks=1
    exit $checks
  ) >"$checks_log" 2>&1 &
  checks_pid=$!
  e2e_log=$(mktemp)
  timed "end-to-end tests under Wine" bash ui/e2e/run.sh build-win/apps/shell/zarvio_shell.exe e2e/world.e2e.mjs e2e/store.e2e.mjs \
    >"$e2e_log" 2>&1 &
  e2e_pid=$!
  echo "== C++ tests for Windows under Wine"
  # The cases listed in wine-known-failures.txt do not pass under Wine yet: they are faults to mend,
  # left out of the run until then (the file says why for each group).
  # Each test program runs once for all its cases (GTEST_FILTER leaves those cases out).
  local pending
  pending=$(grep -v '^#' apps/shell/tests/wine-known-failures.txt | grep . | paste -sd: || true)
  (cd build-win && timed "C++ tests under Wine" env ${pending:+GTEST_FILTER=-$pending} WINEPREFIX="$wine_prefix" \
    ctest --output-on-failure -j "$jobs") || status=1
  WINEPREFIX=$wine_prefix /usr/lib/wine/wineserver -k 2>/dev/null || true
  rm -rf "$(dirname "$wine_prefix")"
  wait "$checks_pid" || status=1
  echo "== checks of the Windows program"
  cat "$checks_log"
  rm -f "$checks_log"
  WINEPREFIX=$window_prefix /usr/lib/wine/wineserver -k 2>/dev/null || true
  rm -rf "$(dirname "$window_prefix")"
  wait "$e2e_pid" || status=1
  echo "== end-to-end tests against the Windows program under Wine"
  cat "$e2e_log"
  rm -f "$e2e_log"
  echo "== Windows suites done in $((SECONDS - start)) s"
  return $status
}

# The Windows build takes only the page-embedding tool from the normal build: it starts as soon as that
# is built, beside the rest of the normal build.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${normal_build[@]}" >/dev/null
timed "build (the embedding tool)" cmake --build build -j "$jobs" --target zrv_embed
windows_log=$(mktemp)
trap 'rm -f "$windows_deps_log" "$windows_deps_status" "$windows_log" "$tidy_log" "$cpu_log"' EXIT
windows_suites >"$windows_log" 2>&1 &
windows_pid=$!
if ! timed "build" cmake --build build -j "$jobs"; then
  pkill -P "$windows_pid" 2>/dev/null; kill "$windows_pid" 2>/dev/null
  exit 1
fi
stage "normal build done"

# What needs only the normal build (its C++ suites, the page's unit and end-to-end tests) runs beside
# the sanitizer and fuzz builds: the end-to-end tests mostly wait on the browser, so the two overlap
# well. Their output is kept apart and printed when they are done.
normal_suites() {
  local status=0
  echo "== C++ tests"
  (cd build && timed "C++ tests" ctest --output-on-failure -j "$jobs") || status=1
  if [[ -f ui/package.json ]]; then
    echo "== page tests"
    (cd ui && timed "page tests" npm test --silent) || status=1
    if [[ -f ui/e2e/run.sh ]]; then
      echo "== end-to-end tests"
      timed "end-to-end tests" bash ui/e2e/run.sh build/apps/shell/zarvio_shell || status=1
    fi
  fi
  return $status
}
normal_log=$(mktemp)
trap 'rm -f "$windows_deps_log" "$windows_deps_status" "$normal_log" "$windows_log" "$tidy_log" "$cpu_log"' EXIT
normal_suites >"$normal_log" 2>&1 &
normal_pid=$!

status=0
# The sanitizer build compiles with clang (its AddressSanitizer and UndefinedBehaviorSanitizer are the
# same runtimes as GCC's, its undefined-behaviour checks a few more): it compiles this code in about
# two fifths less time than GCC, whose own warnings and code the normal and Windows builds keep.
configure build-asan "${launcher[@]}" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DZRV_SANITIZE=ON -DZRV_BUILD_GUI=OFF \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" || status=1
stage "sanitizer build done"
# The fuzz targets (their own clang build, then a bounded run) beside the sanitizer suites.
fuzz_log=$(mktemp)
fuzz_pid=
if [[ -x scripts/fuzz.sh ]]; then
  timed "fuzz targets" nice -n 10 bash scripts/fuzz.sh >"$fuzz_log" 2>&1 &
  fuzz_pid=$!
fi
if ((status == 0)); then
  echo "== C++ tests under AddressSanitizer + UndefinedBehaviorSanitizer"
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    timed "C++ tests under the sanitizers" ctest --output-on-failure -j "$jobs") || status=1
fi
if [[ -n $fuzz_pid ]]; then
  wait "$fuzz_pid" || status=1
  stage "fuzz targets"
  cat "$fuzz_log"
fi
rm -f "$fuzz_log"

stage "sanitizer suites and fuzz targets done"
wait "$normal_pid" || status=1
stage "normal suites done"
cat "$normal_log"
wait "$windows_pid" || status=1
stage "Windows suites done"
cat "$windows_log"
wait "$tidy_pid" || status=1
echo "== clang-tidy"
cat "$tidy_log"
echo "== what each piece took, and its processor time"
cat "$cpu_log"
times >"$cpu_log"  # a builtin in a pipeline would run in a subshell, which has waited for nothing
awk '{ for (i = 1; i <= 2; i++) { split($i, p, /[ms]/); t += p[1] * 60 + p[2] } }
  END { printf "  the whole run: processor time %d s\n", t + 0.5 }' "$cpu_log"
# What failed once more at the very end, where a reader of the run's last lines looks first: each
# failing end-to-end test with its error (less the stack), and the C++ suites that failed.
if ((status != 0)); then
  echo "== what failed"
  awk '/^✖ failing tests:/ { on = 1 } /^== / { on = 0 } /The following tests FAILED:/ { ct = 1 }
       on && !/^ +at / && !/^ *$/ { print } ct { print } ct && /^Errors while running/ { ct = 0 }' \
    "$normal_log" "$windows_log" | head -n 200
fi
exit $status
