#!/usr/bin/env bash
# Sets everything up and runs every test: the C++ suites (plain and under AddressSanitizer +
# UndefinedBehaviorSanitizer), the fuzz targets for a bounded time, and the page's tests.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/setup.sh

# The back end's layers first: an include of a higher layer fails the run before anything is built.
python3 scripts/check-layers.py

jobs=$(nproc)
build_ui() {
  if [[ -f ui/package.json ]]; then (cd ui && npm run --silent build); fi
}
build_ui

configure() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

# Line tables only (-g1): stack traces keep their files and lines, the compile takes a third less time.
# The normal build is the demo build (the end-to-end tests run in the demo world); the sanitizer build
# keeps the real settings, so the C++ suites pass under both. The fuzz targets' short runs over their
# seeds are worth more under the sanitizers: only that build makes them.
# ZRV_DEMO_PORT moves the demo service to another port, so two checkouts can run their tests at once.
configure build -DZRV_DEMO=ON -DZRV_BUILD_BENCHMARKS=ON -DZRV_FUZZ_SMOKE=OFF ${ZRV_DEMO_PORT:+-DZRV_DEMO_PORT=$ZRV_DEMO_PORT} \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"  # benchmarks built, not run

# What needs only the normal build (its C++ suites, the page's unit and end-to-end tests) runs beside
# the sanitizer and fuzz builds: the end-to-end tests mostly wait on the browser, so the two overlap
# well. Their output is kept apart and printed when they are done.
normal_suites() {
  local status=0
  echo "== C++ tests"
  (cd build && ctest --output-on-failure -j "$jobs") || status=1
  if [[ -f ui/package.json ]]; then
    echo "== page tests"
    (cd ui && npm test --silent) || status=1
    if [[ -f ui/e2e/run.sh ]]; then
      echo "== end-to-end tests"
      bash ui/e2e/run.sh build/apps/shell/zarvio_shell || status=1
    fi
  fi
  return $status
}
normal_log=$(mktemp)
trap 'rm -f "$normal_log"' EXIT
normal_suites >"$normal_log" 2>&1 &
normal_pid=$!

status=0
configure build-asan -DZRV_SANITIZE=ON -DZRV_BUILD_GUI=OFF "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" || status=1
if ((status == 0)); then
  echo "== C++ tests under AddressSanitizer + UndefinedBehaviorSanitizer"
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j "$jobs") || status=1
fi

if [[ -x scripts/fuzz.sh ]]; then
  echo "== fuzz targets"
  bash scripts/fuzz.sh || status=1
fi

wait "$normal_pid" || status=1
cat "$normal_log"
exit $status
