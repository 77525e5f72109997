#!/usr/bin/env bash
# Measures the desktop shell's start-up under a virtual display from the program's own log: each
# start-up step's time stamp against the moment the process was started, up to the page's report that
# its first screen has been painted; then the resident memory once the program has been at rest.
# Three cases, one run of each in turn: the page in Chinese and in English (the stored setting and the
# system's locale both say it), and the floor, the same program built with a blank document in place
# of the page that reports its first paint in the same way (built once into <build>/floor, or
# FLOOR_PROGRAM=path; FLOOR=0 leaves it out). The medians of each case end the table, then each case's
# first screen against the floor's.
# Usage: scripts/measure-startup.sh [path/to/zarvio_shell] [runs]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
exe=${1:-$here/build/apps/shell/zarvio_shell}
runs=${2:-5}
rest_seconds=${REST_SECONDS:-5}
[[ -x $exe ]] || { echo "no program at $exe (build it first)" >&2; exit 1; }
command -v Xvfb >/dev/null || { echo "missing Xvfb (scripts/setup.sh)" >&2; exit 1; }

# The floor: the program as built, serving a blank document whose one script reports the first paint
# as the page does (after an animation frame, through the native channel's log call).
floor_program() {
  local build floor cache opt value
  build=$(cd "$(dirname "$exe")/../.." && pwd)
  floor=$build/floor
  mkdir -p "$floor/page"
  cat >"$floor/page/index.html" <<'HTML'
<!doctype html>
<html lang="zh-CN">
  <head>
    <meta charset="UTF-8" />
    <title>Kelvra工具箱</title>
    <script type="module" src="/floor.js"></script>
  </head>
  <body></body>
</html>
HTML
  cat >"$floor/page/floor.js" <<'JS'
const report = { id: 1, cmd: 'plugin:log|log', args: { level: 3, message: '[ZRV] first screen rendered' } };
requestAnimationFrame(() => setTimeout(() => window.__ZRV_NATIVE__.post(JSON.stringify(report)), 0));
JS
  cache=$build/CMakeCache.txt
  local args=(-S "$here" -B "$floor/build" -G Ninja -DZRV_UI_DIST="$floor/page"
              -DZRV_BUILD_BENCHMARKS=OFF -DZRV_FUZZ_SMOKE=OFF)
  for opt in CMAKE_BUILD_TYPE ZRV_DEMO ZRV_DEMO_PORT CMAKE_CXX_FLAGS_RELWITHDEBINFO CMAKE_CXX_COMPILER_LAUNCHER; do
    value=$(sed -n "s/^$opt:[A-Z]*=//p" "$cache" 2>/dev/null)
    [[ -n $value ]] && args+=("-D$opt=$value")
  done
  { cmake "${args[@]}" && cmake --build "$floor/build" --target zarvio_shell; } >"$floor/build.log" 2>&1 ||
    { echo "the floor program did not build (see $floor/build.log)" >&2; return 1; }
  echo "$floor/build/apps/shell/zarvio_shell"
}
floor_exe=""
if [[ ${FLOOR:-1} != 0 ]]; then
  floor_exe=${FLOOR_PROGRAM:-$(floor_program)}
  [[ -x $floor_exe ]] || { echo "no floor program at $floor_exe" >&2; exit 1; }
fi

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

# The web engine takes the page's language from the system's locale (in the C locale it says "C"), so
# each case runs in a locale of its language, made here when the system has none.
locales=$work/locales
mkdir -p "$locales"
for l in zh_CN en_US; do
  localedef -i "$l" -f UTF-8 "$locales/$l.UTF-8" 2>/dev/null || { echo "cannot make the locale $l.UTF-8 (localedef)" >&2; exit 1; }
done

# A settings record of a first start but for its language.
settings_json() {
  printf '{"version":1,"language":"%s","theme":"system","autoStart":false,"minimizeToTray":true,' "$1"
  printf '"autoUpdateIndicators":false,"telemetryEnabled":true,"sidebarCollapsed":false,"favoriteToolIds":[],'
  printf '"download":{"maxConcurrent":3,"retryTimes":3,"verifySha256":true},'
  printf '"advanced":{"manifestEndpoint":"","logLevel":"info","verifySignatures":true}}'
}

# In the order they happen; the tray waits for the first screen.
steps=("bootstrapping" "single-instance listener ready" "start-up: toolkit ready" "start-up: web view created"
       "start-up: window shown" "start-up: set-up hook done" "[ZRV] page loaded" "[ZRV] first screen rendered"
       "system tray initialized")
