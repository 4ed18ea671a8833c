# Precompiled headers for the third-party and standard headers that nearly every file parses: asio's
# coroutine machinery, nlohmann's json, Dear ImGui, GoogleTest and the standard library. Parsing
# them was about half of each compile. Only headers that never change with the project's own code
# are precompiled, so an edit rebuilds no more than before.
#
# Off by default where they would not pay: a build through a compiler launcher (a compiler cache
# cannot reuse a precompiled header, so every file would miss), and compilers other than GCC on
# Linux (the Windows cross-build and the clang build of the fuzz drivers keep their plain compiles).
if(CMAKE_CXX_COMPILER_LAUNCHER OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR WIN32)
  set(tarnwick_pch_default OFF)
else()
  set(tarnwick_pch_default ON)
endif()
option(TARNWICK_PCH "Precompile the heavy third-party and standard headers" ${tarnwick_pch_default})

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

# tarnwick_precompile_from(target donor): the target uses the donor's precompiled header (same
# compiler flags, so one header serves many test executables).
function(tarnwick_precompile_from target donor)
  if(TARNWICK_PCH)
    target_precompile_headers(${target} REUSE_FROM ${donor})
    target_compile_options(${target} PRIVATE -Winvalid-pch)
  endif()
endfunction()
