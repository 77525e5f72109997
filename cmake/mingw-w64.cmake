# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (GCC, posix threads for std::thread and
# std::mutex). The dependencies come from the prefix that scripts/windows-deps.sh builds; pass it as
# -DZRV_WINDOWS_PREFIX=<dir> (the test command does). Programs built here run under Wine, which CTest
# uses as the emulator.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ZRV_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZRV_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZRV_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ZRV_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${ZRV_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${ZRV_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

# Try-compiles see the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZRV_WINDOWS_PREFIX)
set(CMAKE_FIND_ROOT_PATH /usr/${ZRV_MINGW_TRIPLE} ${ZRV_WINDOWS_PREFIX})
set(CMAKE_PREFIX_PATH ${ZRV_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the prefix's own files only, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} ${ZRV_WINDOWS_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# zlib: Debian's MinGW package has a static archive beside its DLL.
set(ZLIB_USE_STATIC_LIBS ON)
# Static C and C++ run-times (and winpthread): the program needs no DLL beside it but Windows' own.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Test and tool programs run under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh)
