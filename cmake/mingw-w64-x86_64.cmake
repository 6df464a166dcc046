# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (the POSIX-threads variant, which std::thread
# needs). Dependencies built for Windows are looked up only under VORELIN_WINDOWS_DEPS and the MinGW sysroot;
# host programs (Qt's moc, rcc and uic, found through QT_HOST_PATH) only on the host.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(vorelin_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${vorelin_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${vorelin_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${vorelin_mingw}-windres)

# Toolchain files are read again for every try_compile; the deps location must reach those too.
if(NOT VORELIN_WINDOWS_DEPS AND DEFINED ENV{VORELIN_WINDOWS_DEPS})
    set(VORELIN_WINDOWS_DEPS "$ENV{VORELIN_WINDOWS_DEPS}")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VORELIN_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${vorelin_mingw})
if(VORELIN_WINDOWS_DEPS)
    list(PREPEND CMAKE_FIND_ROOT_PATH "${VORELIN_WINDOWS_DEPS}")
    list(PREPEND CMAKE_PREFIX_PATH "${VORELIN_WINDOWS_DEPS}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
