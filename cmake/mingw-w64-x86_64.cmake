# Cross-build for 64-bit Windows with Debian's mingw-w64 (posix threads), against the static
# libraries that scripts/build-windows-deps.sh puts into its prefix:
#   cmake -S . -B build-windows -G Ninja --toolchain cmake/mingw-w64-x86_64.cmake \
#         -DTARNWICK_WINDOWS_DEPS=$(bash scripts/build-windows-deps.sh | tail -n1)
# The test executables run under Wine (CMAKE_CROSSCOMPILING_EMULATOR), so ctest works as on Linux.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TARNWICK_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TARNWICK_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TARNWICK_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${TARNWICK_MINGW_HOST}-windres)

# try_compile projects see only what is forwarded here.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TARNWICK_WINDOWS_DEPS)
if(NOT TARNWICK_WINDOWS_DEPS)
  set(TARNWICK_WINDOWS_DEPS "$ENV{TARNWICK_WINDOWS_DEPS}")
endif()
if(NOT TARNWICK_WINDOWS_DEPS OR NOT EXISTS "${TARNWICK_WINDOWS_DEPS}/lib")
  message(FATAL_ERROR "Set TARNWICK_WINDOWS_DEPS to the prefix printed by scripts/build-windows-deps.sh")
endif()

# Only the mingw sysroot and the dependency prefix: a Linux library or header must never be found.
set(CMAKE_FIND_ROOT_PATH /usr/${TARNWICK_MINGW_HOST} ${TARNWICK_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The prefix, and the mingw sysroot for Debian's own Windows libgcrypt and libgpg-error.
set(ENV{PKG_CONFIG_LIBDIR} ${TARNWICK_WINDOWS_DEPS}/lib/pkgconfig:/usr/${TARNWICK_MINGW_HOST}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
# Static libraries with what they need in turn (the top CMakeLists also refuses DLL import libraries).
set(PKG_CONFIG_ARGN --static)

# The same optimisation as the Linux build (gcc 12's -O3 reports false -Wrestrict overlaps in
# libstdc++'s char_traits), without debug information: the PE linker cannot compress it, and each of
# the statically linked test executables would carry its own hundreds of megabytes.
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -DNDEBUG" CACHE STRING "")
set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O2 -DNDEBUG" CACHE STRING "")

# One self-contained .exe: the C and C++ runtimes and winpthreads linked in, no DLL beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Through a runner that says Wine's status when a program fails (tests/windows/run_under_wine.sh).
set(CMAKE_CROSSCOMPILING_EMULATOR sh ${CMAKE_CURRENT_LIST_DIR}/../tests/windows/run_under_wine.sh)
