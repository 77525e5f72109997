# The `window_sources` of scripts/windows-deps.sh name the wxWidgets source package this builds.
#
# The window's dependencies for 64-bit Windows, sourced by scripts/windows-deps.sh, whose variables
# ($partial, $work, $jobs, $here, $cache_root, $triple) and helpers (unpack, cross_cmake) it uses:
#
# - build_webview2_sdk: Microsoft's WebView2 SDK, the NuGet package Microsoft.Web.WebView2 at one pinned
#   version, restored with the .NET SDK's NuGet client. Into the prefix go its two C++ headers
#   (include/webview2/), WebView2Loader.dll for x64 (bin/) and its licence (share/webview2/). The
#   static loader library in the package is for Microsoft's linker only: the program loads the DLL.
# - build_wxwidgets: wxWidgets 3.2 for MSW from Debian's source package, static, with only the
#   libraries the window uses (base, core, webview) and the WebView2 ("Edge") engine of wxWebView
#   built against that SDK, loading WebView2Loader.dll at run time. Of those libraries' sources only the
#   ones whose objects the program links are compiled (scripts/windows-wx-sources.txt): a static
#   library's unused objects never reach the program, and leaving them out takes a fifth off the build.

webview2_version=1.0.4314.35

build_webview2_sdk() {
  local dotnet
  dotnet=$(command -v dotnet) || {
    echo "windows-deps: the WebView2 SDK is restored from NuGet with the .NET SDK, and dotnet is not installed" >&2
    return 1
  }
  # A project that only downloads the package; its target framework is the one the installed .NET SDK
  # carries, so that nothing else is restored.
  local project=$work/webview2-restore packages=$cache_root/nuget
  mkdir -p "$project" "$packages"
  cat >"$project/restore.csproj" <<EOF
<Project Sdk="Microsoft.NET.Sdk">
  <PropertyGroup>
    <TargetFramework>net\$(BundledNETCoreAppTargetFrameworkVersion)</TargetFramework>
  </PropertyGroup>
  <ItemGroup>
    <PackageDownload Include="Microsoft.Web.WebView2" Version="[$webview2_version]" />
  </ItemGroup>
</Project>
EOF
  DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1 \
    "$dotnet" restore "$project/restore.csproj" --packages "$packages" || {
    echo "windows-deps: Microsoft.Web.WebView2 $webview2_version could not be restored from NuGet (see the output above)" >&2
    return 1
  }
  local package=$packages/microsoft.web.webview2/$webview2_version native
  native=$package/build/native
  local file
  for file in include/WebView2.h include/WebView2EnvironmentOptions.h x64/WebView2Loader.dll; do
    [[ -f $native/$file ]] || {
      echo "windows-deps: the restored Microsoft.Web.WebView2 $webview2_version has no build/native/$file" >&2
      return 1
    }
  done
  mkdir -p "$partial/include/webview2" "$partial/bin" "$partial/share/webview2"
  cp "$native/include/WebView2.h" "$native/include/WebView2EnvironmentOptions.h" "$partial/include/webview2/"
  # WebView2.h includes "EventToken.h", which MinGW-w64 ships as <eventtoken.h>: the file names differ
  # only in case, which matters on the build machine's file system.
  echo '#include <eventtoken.h>' >"$partial/include/webview2/EventToken.h"
  cp "$native/x64/WebView2Loader.dll" "$partial/bin/"
  cp "$package/LICENSE.txt" "$package/NOTICE.txt" "$partial/share/webview2/" 2>/dev/null || true
  echo "$webview2_version" >"$partial/share/webview2/version"
}

# Drops every source of wxWidgets' CMake lists that is not in the list given (a file of paths in the
# source tree, # comments allowed).
wx_keep_sources() {  # source dir, list file
  python3 - "$1/build/cmake/files.cmake" "$2" <<'PY'
import re, sys
files, listed = sys.argv[1], sys.argv[2]
keep = {line.strip() for line in open(listed) if line.strip() and not line.startswith('#')}
lines = open(files).read().splitlines(keepends=True)
source = re.compile(r'^\s+(src/\S+\.(?:cpp|c|mm))\s*$')
kept = [l for l in lines if not (source.match(l) and source.match(l).group(1) not in keep)]
missing = keep - {source.match(l).group(1) for l in lines if source.match(l)}
if missing:
    sys.exit('wxWidgets has no source ' + ', '.join(sorted(missing)))
open(files, 'w').write(''.join(kept))
PY
}

