#!/usr/bin/env bash
# End-to-end tests of the page: starts `<zarvio_shell> --test-bridge` with temporary data folders,
# drives the page in headless Chromium (Debian's /usr/bin/chromium through playwright-core) and writes
# screenshots to ui/test-results/.
#   ui/e2e/run.sh <path-to-zarvio_shell>     the real back end
#   ui/e2e/run.sh --mock                     the page against the node stand-in of the bridge
set -euo pipefail
ui=$(cd "$(dirname "$0")/.." && pwd)
if [[ $# -ne 1 ]]; then
  echo "usage: $0 <path-to-zarvio_shell> | --mock" >&2
  exit 2
fi
if [[ $1 == --mock ]]; then
  target="$ui/e2e/mock-bridge.mjs"
else
  target=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
  [[ -x $target ]] || { echo "e2e: $1 is not an executable" >&2; exit 2; }
fi
[[ -x ${ZRV_CHROMIUM:-/usr/bin/chromium} ]] || { echo "e2e: chromium is missing (scripts/setup.sh installs it)" >&2; exit 2; }
[[ -d $ui/node_modules/playwright-core ]] || (cd "$ui" && npm ci --no-audit --no-fund --loglevel=error)
[[ -f $ui/dist/index.html ]] || (cd "$ui" && npm run --silent build)
cd "$ui"
exec node --test-reporter=spec e2e/page.e2e.mjs "$target"
