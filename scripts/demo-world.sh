#!/usr/bin/env bash
# The demo world for the window (sourced by scripts/run.sh and scripts/screenshot.sh): a fresh sample
# computer under a folder, the local maker service on the port the demo build talks to, and the
# environment that points the program at both.
#   demo_world_start <build folder> <world folder>   sets DEMO_ENV (NAME=value words), DEMO_MAKER_PID and
#                                                     DEMO_COMPUTER (the sample computer's description, JSON)
#   demo_world_stop
DEMO_USERNAME=demo
DEMO_PASSWORD=kelvra-demo

demo_world_start() {
  local build=$1 dir=$2
  local maker=$build/tools/maker-service/zarvio_maker_service
  [[ -x $maker ]] || { echo "no maker service at $maker (build the demo configuration)" >&2; return 1; }
  rm -rf "$dir"
  mkdir -p "$dir/config" "$dir/data" "$dir/keys"
  local computer
  computer=$("$maker" --world --computer "$dir/computer") || return 1
  DEMO_COMPUTER=$computer
  # The computer's known folders, as NAME=value words.
  mapfile -t DEMO_ENV < <(node -e 'const c = JSON.parse(process.argv[1]); for (const [k, v] of Object.entries(c.env)) console.log(`${k}=${v}`)' "$computer")
  DEMO_ENV+=("XDG_CONFIG_HOME=$dir/config" "XDG_DATA_HOME=$dir/data" "ZARVIO_KEY_DIR=$dir/keys")
  local data_dir
  data_dir=$(node -e 'console.log(JSON.parse(process.argv[1]).dataDir)' "$computer")

  # The maker service, kept until demo_world_stop or until this shell ends (its input closes).
  coproc DEMO_MAKER { exec "$maker" --world --wait-port 120 2>&1; }
  local line port=""
  while IFS= read -r -t 150 line <&"${DEMO_MAKER[0]}"; do
    if [[ $line =~ ^port\ ([0-9]+)$ ]]; then port=${BASH_REMATCH[1]}; fi
    [[ $line == public-key* ]] && break
    [[ $line == zarvio_maker_service:* ]] && echo "$line" >&2
  done
  [[ -n $port ]] || { echo "the demo maker service did not start" >&2; return 1; }
  # Closing the window ends the demo (and the maker service with it) instead of hiding it to the tray.
  cat >"$data_dir/settings.json" <<JSON
{
  "version": 1,
  "language": "zh-CN",
  "theme": "system",
  "autoStart": false,
  "minimizeToTray": false,
  "autoUpdateIndicators": false,
  "telemetryEnabled": true,
  "sidebarCollapsed": false,
  "customTerminalPaths": [],
  "terminalDataDirOverrides": [],
  "favoriteToolIds": [],
  "download": { "maxConcurrent": 3, "retryTimes": 3, "verifySha256": true },
  "advanced": {
    "manifestEndpoint": "https://127.0.0.1:$port/wp-json/kelvra-toolbox/v1/manifest",
    "logLevel": "info",
    "verifySignatures": true,
    "backupRetentionDays": 30
  }
}
JSON
}

demo_world_stop() {
  if [[ -n ${DEMO_MAKER_PID:-} ]]; then
    kill "$DEMO_MAKER_PID" 2>/dev/null || true
    wait "$DEMO_MAKER_PID" 2>/dev/null || true
    DEMO_MAKER_PID=""
  fi
}
