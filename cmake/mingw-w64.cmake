# Cross build for 64-bit Windows with Debian's mingw-w64 (the -posix thread variant, whose
# libstdc++ has std::mutex and std::thread), linked fully static so that the .exe needs
# only the DLLs that come with Windows. Programs built here run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VESKAR_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VESKAR_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VESKAR_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VESKAR_MINGW_TRIPLE}-windres)

# Only the cross sysroot is searched for libraries and headers; programs come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${VESKAR_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Tests and test discovery run the .exe files through Wine, in a prefix of the build tree
# so that nothing in the user's home is touched, without Wine's debug chatter and without
# the Mono and Gecko installers, which the gateway does not need. scripts/test-windows.sh
# prepares that prefix and keeps its wineserver running for the whole test run.
# Debian's Wine comes without its preloader, so nothing reserves the low address ranges that
# Windows programs need before the loader starts: with the heap of the (non-PIE) loader
# placed at random within 1 GB above it, about one start in 10,000 finds its heap on the
# shared user data page at 0x7ffe0000 and exits at once with status 1. setarch -R starts
# the loader without address randomisation, which puts that heap right after the loader,
# far below the reserved ranges.
set(CMAKE_CROSSCOMPILING_EMULATOR
    setarch -R env WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix
    wine)
