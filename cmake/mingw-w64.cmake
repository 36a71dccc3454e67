# Cross build of the Windows program with Debian's MinGW-w64 (64-bit, POSIX thread model so that
# the C++ library's threads and atomics are complete). The program links its runtime statically:
# vrx-upgrade.exe runs on its own, with no DLL beside it.
#
#   cmake -S . -B build/windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
#
# Tests and benchmarks switch off by themselves in a cross build; the checks run under Wine
# (vrx-win32-checks) are built with the program.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VRX_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VRX_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VRX_MINGW_PREFIX}-g++-posix)
set(CMAKE_ASM_COMPILER ${VRX_MINGW_PREFIX}-gcc-posix)
set(CMAKE_RC_COMPILER ${VRX_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VRX_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libgcc, libstdc++ and winpthread go into the executable.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
