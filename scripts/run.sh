#!/usr/bin/env bash
# Sets everything up, builds the program and runs it.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/setup.sh
if [[ -f ui/package.json ]]; then (cd ui && npm run --silent build); fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
exec build/apps/shell/zarvio_shell "$@"
