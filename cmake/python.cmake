# The Python that the test scripts run under (the end-to-end drivers, the probe and fake Google
# tests), chosen once at configure time and checked for the modules beyond the standard library
# that they import. install-deps.sh installs those for Debian's /usr/bin/python3, so that one is
# taken when it has them, whatever python3 comes first on PATH (a pyenv or virtualenv shim would
# otherwise be found first, and lack them). -DPython3_EXECUTABLE=... still chooses another.
#
# TARNWICK_PYTHON_MODULES: "module|Debian package|the tests that need it" for each such module.
# A test that needs a missing module skips (its script exits 77, SKIP_RETURN_CODE) and says why.
set(TARNWICK_PYTHON_MODULES "argon2|python3-argon2|e2e_memory_after_lock")

function(tarnwick_python_lacks python out)
  set(missing "")
  foreach(row IN LISTS TARNWICK_PYTHON_MODULES)
    string(REPLACE "|" ";" fields "${row}")
    list(GET fields 0 module)
    execute_process(COMMAND ${python} -c "import ${module}" RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
    if(NOT status EQUAL 0)
      list(APPEND missing ${module})
    endif()
  endforeach()
  set(${out} "${missing}" PARENT_SCOPE)
endfunction()

if(NOT DEFINED Python3_EXECUTABLE AND NOT CMAKE_HOST_WIN32 AND EXISTS /usr/bin/python3)
  tarnwick_python_lacks(/usr/bin/python3 system_missing)
  if(NOT system_missing)
    set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "The Python the tests run under")
  endif()
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)

tarnwick_python_lacks(${Python3_EXECUTABLE} TARNWICK_PYTHON_MISSING)
foreach(row IN LISTS TARNWICK_PYTHON_MODULES)
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 module)
  list(GET fields 1 package)
  list(GET fields 2 tests)
  if(module IN_LIST TARNWICK_PYTHON_MISSING)
    message(WARNING "${Python3_EXECUTABLE} has no Python module '${module}': ${tests} will skip. Install the "
                    "Debian package ${package} (bash scripts/install-deps.sh) for /usr/bin/python3, or configure "
                    "with -DPython3_EXECUTABLE=<a python3 that has it>.")
  endif()
endforeach()
