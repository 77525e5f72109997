#!/usr/bin/env bash
# Measures what the Linux window costs while it waits: the processor time of the program and every
# process it started (the web engine's) under a virtual display, with no GPU (the engine draws in
# software, as on many small servers), on the Install Matrix with one of the demo world's terminals
# running, over a minute. A screen at rest is meant to cost almost nothing: the target is below 5 % of
# one core. A benchmark, not a test: it prints the figure and the target, and fails only when it
# cannot measure.
# Usage: scripts/measure-idle.sh [path/to/zarvio_shell] [seconds]
# The program comes from a demo build (cmake -DZRV_DEMO=ON). IDLE_SETTLE=seconds waits longer before
# measuring (10 by default: the screen's loads and its few pulses end first); IDLE_SHOT=file.png keeps
# a picture of the window as it was measured (to see that it showed the Matrix with the running mark).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
exe=${1:-$here/build/apps/shell/zarvio_shell}
seconds=${2:-60}
[[ -x $exe ]] || { echo "no program at $exe (build it first)" >&2; exit 1; }
for tool in Xvfb xwininfo node python3; do
  command -v $tool >/dev/null || { echo "missing $tool (scripts/setup.sh)" >&2; exit 1; }
done

build=$(cd "$(dirname "$exe")/../.." && pwd)
source "$here/scripts/demo-world.sh"
work=$(mktemp -d)
display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
pid="" terminal="" bus_pid=""
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null || true
  [[ -n $terminal ]] && kill "$terminal" 2>/dev/null || true
  demo_world_stop
  kill "$xvfb" 2>/dev/null || true
  [[ -n $bus_pid ]] && kill "$bus_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export DISPLAY=$display
for _ in $(seq 50); do xwininfo -root >/dev/null 2>&1 && break; sleep 0.1; done
# A desktop session has a session bus; without one the toolkit and the engine keep trying to start one.
if [[ -z ${DBUS_SESSION_BUS_ADDRESS:-} ]] && command -v dbus-daemon >/dev/null; then
  read -r address bus_pid < <(dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null | paste -sd' ')
  [[ -n ${address:-} ]] && export DBUS_SESSION_BUS_ADDRESS=$address
fi

demo_world_start "$build" "$work/world"
# The sample computer's first terminal runs: a copy of sleep in place of its executable, started from
# there, is what discovery sees as the terminal running.
install_path=$(node -e 'console.log(JSON.parse(process.argv[1]).terminals[0].installPath)' "$DEMO_COMPUTER")
terminal_exe=$install_path/terminal.exe
[[ -f $install_path/terminal64.exe ]] && terminal_exe=$install_path/terminal64.exe
install -m 755 "$(readlink -f /bin/sleep)" "$terminal_exe"
"$terminal_exe" infinity &
terminal=$!

env "${DEMO_ENV[@]}" HOME="$work" XDG_RUNTIME_DIR="$work" NO_COLOR=1 SPDLOG_LEVEL="info,zarvio_shell=debug" \
  "$exe" >"$work/out.log" 2>&1 &
pid=$!
for _ in $(seq 1200); do grep -q "\[ZRV\] first screen rendered" "$work/out.log" && break; sleep 0.05; done
grep -q "\[ZRV\] first screen rendered" "$work/out.log" || { cat "$work/out.log" >&2; echo "the page did not show" >&2; exit 1; }
sleep 3

# The window (the largest with the product's title: the tray's is one too) and its place on the screen.
read -r win geometry < <(xwininfo -root -tree | awk '/"Kelvra/ {
  split($(NF-1), g, /[x+-]/); if (g[1] * g[2] > best) { best = g[1] * g[2]; found = $1 " " $(NF-1) } }
  END { if (found) print found }') || true
[[ -n ${win:-} ]] || { echo "no window on the display" >&2; exit 1; }
origin=${geometry#*+}
# Through the X server's test extension: Escape closes the welcome guide of a first start, then a click
# on the sidebar's Install Matrix entry (its place in the expanded sidebar, 224 px wide: the sixth entry,
# in the third group) opens that screen; Escape again, once the screen has settled, closes the demo's
# offer of a newer version, which comes a few seconds after the page's loads.
python3 - "${origin%%+*}" "${origin#*+}" "${IDLE_SETTLE:-10}" <<'PY'
import ctypes, sys, time
x11 = ctypes.CDLL("libX11.so.6")
xtst = ctypes.CDLL("libXtst.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XFlush.argtypes = [ctypes.c_void_p]
x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
display = x11.XOpenDisplay(None)
if not display:
    sys.exit("cannot open the display")
escape = x11.XKeysymToKeycode(display, 0xFF1B)
def press_escape():
    xtst.XTestFakeKeyEvent(display, escape, 1, 0)
    xtst.XTestFakeKeyEvent(display, escape, 0, 0)
    x11.XFlush(display)
press_escape()
x, y = int(sys.argv[1]) + 100, int(sys.argv[2]) + 355
xtst.XTestFakeMotionEvent(display, -1, x, y, 0)
xtst.XTestFakeButtonEvent(display, 1, 1, 0)
xtst.XTestFakeButtonEvent(display, 1, 0, 0)
x11.XFlush(display)
time.sleep(float(sys.argv[3]))
press_escape()
x11.XCloseDisplay(display)
PY
sleep 2

# Clock ticks of processor time (user and system) of the program and its descendants, by process.
descendants() { local c; for c in $(pgrep -P "$1" || true); do echo "$c"; descendants "$c"; done; }
ticks() {
  local p
  for p in "$pid" $(descendants "$pid"); do
    awk -v p="$p" '{ sub(/^.*\) /, ""); print p, $12 + $13 }' "/proc/$p/stat" 2>/dev/null || true
  done
}
ticks >"$work/before"
began=$(date +%s%N)
sleep "$seconds"
ticks >"$work/after"
ended=$(date +%s%N)
hz=$(getconf CLK_TCK)
# A process that ended meanwhile is counted up to its last sample; one that started, from zero.
used=$(awk 'NR == FNR { before[$1] = $2; next } { used += $2 - before[$1] } END { print used + 0 }' \
  "$work/before" "$work/after")
percent=$(echo "scale=2; $used * 100 * 1000000000 / $hz / ($ended - $began)" | bc)
[[ -n ${IDLE_SHOT:-} ]] && command -v import >/dev/null && import -window "$win" "$IDLE_SHOT"
echo "machine: $(nproc) cores, load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "the window on the Install Matrix with a terminal running, over $seconds s: $percent % of one core" \
  "($(wc -l <"$work/after") processes; target: below 5 %)"
