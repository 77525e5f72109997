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

# Every world serves on the port the demo build is made for. Files run side by side each in a network
# namespace of its own (its own loopback, nothing outside it), where that port is free whatever else runs
# on the machine: ZRV_E2E_JOBS of them at once, by default half the cores up to four (the browser and the
# back end each take one). Without namespaces (no unshare, or no right to make one) they run one at a time.
cores=$(nproc 2>/dev/null || echo 2)
default_jobs=$((cores / 2))
((default_jobs <= 4)) || default_jobs=4
jobs=${ZRV_E2E_JOBS:-$default_jobs}
((jobs >= 1)) || jobs=1
((jobs <= ${#files[@]})) || jobs=${#files[@]}
isolate=()
if unshare --net true 2>/dev/null; then isolate=(unshare --net)
elif unshare --map-root-user --net true 2>/dev/null; then isolate=(unshare --map-root-user --net)
fi
if ((jobs < 2 || ${#files[@]} < 2 || ${#isolate[@]} == 0)) || ! command -v ip >/dev/null; then
  exec node --test --test-concurrency=1 --test-reporter=spec "${files[@]}"
fi

# Longest first, as the last run on this machine timed them (a file it did not time comes first), so
# that the longest file does not start last.
seconds_file=${XDG_CACHE_HOME:-$HOME/.cache}/zarvio/e2e-seconds-$([[ -n $exe ]] && echo windows || echo linux)
declare -A last=()
if [[ -f $seconds_file ]]; then
  while read -r file secs; do last[$file]=$secs; done <"$seconds_file"
fi
mapfile -t ordered < <(for f in "${files[@]}"; do echo "${last[$f]:-999999} $f"; done | sort -k1,1nr -s | cut -d' ' -f2-)

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
export ZRV_E2E_OUT=$out
: >"$out/results"
start=$SECONDS
# xargs hands out the files as runs end; each line of $out/results: file, seconds, exit status.
printf '%s\n' "${ordered[@]}" | xargs -d '\n' -n 1 -P "$jobs" "${isolate[@]}" bash -c '
  log=$ZRV_E2E_OUT/${1//\//_}.log began=$SECONDS
  ip link set lo up && node --test --test-reporter=spec "$1" >"$log" 2>&1
  rc=$?
  echo "$1 $((SECONDS - began)) $rc" >>"$ZRV_E2E_OUT/results"' e2e-file || true

status=0
declare -A took=() code=()
while read -r file secs rc; do took[$file]=$secs code[$file]=$rc last[$file]=$secs; done <"$out/results"
for f in "${files[@]}"; do
  echo "== $f (${took[$f]:-?} s)"
  cat "$out/${f//\//_}.log" 2>/dev/null || true
  [[ ${code[$f]:-1} == 0 ]] || { echo "e2e: $f failed"; status=1; }
done
awk '/^ℹ (tests|pass|fail|skipped) / { n[$2] += $3 }
     END { printf "e2e: %d tests, %d pass, %d fail, %d skipped", n["tests"], n["pass"], n["fail"], n["skipped"] }' \
  "$out"/*.log
echo " in $((SECONDS - start)) s, $jobs files at a time"
mkdir -p "$(dirname "$seconds_file")"
for f in "${!last[@]}"; do echo "$f ${last[$f]}"; done >"$seconds_file.$$" && mv -f "$seconds_file.$$" "$seconds_file"
exit $status
