#!/usr/bin/env bash
# End-to-end tests of the page in the demo world (e2e/world.mjs): each e2e/*.e2e.mjs file starts the
# local maker service, a sample computer and `<zarvio_shell> --test-bridge`, and drives the page in
# headless Chromium (Debian's /usr/bin/chromium through playwright-core). Screenshots go to
# ui/test-results/. The program must come from a demo build (cmake -DZRV_DEMO=ON), whose maker-service
# program sits in the same build folder.
#
# A Windows program (zarvio_shell.exe of a MinGW demo build) runs under Wine in a Wine prefix of each
# world's own, with its build's maker-service program, which lays the sample computer out there and
# serves (the build's target zarvio_maker_service).
#   ui/e2e/run.sh <path-to-zarvio_shell[.exe]> [e2e/one.e2e.mjs ...]
set -euo pipefail
ui=$(cd "$(dirname "$0")/.." && pwd)
if [[ $# -lt 1 ]]; then
  echo "usage: $0 <path-to-zarvio_shell> [e2e/file.e2e.mjs ...]" >&2
  exit 2
fi
target=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
shift
[[ -x $target ]] || { echo "e2e: $target is not an executable" >&2; exit 2; }
exe=
if [[ $target == *.exe ]]; then
  exe=.exe
  [[ -x /usr/lib/wine/wine64 ]] || { echo "e2e: Wine is missing (scripts/setup.sh installs it)" >&2; exit 2; }
fi
maker=${ZRV_MAKER_SERVICE:-$(dirname "$target")/../../tools/maker-service/zarvio_maker_service$exe}
[[ -x $maker ]] || { echo "e2e: no maker service at $maker (build the demo configuration)" >&2; exit 2; }
if [[ -n $exe && ! -f $(dirname "$maker")/zarvio_stand_in_terminal.exe ]]; then
  echo "e2e: no zarvio_stand_in_terminal.exe beside $maker (build the target zarvio_maker_service)" >&2
  exit 2
fi
[[ -x ${ZRV_CHROMIUM:-/usr/bin/chromium} ]] || { echo "e2e: chromium is missing (scripts/setup.sh installs it)" >&2; exit 2; }
[[ -d $ui/node_modules/playwright-core ]] || (cd "$ui" && npm ci --no-audit --no-fund --loglevel=error)
[[ -f $ui/dist/index.html ]] || (cd "$ui" && npm run --silent build)
cd "$ui"
files=("$@")
if ((${#files[@]} == 0)); then files=(e2e/*.e2e.mjs); fi
export ZRV_SHELL=$target ZRV_MAKER_SERVICE=$maker
# One file at a time: every world serves on the port the demo build is made for.
exec node --test --test-concurrency=1 --test-reporter=spec "${files[@]}"
