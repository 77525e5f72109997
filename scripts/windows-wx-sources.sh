#!/usr/bin/env bash
# Remakes scripts/windows-wx-sources.txt, the wxWidgets sources that the Windows program with its window
# links: builds wxWidgets with every source of its base, core and webview libraries (the recipe of
# scripts/windows-deps-window.sh otherwise unchanged) into a copy of the window's prefix, links the
# program against it, and lists the sources of the archive members the link took. Run it when the
# window starts to use more of wxWidgets (its link fails on an undefined wx symbol), then commit the list.
#   scripts/windows-wx-sources.sh <a Linux build folder, for the page-embedding tool>
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
host_tools=$(cd "${1:?usage: windows-wx-sources.sh <linux build dir>}" && pwd)

prefix=$(bash "$here/scripts/windows-deps.sh" --window | tail -n 1)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
partial=$tmp/prefix
cp -a "$prefix" "$partial"
rm -rf "$partial/lib/gcc_x64_lib" "$partial/lib/cmake/wxWidgets"
grep -rlF "$prefix" "$partial" --include='*.pc' --include='*.cmake' | xargs -r sed -i "s|$prefix|$partial|g"

# The recipe's own functions and settings.
triple=x86_64-w64-mingw32
cache_root=${XDG_CACHE_HOME:-$HOME/.cache}/zarvio/windows-deps
jobs=${JOBS:-$(nproc)}
work=$tmp/work
mkdir -p "$work"
source <(sed -n '/^window_sources=/p; /^unpack() {/,/^}/p; /^cross_cmake() {/,/^}/p' "$here/scripts/windows-deps.sh")
sources=("${window_sources[@]}")
source "$here/scripts/windows-deps-window.sh"
echo "windows-wx-sources: building wxWidgets with every source" >&2
ZRV_WX_ALL_SOURCES=1 build_wxwidgets >"$tmp/wx.log" 2>&1 || { tail -n 30 "$tmp/wx.log"; exit 1; }

echo "windows-wx-sources: linking the program" >&2
build=$tmp/build
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64.cmake" -DZRV_WINDOWS_PREFIX="$partial" \
  -DZRV_HOST_TOOLS_DIR="$host_tools" -DZRV_BUILD_GUI=ON -DZRV_BUILD_TESTS=OFF -DZRV_FUZZ_SMOKE=OFF \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g0 -DNDEBUG" -DCMAKE_EXE_LINKER_FLAGS=-Wl,--verbose >/dev/null
cmake --build "$build" -j "$jobs" --target zarvio_shell -- -v >"$tmp/link.log" 2>&1 || { tail -n 30 "$tmp/link.log"; exit 1; }

# lld names each member it takes as "(<archive>)<member>"; the wx build's objects name their sources.
python3 - "$tmp/link.log" "$work/wx-build" "$here/scripts/windows-wx-sources.txt" <<'PY'
import os, re, sys
log, wx_build, out = sys.argv[1:]
taken = set(re.findall(r'^\(.*/(libwx\w+)\.a\)(\S+)$', open(log).read(), re.M))
libraries = {'wxbase': 'libwxbase32u', 'wxcore': 'libwxmsw32u_core', 'wxwebview': 'libwxmsw32u_webview'}
keep = set()
for root, _, names in os.walk(os.path.join(wx_build, 'libs')):
    for name in names:
        m = re.search(r'/CMakeFiles/(\w+)\.dir/(?:__/)+(src/.*)\.obj$', os.path.join(root, name))
        # Two sources of one library may share a file name: both are kept.
        if m and m.group(1) in libraries and (libraries[m.group(1)], name) in taken:
            keep.add(m.group(2))
if not keep:
    sys.exit('the link took no wxWidgets object: is the window built?')
head = [l for l in open(out).read().splitlines(keepends=True) if l.startswith('#')]
open(out, 'w').write(''.join(head) + ''.join(s + '\n' for s in sorted(keep)))
print(f'windows-wx-sources: {len(keep)} sources in {out}')
PY
