#!/usr/bin/env bash
# Runs a Windows program under Wine, headless, in the Wine prefix $WINEPREFIX; the first program to
# run makes the prefix (several may start at once: one makes it, the others wait). CTest runs the
# Windows test programs through this script.
set -euo pipefail
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installer dialogs when the prefix is made; no display needed.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
: "${WINEPREFIX:?set WINEPREFIX to the Wine prefix to run in}"
export WINEPREFIX
wine=/usr/lib/wine/wine64
if [[ ! -f $WINEPREFIX/.zarvio-ready ]]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [[ ! -f $WINEPREFIX/.zarvio-ready ]]; then
      "$wine" wineboot --init >/dev/null 2>&1
      /usr/lib/wine/wineserver -w
      touch "$WINEPREFIX/.zarvio-ready"
    fi
  ) 9>"$WINEPREFIX.lock"
fi
# A Wine server started by a program would keep that program's output open (CTest then waits on it
# until its time-out): start it here, detached, when none runs yet; it stays until the prefix is idle.
/usr/lib/wine/wineserver </dev/null >/dev/null 2>&1 || true
exec "$wine" "$@"
