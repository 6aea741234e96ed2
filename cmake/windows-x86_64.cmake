# Cross build for Windows x86-64 with Debian's MinGW-w64 compilers (POSIX threads, as the
# libraries were built with), against the prefix that scripts/windows-toolchain builds: pass it as
# -DTOLVAR_WINDOWS_PREFIX=<prefix> (or in the environment variable of that name). Qt's moc, rcc
# and uic come from the system's own Qt 6, the same version.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT TOLVAR_WINDOWS_PREFIX)
    set(TOLVAR_WINDOWS_PREFIX "$ENV{TOLVAR_WINDOWS_PREFIX}")
endif()
if(NOT TOLVAR_WINDOWS_PREFIX OR NOT EXISTS "${TOLVAR_WINDOWS_PREFIX}/.complete")
    message(FATAL_ERROR "TOLVAR_WINDOWS_PREFIX must name a prefix built by scripts/windows-toolchain")
endif()
# try_compile projects read this file again without the cache.
set(ENV{TOLVAR_WINDOWS_PREFIX} "${TOLVAR_WINDOWS_PREFIX}")

set(CMAKE_FIND_ROOT_PATH "${TOLVAR_WINDOWS_PREFIX}" /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_PREFIX_PATH "${TOLVAR_WINDOWS_PREFIX}")

set(QT_HOST_PATH /usr)
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)

# pkg-config (zstd) looks in the prefix only, never at the system's Linux libraries.
set(ENV{PKG_CONFIG_LIBDIR} "${TOLVAR_WINDOWS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The build runs its own tools (the publishing tool, the sample icon) and CTest its tests under
# Wine, each in a Wine prefix of its own.
get_filename_component(_tolvar_source_dir "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR
    "${_tolvar_source_dir}/scripts/wine-run;--dlls;${TOLVAR_WINDOWS_PREFIX}/bin")
