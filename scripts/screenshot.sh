#!/usr/bin/env bash
# Takes a screenshot of the real window on the demo world under a virtual display. The program comes
# from a demo build (cmake -DZRV_DEMO=ON; scripts/run.sh makes one in build/).
# Usage: scripts/screenshot.sh [out.png] [path/to/zarvio_shell]
# SCREENSHOT_SETTLE=seconds waits longer for the first screen; SCREENSHOT_LOG=file keeps the output.
# SCREENSHOT_SCREEN=WIDTHxHEIGHT sets the virtual screen (1600x1000 by default): on a screen smaller than
# the window, such as a small laptop's 1093x614, the whole screen is shot, with the window's place and size
# printed.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$here/build/screenshot.png}
exe=${2:-$here/build/apps/shell/zarvio_shell}
[[ -x $exe ]] || { echo "no program at $exe (build it first)" >&2; exit 1; }
for tool in Xvfb import xwininfo; do command -v $tool >/dev/null || { echo "missing $tool (scripts/setup.sh)" >&2; exit 1; }; done

build=$(cd "$(dirname "$exe")/../.." && pwd)
source "$here/scripts/demo-world.sh"
work=$(mktemp -d)
display=:$((90 + RANDOM % 100))
screen=${SCREENSHOT_SCREEN:-1600x1000}
Xvfb "$display" -screen 0 "${screen}x24" -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
pid=""
cleanup() { [[ -n $pid ]] && kill "$pid" 2>/dev/null; demo_world_stop; kill "$xvfb" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
export DISPLAY=$display
for _ in $(seq 50); do xwininfo -root >/dev/null 2>&1 && break; sleep 0.1; done

demo_world_start "$build" "$work/world"
env "${DEMO_ENV[@]}" HOME="$work" XDG_RUNTIME_DIR="$work" NO_COLOR=1 SPDLOG_LEVEL="info,zarvio_shell=debug" \
  "$exe" >"$work/out.log" 2>&1 &
pid=$!
for _ in $(seq 1200); do grep -q "\[ZRV\] page loaded" "$work/out.log" && break; sleep 0.05; done
sleep "${SCREENSHOT_SETTLE:-2}"  # let the page render its first screen
# The window (the largest of those with the product's title: the tray's is one too), its size and place
# on the screen (with no window manager, its own).
read -r win geometry < <(xwininfo -root -tree | awk '/"Kelvra/ {
  split($(NF-1), g, /[x+-]/); if (g[1] * g[2] > best) { best = g[1] * g[2]; found = $1 " " $(NF-1) } }
  END { if (found) print found }') || true
mkdir -p "$(dirname "$out")"
[[ -n ${SCREENSHOT_LOG:-} ]] && cp "$work/out.log" "$SCREENSHOT_LOG"
[[ -n $win ]] && echo "window ${geometry%%+*} at +${geometry#*+} on a screen of $screen" >&2
if [[ -n $win && -z ${SCREENSHOT_SCREEN:-} ]]; then import -window "$win" "$out"; else import -window root "$out"; fi
echo "$out"
