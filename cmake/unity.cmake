# Unity builds: a target's files compile in batches of at most TARNWICK_UNITY_BATCH, one
# translation unit per batch. Most of a file's compile time is the headers it shares with its
# neighbours (the standard library's, asio's, ImGui's, the core's, GoogleTest), and a batch parses
# them once: a batch of six compiled in about half the CPU time of its files one by one. More files
# per batch save little more, and fewer batches would leave cores idle and make an edit recompile
# more.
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
# A file with compile definitions of its own (core/src/drive/settings.cpp) is left out of the
# batches by CMake; generated sources (embedded images and fonts) are left out where they are made.
set(TARNWICK_UNITY_BATCH 6)

# tarnwick_unity_build(target): the target's files compile in batches of even size, at most
# TARNWICK_UNITY_BATCH each: seven files make four and three, not six and a lone one.
function(tarnwick_unity_build target)
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  list(LENGTH sources count)
  math(EXPR batches "(${count} + ${TARNWICK_UNITY_BATCH} - 1) / ${TARNWICK_UNITY_BATCH}")
  set(size ${TARNWICK_UNITY_BATCH})
  if(batches GREATER 0)
    math(EXPR size "(${count} + ${batches} - 1) / ${batches}")
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${size})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # A batch includes each file as a header, so GCC takes a class that holds a type of that file's
    # anonymous namespace (a test built on a file's fixture, a state struct of a file's own) for a
    # header's mistake; it is not one here.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()
