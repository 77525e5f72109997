#!/usr/bin/env bash
# Measures the desktop shell's start-up under a virtual display from the program's own log: each
# start-up step's time stamp against the moment the process was started, up to the page's report that
# its first screen has been painted; then the resident memory once the program has been at rest.
# Usage: scripts/measure-startup.sh [path/to/zarvio_shell] [runs]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
exe=${1:-$here/build/apps/shell/zarvio_shell}
runs=${2:-5}
rest_seconds=${REST_SECONDS:-5}
[[ -x $exe ]] || { echo "no program at $exe (build it first)" >&2; exit 1; }
command -v Xvfb >/dev/null || { echo "missing Xvfb (scripts/setup.sh)" >&2; exit 1; }

work=$(mktemp -d)
display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
pid=""
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
  [[ -n ${bus_pid:-} ]] && kill "$bus_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export DISPLAY=$display
for _ in $(seq 50); do [[ -e /tmp/.X11-unix/X${display#:} ]] && break; sleep 0.1; done

# A desktop session has a session bus. Without one the toolkit and the web engine try to start a bus
# of their own several times during start-up (each a fork of the growing process), which a user never
# pays for; so the runs get a session bus of their own unless there is one.
bus="the caller's"
if [[ -z ${DBUS_SESSION_BUS_ADDRESS:-} ]]; then
  if command -v dbus-daemon >/dev/null; then
    read -r address bus_pid < <(dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null | paste -sd' ')
    if [[ -n ${address:-} ]]; then
      export DBUS_SESSION_BUS_ADDRESS=$address
      bus="its own"
    else
      bus="none (dbus-daemon did not start)"
    fi
  else
    bus="none (no dbus-daemon)"
  fi
fi

echo "machine: $(nproc) cores, $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo); load at start: $(cut -d' ' -f1-3 /proc/loadavg); session bus: $bus"

# Milliseconds from the process start to the time stamp of the first log line holding $2.
step_ms() {
  local line stamp
  line=$(grep -m1 -F -- "$2" "$1" || true)
  [[ -n $line ]] || { echo "-"; return; }
  stamp=${line%% *}
  echo $(( ( $(date -d "$stamp" +%s%N) - start_ns ) / 1000000 ))
}

descendants() { local c; for c in $(pgrep -P "$1" || true); do echo "$c"; descendants "$c"; done; }
status_kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
mib() { echo "scale=1; ${1:-0} / 1024" | bc; }

# In the order they happen; the tray waits for the first screen.
steps=("bootstrapping" "single-instance listener ready" "start-up: toolkit ready" "start-up: web view created"
       "start-up: window shown" "start-up: set-up hook done" "[ZRV] page loaded" "[ZRV] first screen rendered"
       "system tray initialized")
per_step=()
names=(boot listener toolkit webview shown setup loaded first_screen tray)
printf '%-4s' run; printf ' %9s' "${names[@]}"; printf ' %9s %9s %9s %9s\n' rss_MiB anon_MiB file_MiB total_MiB
for run in $(seq "$runs"); do
  home="$work/home$run"; mkdir -p "$home"
  log="$work/out$run.log"
  # The start is taken in the process itself, just before it becomes the program, from the shell's own
  # clock (microseconds, no further process in between).
  HOME=$home XDG_RUNTIME_DIR=$home LOCALAPPDATA=$home/lad NO_COLOR=1 SPDLOG_LEVEL="info,zarvio_shell=debug" \
    bash -c 'echo "${EPOCHREALTIME/[.,]/}000" >"$1"; exec "$2"' _ "$work/start$run" "$exe" >"$log" 2>&1 &
  pid=$!
  for _ in $(seq 600); do
    grep -q -F "[ZRV] first screen rendered" "$log" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  start_ns=$(cat "$work/start$run")
  sleep "$rest_seconds"
  total=0
  for p in "$pid" $(descendants "$pid"); do total=$((total + $(status_kb "$p" VmRSS))); done
  printf '%-4s' "$run"
  for i in "${!steps[@]}"; do
    ms=$(step_ms "$log" "${steps[$i]}")
    printf ' %9s' "$ms"
    [[ $ms == - ]] || per_step[$i]+="$ms "
  done
  printf ' %9s %9s %9s %9s\n' "$(mib "$(status_kb "$pid" VmRSS)")" "$(mib "$(status_kb "$pid" RssAnon)")" \
    "$(mib "$(status_kb "$pid" RssFile)")" "$(mib "$total")"
  kill "$pid"; wait "$pid" 2>/dev/null || true
  pid=""
done
median() { tr ' ' '\n' | sed '/^$/d' | sort -n | awk '{v[NR] = $1} END {if (NR) print v[int((NR + 1) / 2)]; else print "-"}'; }
printf '%-4s' med; for i in "${!steps[@]}"; do printf ' %9s' "$(median <<<"${per_step[$i]:-}")"; done; echo
echo "columns: milliseconds from the process start to each log line; memory after ${rest_seconds} s at rest"
echo "(rss: the program; anon and file: its private memory and the mapped files of it; total: with the web engine's processes)"