names=(boot listener toolkit webview shown setup loaded first_screen tray)
first_screen_step=7
cases=(zh-CN en-US)
[[ -n $floor_exe ]] && cases+=(floor)
declare -A per_step run_first over_floor
printf '%-4s %-6s' run case; printf ' %9s' "${names[@]}"; printf ' %9s %9s %9s %9s\n' rss_MiB anon_MiB file_MiB total_MiB
for run in $(seq "$runs"); do
  for case in "${cases[@]}"; do
    home="$work/home$run-$case"; mkdir -p "$home/lad/Zarvio"
    log="$work/out$run-$case.log"
    program=$exe
    language=zh_CN
    case $case in
      floor) program=$floor_exe ;;
      en-US) language=en_US; settings_json en-US >"$home/lad/Zarvio/settings.json" ;;
      *) settings_json "$case" >"$home/lad/Zarvio/settings.json" ;;
    esac
    # The start is taken in the process itself, just before it becomes the program, from the shell's own
    # clock (microseconds, no further process in between).
    HOME=$home XDG_RUNTIME_DIR=$home LOCALAPPDATA=$home/lad LOCPATH=$locales LANG=$language.UTF-8 LC_ALL= NO_COLOR=1 \
      SPDLOG_LEVEL="info,zarvio_shell=debug" \
      bash -c 'echo "${EPOCHREALTIME/[.,]/}000" >"$1"; exec "$2"' _ "$work/start$run-$case" "$program" >"$log" 2>&1 &
    pid=$!
    for _ in $(seq 600); do
      grep -q -F "[ZRV] first screen rendered" "$log" && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    start_ns=$(cat "$work/start$run-$case")
    sleep "$rest_seconds"
    total=0
    for p in "$pid" $(descendants "$pid"); do total=$((total + $(status_kb "$p" VmRSS))); done
    printf '%-4s %-6s' "$run" "$case"
    for i in "${!steps[@]}"; do
      ms=$(step_ms "$log" "${steps[$i]}")
      printf ' %9s' "$ms"
      [[ $ms == - ]] || per_step[$case,$i]+="$ms "
    done
    printf ' %9s %9s %9s %9s\n' "$(mib "$(status_kb "$pid" VmRSS)")" "$(mib "$(status_kb "$pid" RssAnon)")" \
      "$(mib "$(status_kb "$pid" RssFile)")" "$(mib "$total")"
    kill "$pid"; wait "$pid" 2>/dev/null || true
    pid=""
    run_first[$case]=$(step_ms "$log" "${steps[$first_screen_step]}")
  done
  # Each run's cases start one after the other under much the same load: their differences to that
  # run's floor vary less than the medians do on a busy machine.
  if [[ -n $floor_exe && ${run_first[floor]} != - ]]; then
    for case in zh-CN en-US; do
      [[ ${run_first[$case]} == - ]] || over_floor[$case]+="$(( run_first[$case] - run_first[floor] )) "
    done
  fi
done
median() { tr ' ' '\n' | sed '/^$/d' | sort -n | awk '{v[NR] = $1} END {if (NR) print v[int((NR + 1) / 2)]; else print "-"}'; }
declare -A first
for case in "${cases[@]}"; do
  printf '%-4s %-6s' med "$case"
  for i in "${!steps[@]}"; do printf ' %9s' "$(median <<<"${per_step[$case,$i]:-}")"; done; echo
  first[$case]=$(median <<<"${per_step[$case,$first_screen_step]:-}")
done
echo "columns: milliseconds from the process start to each log line; memory after ${rest_seconds} s at rest"
echo "(rss: the program; anon and file: its private memory and the mapped files of it; total: with the web engine's processes)"
if [[ -n $floor_exe && ${first[floor]} != - ]]; then
  for case in zh-CN en-US; do
    [[ ${first[$case]} == - ]] && continue
    printf 'first screen %s: %s ms, floor %s ms: %+d ms, %s x the floor; median of the runs'"'"' own differences %+d ms\n' \
      "$case" "${first[$case]}" "${first[floor]}" "$(( first[$case] - first[floor] ))" \
      "$(echo "scale=2; ${first[$case]} / ${first[floor]}" | bc)" "$(median <<<"${over_floor[$case]:-}")"
  done
fi