# Windows' winnt.h includes every x86 intrinsics header of GCC (AVX-512, AMX and the rest: some 60,000
# lines) into every source that includes windows.h, as all of wxWidgets' do, and nothing in wxWidgets
# uses those instruction sets. Their include guards, defined up front, leave them out: a source compiles
# in about a sixth less time. A source that did use one of them would fail to compile, never compile
# differently.
wx_unused_intrinsics() {
  local include header guard flags=""
  include=$(${triple}-g++-posix -print-file-name=include)
  for header in "$include"/{avx,amx,fma,gfni,vaes,vpclmulqdq,keylocker,sha,f16c,xop}*intrin.h; do
    [[ -f $header ]] || continue
    guard=$(grep -m1 -oE '^#define +_+[A-Z0-9_]+_H_INCLUDED' "$header" | awk '{print $2}')
    [[ -n $guard ]] && flags+=" -D$guard"
  done
  echo "$flags"
}

build_wxwidgets() {
  local src; src=$(unpack wxwidgets3.2)
  # ZRV_WX_ALL_SOURCES=1 (scripts/windows-wx-sources.sh) compiles every source, to list the linked ones.
  [[ ${ZRV_WX_ALL_SOURCES:-} == 1 ]] || wx_keep_sources "$src" "$here/scripts/windows-wx-sources.txt"
  # wxWidgets' build looks for the SDK in the NuGet package's own layout.
  local sdk=$work/webview2-package
  mkdir -p "$sdk/build/native/x64"
  ln -sfn "$partial/include/webview2" "$sdk/build/native/include"
  ln -sfn "$partial/bin/WebView2Loader.dll" "$sdk/build/native/x64/WebView2Loader.dll"
  # Only base, core and webview, and of those only what the window uses (frame, web view, tray, menus,
  # file and folder dialogs, message boxes, notifications): every other library, control, dialog and
  # image format is off, which also leaves out every third-party library (Debian's source carries none
  # of them anyway). A source whose feature is off then compiles to almost nothing, which precompiled
  # headers would only slow down (each source would load all of the toolkit's headers). -O1: the
  # toolkit's code is not where the program spends its time, and it compiles much faster.
  local intrinsics; intrinsics=$(wx_unused_intrinsics)
  cross_cmake "$src" "$work/wx-build" \
    -DCMAKE_C_FLAGS="$intrinsics" -DCMAKE_CXX_FLAGS="$intrinsics" \
    -DCMAKE_C_FLAGS_RELEASE="-O1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" \
    -DwxBUILD_SHARED=OFF -DwxBUILD_MONOLITHIC=OFF -DwxBUILD_SAMPLES=OFF -DwxBUILD_TESTS=OFF \
    -DwxBUILD_DEMOS=OFF -DwxBUILD_BENCHMARKS=OFF -DwxBUILD_PRECOMP=OFF -DwxBUILD_INSTALL=ON \
    -DwxUSE_WEBVIEW=ON -DwxUSE_WEBVIEW_EDGE=ON -DwxUSE_WEBVIEW_EDGE_STATIC=OFF -DwxUSE_WEBVIEW_IE=OFF \
    -DWEBVIEW2_PACKAGE_DIR="$sdk" \
    -DwxUSE_XRC=OFF -DwxUSE_XML=OFF -DwxUSE_EXPAT=OFF -DwxUSE_HTML=OFF -DwxUSE_RICHTEXT=OFF \
    -DwxUSE_AUI=OFF -DwxUSE_STC=OFF -DwxUSE_PROPGRID=OFF -DwxUSE_RIBBON=OFF -DwxUSE_MEDIACTRL=OFF \
    -DwxUSE_OPENGL=OFF -DwxUSE_GLCANVAS=OFF -DwxUSE_DEBUGREPORT=OFF -DwxUSE_SOCKETS=OFF \
    -DwxUSE_PROTOCOL=OFF -DwxUSE_URL=OFF -DwxUSE_FS_INET=OFF -DwxUSE_WEBREQUEST=OFF \
    -DwxUSE_REGEX=OFF -DwxUSE_ZLIB=OFF -DwxUSE_ZIPSTREAM=OFF -DwxUSE_FS_ZIP=OFF -DwxUSE_LIBPNG=OFF \
    -DwxUSE_LIBJPEG=OFF -DwxUSE_LIBTIFF=OFF -DwxUSE_NANOSVG=OFF -DwxUSE_LIBLZMA=OFF \
    -DwxUSE_GRID=OFF -DwxUSE_DATAVIEWCTRL=OFF -DwxUSE_PRINTING_ARCHITECTURE=OFF -DwxUSE_HELP=OFF \
    -DwxUSE_MS_HTML_HELP=OFF -DwxUSE_WXHTML_HELP=OFF -DwxUSE_TREELISTCTRL=OFF -DwxUSE_SVG=OFF \
    -DwxUSE_ARTPROVIDER_TANGO=OFF -DwxUSE_JOYSTICK=OFF -DwxUSE_SOUND=OFF -DwxUSE_ACCESSIBILITY=OFF \
    -DwxUSE_ACTIVITYINDICATOR=OFF -DwxUSE_ADDREMOVECTRL=OFF -DwxUSE_ANIMATIONCTRL=OFF -DwxUSE_BANNERWINDOW=OFF \
    -DwxUSE_BITMAPCOMBOBOX=OFF -DwxUSE_CALENDARCTRL=OFF -DwxUSE_CHECKLISTBOX=OFF -DwxUSE_CHOICEBOOK=OFF \
    -DwxUSE_COLLPANE=OFF -DwxUSE_COLOURPICKERCTRL=OFF -DwxUSE_COMMANDLINKBUTTON=OFF -DwxUSE_DATEPICKCTRL=OFF \
    -DwxUSE_DIRPICKERCTRL=OFF -DwxUSE_EDITABLELISTBOX=OFF -DwxUSE_FILECTRL=OFF -DwxUSE_FILEPICKERCTRL=OFF \
    -DwxUSE_FONTPICKERCTRL=OFF -DwxUSE_HYPERLINKCTRL=OFF -DwxUSE_INFOBAR=OFF -DwxUSE_LISTBOOK=OFF \
    -DwxUSE_ODCOMBOBOX=OFF -DwxUSE_PREFERENCES_EDITOR=OFF -DwxUSE_REARRANGECTRL=OFF -DwxUSE_RICHTOOLTIP=OFF \
    -DwxUSE_SASH=OFF -DwxUSE_SEARCHCTRL=OFF -DwxUSE_SPLITTER=OFF -DwxUSE_TIMEPICKCTRL=OFF -DwxUSE_TIPWINDOW=OFF \
    -DwxUSE_TOOLBOOK=OFF -DwxUSE_TREEBOOK=OFF -DwxUSE_ABOUTDLG=OFF -DwxUSE_CREDENTIALDLG=OFF \
    -DwxUSE_FINDREPLDLG=OFF -DwxUSE_FONTDLG=OFF -DwxUSE_COLOURDLG=OFF -DwxUSE_NUMBERDLG=OFF -DwxUSE_SPLASH=OFF \
    -DwxUSE_STARTUP_TIPS=OFF -DwxUSE_WIZARDDLG=OFF -DwxUSE_BUSYINFO=OFF -DwxUSE_UIACTIONSIMULATOR=OFF \
    -DwxUSE_DOC_VIEW_ARCHITECTURE=OFF -DwxUSE_MDI=OFF -DwxUSE_MDI_ARCHITECTURE=OFF -DwxUSE_LOGGUI=OFF \
    -DwxUSE_LOGWINDOW=OFF -DwxUSE_LOG_DIALOG=OFF -DwxUSE_POSTSCRIPT=OFF -DwxUSE_IPC=OFF \
    -DwxUSE_ARCHIVE_STREAMS=OFF -DwxUSE_TARSTREAM=OFF -DwxUSE_FS_ARCHIVE=OFF -DwxUSE_FSWATCHER=OFF \
    -DwxUSE_SECRETSTORE=OFF -DwxUSE_DIALUP_MANAGER=OFF -DwxUSE_GIF=OFF -DwxUSE_PCX=OFF -DwxUSE_TGA=OFF \
    -DwxUSE_IFF=OFF -DwxUSE_PNM=OFF -DwxUSE_CRASHREPORT=OFF -DwxUSE_TASKBARBUTTON=OFF -DwxUSE_FILE_HISTORY=OFF \
    -DwxUSE_HOTKEY=OFF -DwxUSE_RICHMSGDLG=OFF
}
