#!/usr/bin/env bash
# Measures the desktop shell's start-up under a virtual display: the time from the process start to the
# page being loaded and to the first painted window content, and the resident memory once it settled.
# Usage: scripts/measure-startup.sh [path/to/zarvio_shell] [runs]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
exe=${1:-$here/build/apps/shell/zarvio_shell}
runs=${2:-5}
[[ -x $exe ]] || { echo "no program at $exe (build it first)" >&2; exit 1; }
for tool in Xvfb xwd convert; do command -v $tool >/dev/null || { echo "missing $tool (scripts/setup.sh)" >&2; exit 1; }; done

work=$(mktemp -d)
display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
cleanup() { kill "$xvfb" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
export DISPLAY=$display
for _ in $(seq 50); do xwd -root -silent >/dev/null 2>&1 && break; sleep 0.1; done

now_ms() { date +%s%3N; }
# The pixel in the middle of the screen, where the centred window lands.
centre_pixel() { xwd -root -silent 2>/dev/null | convert xwd:- -format '%[pixel:p{800,500}]' info: 2>/dev/null || true; }
blank=$(centre_pixel)

descendants() { local c; for c in $(pgrep -P "$1" || true); do echo "$c"; descendants "$c"; done; }
rss_kb() {  # the process and its descendants (the web engine's processes)
  local total=0 pid kb
  for pid in "$1" $(descendants "$1"); do
    kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
    total=$((total + ${kb:-0}))
  done
  echo "$total"
}

printf '%-4s %12s %12s %12s %12s\n' run loaded_ms painted_ms rss_main_MiB rss_total_MiB
for run in $(seq "$runs"); do
  home="$work/home$run"; mkdir -p "$home"
  start=$(now_ms)
  HOME=$home XDG_RUNTIME_DIR=$home LOCALAPPDATA=$home/lad NO_COLOR=1 SPDLOG_LEVEL="info,zarvio_shell=debug" \
    "$exe" >"$work/out$run.log" 2>&1 &
  pid=$!
  painted=""; loaded=""
  for _ in $(seq 400); do
    if [[ -z $loaded ]] && grep -q "\[ZRV\] page loaded" "$work/out$run.log"; then loaded=$(( $(now_ms) - start )); fi
    if [[ -z $painted ]]; then
      px=$(centre_pixel)
      if [[ -n $px && $px != "$blank" ]]; then painted=$(( $(now_ms) - start )); fi
    fi
    [[ -n $loaded && -n $painted ]] && break
    sleep 0.02
  done
  sleep 3
  main_kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
  total_kb=$(rss_kb "$pid")
  printf '%-4s %12s %12s %12.1f %12.1f\n' "$run" "${loaded:-?}" "${painted:-?}" "$(echo "$main_kb/1024" | bc -l)" "$(echo "$total_kb/1024" | bc -l)"
  kill "$pid"; wait "$pid" 2>/dev/null || true
done
