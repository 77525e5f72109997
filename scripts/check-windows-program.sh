#!/usr/bin/env bash
# Checks the Windows program (the test-bridge build): it needs no DLL beside it but Windows' own, its
# embedded application manifest asks for per-monitor (v2) DPI awareness with the per-monitor and
# system-wide fallbacks, names the supported systems and allows long paths, and under Wine its test
# bridge starts, reports the DPI awareness it runs with, and answers a command.
#   scripts/check-windows-program.sh <build-win>/apps/shell/zarvio_shell.exe
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
exe=$1
[[ -f $exe ]] || { echo "check-windows-program: no program at $exe" >&2; exit 2; }

# Windows' own DLLs (what a fresh Windows 10 has in System32).
system_dlls=" kernel32.dll user32.dll gdi32.dll advapi32.dll shell32.dll ole32.dll oleaut32.dll crypt32.dll
  ws2_32.dll mswsock.dll bcrypt.dll wintrust.dll winmm.dll msvcrt.dll shlwapi.dll comctl32.dll comdlg32.dll
  uuid.dll version.dll uxtheme.dll dwmapi.dll oleacc.dll rpcrt4.dll winspool.drv imm32.dll secur32.dll "
system_dlls=" $(echo $system_dlls) "
status=0
dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p')
for dll in $dlls; do
  lower=${dll,,}
  if [[ $system_dlls != *" $lower "* && $lower != api-ms-win-* ]]; then
    echo "check-windows-program: $exe needs $dll, which Windows does not have" >&2
    status=1
  fi
done
((status == 0)) && echo "check-windows-program: imports only Windows' own DLLs:" $dlls

# The manifest as embedded (RT_MANIFEST 1), not the source file.
manifest=$(python3 "$here/scripts/pe-manifest.py" "$exe") || { echo "check-windows-program: $exe has no manifest" >&2; exit 1; }
squeezed=$(tr -d ' \t\r\n' <<<"$manifest")
for want in '>PerMonitorV2,PerMonitor</dpiAwareness>' \
            '<dpiAwarexmlns="http://schemas.microsoft.com/SMI/2005/WindowsSettings">true/pm</dpiAware>' \
            '<longPathAwarexmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</longPathAware>' \
            '<supportedOSId="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>' 'name="Microsoft.Windows.Common-Controls"'; do
  if [[ $squeezed != *"$want"* ]]; then
    echo "check-windows-program: the embedded manifest lacks $want" >&2
    status=1
  fi
done
((status == 0)) && echo "check-windows-program: the embedded manifest asks for per-monitor v2 DPI awareness and long paths"

# The test bridge under Wine, in a Wine prefix of its own: it prints its address and token, then
# answers zrv_ping.
work=$(mktemp -d)
bridge_pid=
cleanup() {
  exec 3>&-
  [[ -n $bridge_pid ]] && kill "$bridge_pid" 2>/dev/null
  WINEPREFIX=$work/wine /usr/lib/wine/wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# The bridge runs until its input closes: a pipe that stays open until the end of the check.
mkfifo "$work/in"
WINEPREFIX=$work/wine "$here/scripts/wine-run.sh" "$exe" --test-bridge <"$work/in" >"$work/out" 2>"$work/err" &
bridge_pid=$!
exec 3>"$work/in"
line=
for _ in $(seq 1 240); do  # the first start makes the Wine prefix
  # The address line, among the log's lines.
  line=$(grep -m 1 -a '^test-bridge: ' "$work/out" || true)
  [[ -n $line ]] && break
  kill -0 "$bridge_pid" 2>/dev/null || break
  sleep 0.5
done
if [[ ! $line =~ ^test-bridge:\ (http://127\.0\.0\.1:[0-9]+/)\ ([0-9A-Za-z]+) ]]; then
  echo "check-windows-program: the test bridge did not start under Wine" >&2
  tail -n 20 "$work/out" "$work/err" >&2
  exit 1
fi
base=${BASH_REMATCH[1]} token=${BASH_REMATCH[2]}
# What Windows (here Wine) granted of the manifest's DPI awareness, as the program reports it: Windows
# 10 (1703) and later grant "per-monitor v2"; Wine 8 reads the manifest but knows only the first
# version, "per-monitor". Without the manifest's request it would be "unaware".
dpi=$(grep -a -o '\[ZRV\] DPI awareness: [a-z0-9 ,-]*' "$work/out" | head -n 1 || true)
dpi=${dpi%% }
if [[ $dpi != "[ZRV] DPI awareness: per-monitor v2" && $dpi != "[ZRV] DPI awareness: per-monitor" ]]; then
  echo "check-windows-program: the program under Wine reports ${dpi:-no DPI awareness}, not per-monitor" >&2
  status=1
else
  echo "check-windows-program: under Wine the program runs with $dpi"
fi
reply=$(curl -sS --max-time 30 -X POST -H "X-Bridge-Token: $token" -H 'Content-Type: application/json' -d '{}' \
  "${base}invoke/zrv_ping") || { echo "check-windows-program: zrv_ping got no answer" >&2; exit 1; }
echo "check-windows-program: zrv_ping under Wine answered $reply"
[[ $reply == *'"os":"windows"'* ]] || { echo "check-windows-program: zrv_ping did not answer as the Windows build" >&2; exit 1; }
exit $status
