#!/usr/bin/env bash
# Checks the Windows program of a cross build (build folder as the argument) that has the window:
#   1. zarvio_shell.exe imports only DLLs that Windows itself provides, and WebView2Loader.dll (64-bit)
#      lies beside it;
#   2. under Wine, which has no WebView2 runtime, the program says that the system web view is missing
#      (log and message box; the box closes itself here) and ends with the fatal code 101, in time;
#   3. the same program with --test-bridge answers zrv_ping as a Windows program;
#   4. on a virtual display (xvfb-run), the window's own cases (tests/windows_window_test.cpp): a
#      WebView2 runtime whose engine cannot be made ends the program at once with 101, and the window
#      hidden in the tray lets the session end. Wine makes no window without a display, so the test
#      command's headless run skips them.
# Runs Wine through scripts/wine-run.sh in $WINEPREFIX (default: <build>/wine-prefix).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: check-windows-window.sh <build-dir>}" && pwd)
exe=$build/apps/shell/zarvio_shell.exe
export WINEPREFIX=${WINEPREFIX:-$build/wine-prefix}
wine_run=$here/scripts/wine-run.sh
objdump=x86_64-w64-mingw32-objdump
# Windows' own DLLs, as Wine provides them under the same names.
wine_dlls=/usr/lib/x86_64-linux-gnu/wine/x86_64-windows

fail() { echo "check-windows-window: FAIL: $*" >&2; exit 1; }
pass() { echo "check-windows-window: ok: $*"; }

[[ -f $exe ]] || fail "$exe is missing (a build with ZRV_BUILD_GUI=ON for Windows)"
[[ -d $wine_dlls ]] || fail "$wine_dlls is missing (Debian's wine64 package)"
tmp=$(mktemp -d)
bridge_pid=
cleanup() {
  [[ -n $bridge_pid ]] && kill "$bridge_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# --- what the program imports ------------------------------------------------------------------------
mapfile -t dlls < <("$objdump" -p "$exe" | sed -n 's/^\s*DLL Name: //p')
((${#dlls[@]})) || fail "objdump lists no DLL of $exe"
foreign=()
for dll in "${dlls[@]}"; do
  lower=${dll,,}
  [[ $lower == webview2loader.dll || -f $wine_dlls/$lower ]] || foreign+=("$dll")
done
((${#foreign[@]} == 0)) || fail "zarvio_shell.exe imports DLLs that Windows does not provide: ${foreign[*]}"
pass "zarvio_shell.exe imports ${dlls[*]}"
loader=$build/apps/shell/WebView2Loader.dll
[[ -f $loader ]] || fail "WebView2Loader.dll is not beside zarvio_shell.exe"
"$objdump" -f "$loader" | grep -q 'file format pei-x86-64' || fail "WebView2Loader.dll is not a 64-bit DLL"
pass "WebView2Loader.dll (x64) lies beside zarvio_shell.exe"

# --- the missing web view ----------------------------------------------------------------------------
# expect_missing_web_view <label> [command prefix...]: one start without the runtime.
expect_missing_web_view() {
  local label=$1 rc=0 out=$tmp/window-$1.out
  shift
  ZARVIO_MESSAGE_BOX_TIMEOUT_MS=3000 NO_COLOR=1 timeout 180 "$@" "$wine_run" "$exe" </dev/null >"$out" 2>&1 || rc=$?
  if [[ $rc -ne 101 ]]; then
    cat "$out" >&2
    [[ $rc -eq 124 ]] && fail "$label: zarvio_shell.exe without the WebView2 runtime did not end within 180 s"
    fail "$label: zarvio_shell.exe without the WebView2 runtime ended with $rc, not the fatal code 101"
  fi
  local text
  for text in "[ZRV] fatal: the system web view is missing" "Microsoft Edge WebView2 Runtime" \
              "https://developer.microsoft.com/microsoft-edge/webview2/"; do
    grep -qF "$text" "$out" || { cat "$out" >&2; fail "$label: the program's output lacks: $text"; }
  done
  # Once in the log and once on standard error, no more.
  [[ $(grep -cF "[ZRV] fatal: the system web view is missing" "$out") -eq 2 ]] \
    || { cat "$out" >&2; fail "$label: the missing web view was not reported exactly once"; }
  pass "$label: without the WebView2 runtime the program reports it and ends with 101"
}
# Without a display Wine cannot show the message box and the program goes on to its end; on a display
# the box is there until it closes itself.
(unset DISPLAY WAYLAND_DISPLAY; expect_missing_web_view headless)
if command -v xvfb-run >/dev/null; then
  expect_missing_web_view display xvfb-run -a -s "-screen 0 1280x800x24"
fi

# --- the test bridge of the same program -------------------------------------------------------------
mkfifo "$tmp/stdin"
NO_COLOR=1 "$wine_run" "$exe" --test-bridge <"$tmp/stdin" >"$tmp/bridge.out" 2>&1 &
bridge_pid=$!
exec 9>"$tmp/stdin"  # the bridge runs as long as its standard input is open
announcement=
for _ in $(seq 1 600); do
  announcement=$(grep -m1 -o 'test-bridge: http://127\.0\.0\.1:[0-9]*/ [0-9a-f]*' "$tmp/bridge.out" || true)
  [[ -n $announcement ]] && break
  kill -0 "$bridge_pid" 2>/dev/null || break
  sleep 0.2
done
[[ -n $announcement ]] || { cat "$tmp/bridge.out" >&2; fail "zarvio_shell.exe --test-bridge did not announce its address"; }
read -r _ url token <<<"$announcement"
reply=$(curl -sS --max-time 30 -X POST -H "X-Bridge-Token: $token" -H 'Content-Type: application/json' \
  --data '{}' "${url}invoke/zrv_ping") || fail "POST ${url}invoke/zrv_ping failed"
grep -q '"os":"windows"' <<<"$reply" || fail "zrv_ping answered: $reply"
pass "zarvio_shell.exe --test-bridge answers zrv_ping: $reply"
exec 9>&-
for _ in $(seq 1 150); do
  kill -0 "$bridge_pid" 2>/dev/null || break
  sleep 0.2
done
if kill -0 "$bridge_pid" 2>/dev/null; then
  fail "zarvio_shell.exe --test-bridge did not stop when its standard input closed"
fi
bridge_pid=

# --- the window in a user's session, on a virtual display --------------------------------------------
window_test=$build/apps/shell/tests/windows_window_test.exe
if [[ -f $window_test ]] && command -v xvfb-run >/dev/null; then
  # Wine's desktop keeps the display it started on (none, or an earlier virtual one that is gone): the
  # prefix's programs are ended so that the desktop starts again on this display.
  /usr/lib/wine/wineserver -k 2>/dev/null || true
  /usr/lib/wine/wineserver -w 2>/dev/null || true
  rc=0
  (cd "$build/apps/shell/tests" && timeout 600 xvfb-run -a -s "-screen 0 1280x800x24" "$wine_run" "$window_test") \
    >"$tmp/window-test.out" 2>&1 || rc=$?
  if [[ $rc -ne 0 ]] || grep -q '^\[  SKIPPED \]' "$tmp/window-test.out"; then
    cat "$tmp/window-test.out" >&2
    fail "windows_window_test on a virtual display ended with $rc (or skipped a case)"
  fi
  /usr/lib/wine/wineserver -k 2>/dev/null || true
  pass "windows_window_test on a virtual display: $(grep -a -o '\[  PASSED  \] [0-9]* tests\?' "$tmp/window-test.out")"
else
  echo "check-windows-window: windows_window_test not run (no test program or no xvfb-run)"
fi
