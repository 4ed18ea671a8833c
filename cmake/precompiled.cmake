# Precompiled headers for the UI and its tests, nearly all of whose files parse Dear ImGui, asio's
# coroutine machinery and the standard library (and the tests GoogleTest). In the core, where
# most files include none of these, loading a precompiled header cost about what it saved. Only
# headers that never change with the project's own code are precompiled, so an edit rebuilds no
# more than before.
#
# Off by default: with them gcc 12 inlines the standard library differently enough to raise its
# known false -Warray-bounds in std::string's append (core/src/generator.cpp), so the build with
# warnings as errors keeps plain compiles. scripts/test-all.sh turns them on for the sanitizer
# build, which only reports warnings. They are also no use through a compiler launcher (a compiler
# cache cannot reuse a precompiled header, so every file would miss), and only GCC on Linux is set
# up for them (the Windows cross-build and the clang build of the fuzz drivers compile plainly).
option(TARNWICK_PCH "Precompile the heavy third-party and standard headers (GCC on Linux)" OFF)
if(TARNWICK_PCH AND (WIN32 OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU"))
  message(STATUS "TARNWICK_PCH is for GCC on Linux; compiling without precompiled headers")
  set(TARNWICK_PCH OFF)
endif()

set(TARNWICK_PCH_STD_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstdlib> <cstring> <filesystem>
  <functional> <map> <memory> <mutex> <optional> <span> <string> <string_view> <system_error>
  <thread> <utility> <variant> <vector>)
set(TARNWICK_PCH_ASIO_HEADERS
  <asio/awaitable.hpp> <asio/co_spawn.hpp> <asio/thread_pool.hpp> <asio/use_awaitable.hpp>
  <asio/use_future.hpp>)

# tarnwick_precompile(target headers...): the target's files start from these headers, parsed once.
function(tarnwick_precompile target)
  if(TARNWICK_PCH)
    target_precompile_headers(${target} PRIVATE ${ARGN})
    # A header GCC cannot use would silently cost the full parse again; say so instead.
    target_compile_options(${target} PRIVATE -Winvalid-pch)
  endif()
endfunction()
