#!/usr/bin/env bash
# Builds the back end's dependencies for 64-bit Windows (x86_64-w64-mingw32, posix threads) from
# Debian's own source packages into a prefix outside the checkout, as static libraries, and prints the
# prefix's path on its last line. With --window, the prefix also holds what the window needs
# (wxWidgets and the WebView2 SDK, scripts/windows-deps-window.sh), in a prefix of its own: a copy of the
# back end's with the window's part over it. The window's part needs nothing of the back end's and is
# built beside it; a change to the window's recipe does not build the rest again.
#
# The prefix lives under ${XDG_CACHE_HOME:-~/.cache}/zarvio/windows-deps/<key>, where the key is a
# digest of the recipe (the pinned versions and the build functions below, the toolchain file, the
# compiler's version): a prefix with the same key is reused, a changed recipe builds a new one. A prefix is built under a temporary name and renamed
# when every dependency is in, so a half-built prefix is never taken for a whole one.
#
# Headers-only libraries (Boost's Asio and Beast, nlohmann-json, date) and ICU's headers (the back
# end uses only its UTF-8 and UTF-16 macros on Windows; case mapping and the white-space property come
# from Windows there) are the build machine's Debian packages, linked into the prefix. zlib is
# Debian's libz-mingw-w64-dev.
#
# Each dependency logs to <prefix>.logs/<name>.log; a failure names the dependency and its log.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

# Debian 12's source packages, pinned to the versions its archive serves.
sources=(
  "brotli=1.0.9-2"
  "openssl=3.0.20-1~deb12u2"
  "curl=7.88.1-10+deb12u15"
  "libzip=1.7.3-1"
  "re2=20220601+dfsg-1"
  "fmtlib=9.1.0+ds1-2"
  "spdlog=1:1.10.0+ds-0.4"
  "googletest=1.12.1-0.2"
)
# The window's (with --window).
window_sources=("wxwidgets3.2=3.2.2+dfsg-2")

window=false
case ${1:-} in
  --window) window=true ;;
  "") ;;
  *) echo "usage: $0 [--window]" >&2; exit 2 ;;
esac

triple=x86_64-w64-mingw32
cache_root=${XDG_CACHE_HOME:-$HOME/.cache}/zarvio/windows-deps
jobs=${JOBS:-$(nproc)}
# One build at a time (two checkouts may run the test command at once); the second then finds the
# prefix made.
mkdir -p "$cache_root"
exec 8>"$cache_root/.lock"
flock 8

# apt with a private list of deb-src lines: the machine's own sources are left as they are.
apt_dir=$cache_root/apt
mkdir -p "$apt_dir"/{lists/partial,parts,cache}
cat >"$apt_dir/parts/debian-src.sources" <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
apt_opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt_dir/parts"
          -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o APT::Sandbox::User=root)

