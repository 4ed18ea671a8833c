# Unity builds (TARNWICK_UNITY_BUILD, off by default): a target's files compile in batches of at
# most TARNWICK_UNITY_BATCH, one translation unit per batch. Most of a file's compile time is the
# headers it shares with its neighbours (the standard library's, asio's, ImGui's, the core's,
# GoogleTest), and a batch parses them once: a batch of six compiled in about half the CPU time of
# its files one by one. More files per batch save little more, and fewer batches would leave cores
# idle. scripts/test-all.sh and CI turn them on, for a build from scratch; a developer's build
# leaves them off, so that an edit recompiles the one file edited and not its whole batch.
#
# What this asks of every file of such a target:
# - no name at namespace scope that another file of the target also defines, the anonymous
#   namespace included (a batch shares one): what several files need lives in one header, and
#   what only looks alike has a name of its own;
# - no using-directive at namespace scope (it would reach the files after it), and a macro of the
#   file's own is #undef'd at its end;
# - the `#pragma GCC diagnostic ignored "-Wmismatched-new-delete"` of the files that run asio
#   coroutines does reach the files after them in a batch: only that one suppression, of a known
#   false positive of g++ 12, may leak.
# A file with compile options or definitions of its own (core/src/drive/settings.cpp), one marked
# SKIP_UNITY_BUILD_INCLUSION (the shell, the embedded images and fonts) compiles on its own.
#
# CMake's own switches are taken as the defaults of these, so that -DCMAKE_UNITY_BUILD=ON or OFF
# means what it says; CMake's batching itself is never used (it would batch every target, the
# third-party backends too, in batches of whatever is left over).
if(DEFINED CMAKE_UNITY_BUILD)
  set(tarnwick_unity_default ${CMAKE_UNITY_BUILD})
else()
  set(tarnwick_unity_default OFF)
endif()
option(TARNWICK_UNITY_BUILD "Compile each target's files in batches (faster from scratch, slower after an edit)"
  ${tarnwick_unity_default})
if(DEFINED CMAKE_UNITY_BUILD_BATCH_SIZE AND CMAKE_UNITY_BUILD_BATCH_SIZE GREATER 0)
  set(tarnwick_unity_default ${CMAKE_UNITY_BUILD_BATCH_SIZE})
else()
  set(tarnwick_unity_default 6)
endif()
set(TARNWICK_UNITY_BATCH ${tarnwick_unity_default} CACHE STRING "Most files in one unity batch")
unset(tarnwick_unity_default)
set(CMAKE_UNITY_BUILD OFF)
if(NOT TARNWICK_UNITY_BATCH MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "TARNWICK_UNITY_BATCH must be a positive number, not '${TARNWICK_UNITY_BATCH}'")
endif()

# tarnwick_unity_build(target): the target's files compile in batches of even size, at most
# TARNWICK_UNITY_BATCH each: seven files make four and three, not six and a lone one, and 49 make
# four of six and five of five, not eight of six and a lone one. The batches are made at the end of
# the target's directory, once every file's own properties are known.
function(tarnwick_unity_build target)
  if(NOT TARNWICK_UNITY_BUILD)
    return()
  endif()
  cmake_language(EVAL CODE "cmake_language(DEFER CALL tarnwick_unity_batches [[${target}]])")
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # A batch includes each file as a header, so GCC takes a class that holds a type of that file's
    # anonymous namespace (a test built on a file's fixture, a state struct of a file's own) for a
    # header's mistake; it is not one here.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# The files CMake would leave out of a batch by itself stay out of the count.
function(tarnwick_unity_batches target)
  get_target_property(sources ${target} SOURCES)
  set(batched "")
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.cpp$")
      continue()
    endif()
    set(own FALSE)
    foreach(property IN ITEMS SKIP_UNITY_BUILD_INCLUSION COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS
                              INCLUDE_DIRECTORIES)
      get_source_file_property(value ${source} TARGET_DIRECTORY ${target} ${property})
      if(value)
        set(own TRUE)
      endif()
    endforeach()
    if(NOT own)
      list(APPEND batched ${source})
    endif()
  endforeach()
  list(LENGTH batched count)
  if(count LESS 2)
    return()
  endif()
  math(EXPR batches "(${count} + ${TARNWICK_UNITY_BATCH} - 1) / ${TARNWICK_UNITY_BATCH}")
  math(EXPR small "${count} / ${batches}")
  # The first `large` batches take one file more.
  math(EXPR large "${count} % ${batches}")
  set(batch 0)
  set(in_batch 0)
  foreach(source IN LISTS batched)
    set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP ${target}_${batch})
    math(EXPR in_batch "${in_batch} + 1")
    set(size ${small})
    if(batch LESS large)
      math(EXPR size "${small} + 1")
    endif()
    if(in_batch EQUAL size)
      math(EXPR batch "${batch} + 1")
      set(in_batch 0)
    endif()
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()
