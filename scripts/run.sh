#!/usr/bin/env bash
# Sets everything up, builds the demo configuration and opens the window on the demo world: the local
# maker service (demo catalogue, account, self-update) on the port the demo build talks to, and a
# sample computer with two MetaTrader 4 and two MetaTrader 5 terminals under build/demo-world (made
# anew at every run). The maker service stops when the program ends.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/setup.sh
if [[ -f ui/package.json ]]; then (cd ui && npm run --silent build); fi
# The same settings as the test command's normal build, so both share one build folder.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
  -DZRV_DEMO=ON >/dev/null
cmake --build build -j "$(nproc)" --target zarvio_shell zarvio_maker_service

source scripts/demo-world.sh
trap demo_world_stop EXIT
demo_world_start build build/demo-world
echo "Demo world: catalogue at https://127.0.0.1:$(grep -o '127.0.0.1:[0-9]*' build/demo-world/computer/AppData/Local/Zarvio/settings.json | cut -d: -f2)"
echo "Demo account: user name \"$DEMO_USERNAME\", password \"$DEMO_PASSWORD\""
env "${DEMO_ENV[@]}" build/apps/shell/zarvio_shell "$@"