fetch_sources() {
  local missing=()
  for s in "${sources[@]}"; do
    local name=${s%%=*} version=${s#*=}
    version=${version#*:}  # the file names carry no epoch
    [[ -f $cache_root/sources/${name}_${version}.dsc ]] || missing+=("$s")
  done
  ((${#missing[@]})) || return 0
  echo "windows-deps: fetching ${missing[*]}" >&2
  apt-get "${apt_opts[@]}" update -qq >"$logs/apt-update.log" 2>&1 \
    || { echo "windows-deps: apt-get update of the source lists failed (see $logs/apt-update.log)" >&2; exit 1; }
  (cd "$cache_root/sources" && apt-get "${apt_opts[@]}" source --download-only "${missing[@]}") >"$logs/apt-source.log" 2>&1 \
    || { echo "windows-deps: downloading the source packages failed (see $logs/apt-source.log)" >&2; exit 1; }
}

# unpack <name>: Debian's source tree with Debian's patches, in the work folder; prints its path.
unpack() {
  local name=$1 s
  for s in "${sources[@]}"; do [[ ${s%%=*} == "$name" ]] && break; done
  local version=${s#*=}
  version=${version#*:}
  dpkg-source --no-check -x "$cache_root/sources/${name}_${version}.dsc" "$work/$name" >/dev/null
  echo "$work/$name"
}

cross_cmake() {  # source dir, build dir, extra arguments...
  local src=$1 build=$2; shift 2
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64.cmake" -DZRV_WINDOWS_PREFIX="$partial" \
    -DCMAKE_INSTALL_PREFIX="$partial" -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_POSITION_INDEPENDENT_CODE=OFF "$@"
  cmake --build "$build" -j "$jobs"
  cmake --install "$build"
}

build_brotli() {
  local src; src=$(unpack brotli)
  cross_cmake "$src" "$work/brotli-build" -DBROTLI_DISABLE_TESTS=ON
  # Brotli 1.0 installs both kinds: keep the static archives under the plain names.
  local lib
  for lib in common dec enc; do
    mv -f "$partial/lib/libbrotli$lib-static.a" "$partial/lib/libbrotli$lib.a"
  done
  rm -f "$partial"/lib/libbrotli*.dll.a "$partial"/bin/libbrotli*.dll
}

build_openssl() {
  local src; src=$(unpack openssl)
  cd "$src"
  # Only the libraries (build_libs): no tests, engines or loadable modules.
  ./Configure mingw64 --cross-compile-prefix=${triple}- --prefix="$partial" --libdir=lib \
    no-shared no-tests no-engine no-dso no-module no-legacy no-ui-console no-async \
    CC=gcc-posix CXX=g++-posix AR=gcc-ar-posix RANLIB=gcc-ranlib-posix
  make -j "$jobs" build_libs
  make install_dev
}

build_curl() {
  local src; src=$(unpack curl)
  # HTTPS through OpenSSL with gzip; the program uses nothing else of curl.
  # Without its picky warnings: they change no object, and their flag checks are a third of its
  # configure, which runs one check at a time.
  cross_cmake "$src" "$work/curl-build" -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DHTTP_ONLY=ON -DPICKY_COMPILER=OFF \
    -DCURL_USE_OPENSSL=ON -DCURL_USE_SCHANNEL=OFF -DCURL_ZLIB=ON -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
    -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_DISABLE_LDAP=ON -DENABLE_UNICODE=ON \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DENABLE_MANUAL=OFF
}

build_libzip() {
  local src; src=$(unpack libzip)
  cross_cmake "$src" "$work/libzip-build" -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF \
    -DBUILD_DOC=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_GNUTLS=OFF \
    -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF -DENABLE_COMMONCRYPTO=OFF -DENABLE_WINDOWS_CRYPTO=ON
}

build_re2() {
  local src; src=$(unpack re2)
  # Debian's source leaves out the generated Unicode tables; they are made from unicode-data, as
  # Debian's own build does.
  make -C "$src" REBUILD_TABLES=1 re2/perl_groups.cc re2/unicode_groups.cc re2/unicode_casefold.cc
  cross_cmake "$src" "$work/re2-build" -DRE2_BUILD_TESTING=OFF
  [[ -f $partial/lib/pkgconfig/re2.pc ]] || cat >"$partial/lib/pkgconfig/re2.pc" <<EOF
prefix=$partial
Name: re2
Description: RE2 is a fast, safe, thread-friendly regular expression engine.
Version: 0.0.0
Cflags: -I\${prefix}/include
Libs: -L\${prefix}/lib -lre2 -lpthread
EOF
}

build_fmtlib() {
  local src; src=$(unpack fmtlib)
  cross_cmake "$src" "$work/fmt-build" -DFMT_TEST=OFF -DFMT_DOC=OFF
}

build_spdlog() {
  local src; src=$(unpack spdlog)
  # The program's log file lies under the user's folder, whose name the ANSI code page may not hold:
  # spdlog opens, renames and removes its files by their UTF-16 names.
  cross_cmake "$src" "$work/spdlog-build" -DSPDLOG_FMT_EXTERNAL=ON -DSPDLOG_WCHAR_FILENAMES=ON -DSPDLOG_BUILD_EXAMPLE=OFF \
    -DSPDLOG_BUILD_TESTS=OFF -DSPDLOG_BUILD_BENCH=OFF
}

build_googletest() {
  local src; src=$(unpack googletest)
  cross_cmake "$src" "$work/gtest-build" -DINSTALL_GTEST=ON -Dgtest_force_shared_crt=ON
}

link_headers() {
  local dir
  for dir in boost nlohmann date unicode; do
    [[ -d /usr/include/$dir ]] || { echo "windows-deps: /usr/include/$dir is missing (scripts/setup.sh installs it)" >&2; exit 1; }
    ln -sfn "/usr/include/$dir" "$partial/include/$dir"
  done
  # nlohmann-json's package files find the headers relative to themselves.
  cp -r /usr/share/cmake/nlohmann_json "$partial/share/cmake/"
}

# Every library here is static: what a library needs privately, its users link too. pkg-config's plain
# --libs (what CMake's imported targets take) then names it.
flatten_pkgconfig() {
  python3 - "$partial"/lib/pkgconfig/*.pc <<'PY'
import re, sys
for name in sys.argv[1:]:
    lines = open(name).read().splitlines()
    fields = {}
    for line in lines:
        m = re.match(r'(Libs|Requires)(\.private)?:(.*)', line)
        if m:
            fields.setdefault(m.group(1), []).append(m.group(3).strip())
    out = [l for l in lines if not re.match(r'(Libs|Requires)(\.private)?:', l)]
    if 'Libs' in fields:
        out.append('Libs: ' + ' '.join(v for v in fields['Libs'] if v))
    if 'Requires' in fields:
        out.append('Requires: ' + ', '.join(v for v in fields['Requires'] if v))
    open(name, 'w').write('\n'.join(out) + '\n')
PY
}

step() {  # name
  local name=$1 start=$SECONDS
  echo "windows-deps: building $name" >&2
  # In the background, so that set -e holds inside the recipe (it does not in a tested command). The
  # recipe's processor time (user + system, of every process it waited for) goes to <name>.times.
  ("build_$name"; times >"$logs/$name.times") >"$logs/$name.log" 2>&1 &
  if ! wait $!; then
    echo "windows-deps: $name failed; its log: $logs/$name.log" >&2
    tail -n 20 "$logs/$name.log" >&2
    exit 1
  fi
  echo "windows-deps: $name done in $((SECONDS - start)) s ($(cpu_seconds "$logs/$name.times") s of processor time)" >&2
}

cpu_seconds() {  # the output of bash's times (the shell's own, then its children's): "1m2.500s 0m3.250s" -> 66
  awk '{ for (i = 1; i <= 2; i++) { split($i, p, /[ms]/); t += p[1] * 60 + p[2] } } END { printf "%d", t + 0.5 }' "$1"
}

base_steps=(brotli openssl curl libzip re2 fmtlib spdlog googletest)
recipe_key() {  # step names...: a digest of their recipes, the sources, the toolchain and the compiler
  ( printf '%s\n' "${sources[@]}"
    declare -f link_headers flatten_pkgconfig unpack cross_cmake
    for name in "$@"; do declare -f "build_$name"; done
    cat "$here/cmake/mingw-w64.cmake"
    ${triple}-g++-posix --version | head -n 1 ) | sha256sum | cut -c1-16
}

# retarget <dir> <old path> <new path>: the package files under dir name the path they were installed to.
retarget() {
  { grep -rlF "$2" "$1" --include='*.pc' --include='*.cmake' || true; } | xargs -r sed -i "s|$2|$3|g"
}

# start_prefix <key>: the folders of a new prefix. Sets partial, logs, work.
start_prefix() {
  partial=$cache_root/$1.partial
  logs=$cache_root/$1.logs
  rm -rf "$partial" "$logs"
  mkdir -p "$logs" "$cache_root/sources" "$partial"/{include,lib/pkgconfig,share/cmake}
  work=$(mktemp -d "$cache_root/build.XXXXXX")
  cleanup+=("$work")
}
cleanup=()
trap 'rm -rf "${cleanup[@]}"' EXIT

# finish_prefix <key>: marks the prefix whole and moves it into place.
finish_prefix() {
  local prefix=$cache_root/$1
  flatten_pkgconfig
  touch "$partial/.complete"
  rm -rf "$prefix"
  mv "$partial" "$prefix"
  retarget "$prefix" "$partial" "$prefix"
  rm -rf "$work"
}

base_key=$(recipe_key "${base_steps[@]}")
base=$cache_root/$base_key
if $window; then
  source "$here/scripts/windows-deps-window.sh"
  sources+=("${window_sources[@]}")
  window_key=window-$( (echo "$base_key"; printf '%s\n' "${window_sources[@]}"; cat "$here/scripts/windows-deps-window.sh" \
    "$here/scripts/windows-wx-sources.txt") \
    | sha256sum | cut -c1-16)
  if [[ -f $cache_root/$window_key/.complete ]]; then
    echo "$cache_root/$window_key"
    exit 0
  fi
fi

# Every dependency that needs nothing of the others builds at once, the window's among them
# (wxWidgets, the longest of all, needs none of the back end's): the configure checks, which run one at
# a time, overlap the others' compiles, and on few cores the longest road starts first. curl needs
# OpenSSL, spdlog fmt. The window's part goes to a prefix of its own (<key>.window) and is copied onto a
# copy of the back end's when both are in. zlib comes from Debian's MinGW package (in the compiler's
# own folders).
if $window; then
  start_prefix "$window_key"
  window_part=$cache_root/$window_key.window window_logs=$logs window_work=$work
  rm -rf "$window_part" && mv "$partial" "$window_part"
fi
built_base=false
if [[ ! -f $base/.complete ]]; then
  start_prefix "$base_key"
  link_headers
  built_base=true
fi
fetch_sources
pids=()
if $window; then
  (partial=$window_part logs=$window_logs work=$window_work
   step webview2_sdk
   step wxwidgets) &
  pids+=($!)
fi
if $built_base; then
  for chain in "openssl curl" "fmtlib spdlog" brotli libzip re2 googletest; do
    (for name in $chain; do step "$name"; done) &
    pids+=($!)
  done
fi
failed=0
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
((failed == 0)) || exit 1
if $built_base; then finish_prefix "$base_key"; fi
if ! $window; then
  echo "$base"
  exit 0
fi

# The window's prefix: a copy of the back end's, with the window's part over it.
partial=$cache_root/$window_key.partial work=$window_work
rm -rf "$partial"
cp -a "$base" "$partial"
rm -f "$partial/.complete"
retarget "$partial" "$base" "$partial"
cp -a "$window_part/." "$partial/"
retarget "$partial" "$window_part" "$partial"
rm -rf "$window_part"
finish_prefix "$window_key"
echo "$cache_root/$window_key"
