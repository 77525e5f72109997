#!/usr/bin/env bash
# Installs everything the project needs on a Debian 12 machine (run as root, or with sudo available).
# Idempotent: when every package is already there it only checks and returns.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates python3 lld ccache
  libcurl4-openssl-dev libssl-dev zlib1g-dev nlohmann-json3-dev libzip-dev zipcmp zip unzip
  libre2-dev libicu-dev libboost1.81-dev libspdlog-dev libfmt-dev libbrotli-dev
  libhowardhinnant-date-dev libwxgtk-webview3.2-dev libwebkit2gtk-4.0-dev
  libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev clang-tidy clang-format
  xvfb xauth openssl curl chromium fonts-inter fonts-wqy-microhei fonts-noto-color-emoji imagemagick x11-apps x11-utils
  # The end-to-end files run side by side, each in a network namespace of its own whose loopback ip
  # brings up.
  iproute2
  # A test puts a terminal on an exFAT stick made in a file and mounted through FUSE.
  exfatprogs exfat-fuse
  # The Windows build: the MinGW-w64 cross compiler, zlib for it, Debian's source-package tools (the
  # other dependencies are built from their source packages by scripts/windows-deps.sh) and Wine; the
  # locales' sources, from which the end-to-end tests make the Chinese locale Wine takes code page 936 from.
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 libz-mingw-w64-dev dpkg-dev unicode-data wine64 locales
)
# Node.js with npm may come from another source on this machine; only install Debian's when absent.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The page: install its npm dependencies when the lock file changed since the last install.
if [[ -f "$here/ui/package-lock.json" ]]; then
  stamp="$here/ui/node_modules/.setup-stamp"
  if [[ ! -f $stamp || "$here/ui/package-lock.json" -nt $stamp ]]; then
    (cd "$here/ui" && npm ci --no-audit --no-fund --loglevel=error)
    touch "$stamp"
  fi
fi
