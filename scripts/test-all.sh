#!/usr/bin/env bash
# The Linux test suite: each source checked to compile on its own, a clean warnings-as-errors build
# with every test (each test executable also run whole and shuffled in one process), the benchmarks
# once, then core and its tests again under AddressSanitizer and UndefinedBehaviorSanitizer, and the
# fuzz drivers briefly. At the end, also after a failure, it prints the wall time of each stage.
# Needs the packages of `scripts/install-deps.sh`.
# With --windows, last also the Windows leg: the cross-built program and its tests under Wine
# (scripts/test-windows.sh, which needs `scripts/install-deps.sh --windows`; its libraries build in
# the background meanwhile). CI runs it so (.ci/run).
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
windows=0
for argument in "$@"; do
    case "$argument" in
        --windows) windows=1 ;;
        *)
            echo "usage: $0 [--windows]" >&2
            exit 2
            ;;
    esac
done
jobs="$(nproc)"
# Debian's interpreter, the one install-deps.sh installs the tests' modules for; not whatever
# python3 is first on PATH (CMake would take it too when it has them, cmake/python.cmake).
python=(-DPython3_EXECUTABLE=/usr/bin/python3)
# From scratch, batches compile the whole tree in about two thirds of the CPU time (cmake/unity.cmake).
unity=(-DTARNWICK_UNITY_BUILD=ON)
# Line tables only: enough for the sanitizers' reports and a debugger's backtrace, and far less for
# the compiler to emit, compress and link than full debug information.
line_tables=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")

# Tests and benchmarks never see the real home directory; only the Windows libraries' cache lives
# there, so that it survives between runs.
source scripts/lib/stages.sh
real_home="$HOME"
use_scratch_home tarnwick-test
windows_deps_pid=""
cleanup() {
    print_stage_times
    if [[ -n $windows_deps_pid ]]; then kill -- "-$windows_deps_pid" 2>/dev/null || true; fi
    rm -rf "$scratch"
}
trap cleanup EXIT

# ---- Windows leg, part 1: its libraries ---------------------------------------------------------
# They are cross-built from Debian's sources, mostly by serial configure scripts: in the background,
# at low priority, while the Linux stages use the cores (a warm cache answers at once). In a session
# of its own, so that a failure elsewhere ends all of it.
if [[ $windows -eq 1 ]]; then
    windows_deps_started=$SECONDS
    HOME="$real_home" setsid nice -n 10 bash scripts/build-windows-deps.sh \
        >"$scratch/windows-deps.out" 2>"$scratch/windows-deps.log" </dev/null &
    windows_deps_pid=$!
fi
# ---- end of the Windows leg, part 1 -------------------------------------------------------------

begin_stage "Source layout (scripts/check-format.sh, scripts/check-ui-layers.py)"
scripts/check-format.sh
# Screens and dialogs leave threads, coroutines, generation counters and storage writes to ui/src/jobs.
/usr/bin/python3 scripts/check-ui-layers.py

# The builds below batch their sources (cmake/unity.cmake), which hides a source that uses what an
# earlier one of its batch included: a plain configure, without batches, would not compile it. So
# each source is first checked on its own, syntax only (scripts/lib/sources_alone.py).
begin_stage "Each source compiles on its own (build-alone/, syntax only)"
rm -rf build-alone
cmake -S . -B build-alone -G Ninja -DTARNWICK_BUILD_BENCH=OFF "${python[@]}" >/dev/null
/usr/bin/python3 scripts/lib/sources_alone.py build-alone "$jobs"

begin_stage "Full build (build/)"
rm -rf build
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_WERROR=ON "${python[@]}" "${unity[@]}" \
    "${line_tables[@]}"
cmake --build build -j "$jobs"

# By label: the end-to-end runs (each on an X server of its own) and the probe runs have stages of
# their own; everything else, labelled or not, is a unit test.
begin_stage "Unit tests (build/)"
ctest --test-dir build --output-on-failure -j "$jobs" -LE '^(e2e|probe)$'
print_skipped_cases build
# ctest runs each suite in a process of its own; a developer runs an executable whole, or filtered,
# in one. Each runs so once in its own order and three times shuffled, so that no case depends on
# what another left in the process (tests/support/process_state.cpp restores what they change).
begin_stage "Test executables whole and shuffled (build/)"
run_test_executables_whole build
begin_stage "End-to-end tests (build/)"
# Each run claims two processors (PROCESSORS in tests/CMakeLists.txt, for the sanitizer stage, where
# they share the machine with the unit tests), but most of its time waits on the program's timers
# and keeps about one busy: on their own, six at a time on eight processors.
ctest --test-dir build --output-on-failure -j "$((jobs * 3 / 2))" -L '^e2e$'
begin_stage "Probe tests (build/)"
ctest --test-dir build --output-on-failure -j "$jobs" -L '^probe$'

# Benchmarks report their targets; a miss is printed and summarised but does not fail the run,
# because timings on a shared machine are no basis for a pass/fail verdict (the same reason no
# test checks timing). A benchmark that crashes still fails the run.
begin_stage "Benchmarks (build/bench)"
shopt -s nullglob
benches=(build/bench/bench_*)
shopt -u nullglob
missed=()
for bench in "${benches[@]}"; do
    [[ -f "$bench" && -x "$bench" ]] || continue
    echo "-- $bench"
    status=0
    "$bench" || status=$?
    if [[ "$status" -eq 1 ]]; then
        missed+=("$(basename "$bench")")
    elif [[ "$status" -ne 0 ]]; then
        echo "benchmark $bench failed with status $status"
        exit "$status"
    fi
done
if [[ "${#benches[@]}" -eq 0 ]]; then
    echo "no benchmarks built"
elif [[ "${#missed[@]}" -gt 0 ]]; then
    echo "benchmark targets missed: ${missed[*]}"
else
    echo "all benchmark targets met"
fi

# The same sources already passed -Werror above; gcc 12's warnings under -fsanitize include known
# false positives (-Wstringop-overflow, -Wmaybe-uninitialized), so this build only reports them.
# -O1: the instrumentation and every check are the same as at -O2 (AddressSanitizer's own advice is
# -O1 or more), and gcc's -O2 passes over instrumented code were about a third of this build. The
# tests' own code is not optimised at all: that halves its compile time, and costs its runs less
# than it saves, since what the tests spend their time in is the code under test. The
# heavy third-party and standard headers are precompiled (cmake/precompiled.cmake says why only
# here).
begin_stage "Sanitizer build of everything but the benchmarks (build-asan/)"
rm -rf build-asan
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTARNWICK_BUILD_UI=ON -DTARNWICK_BUILD_BENCH=OFF -DTARNWICK_SANITIZE=ON -DTARNWICK_PCH=ON "${python[@]}" "${unity[@]}" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DTARNWICK_TEST_CODE_OPTIMIZATION=-O0
cmake --build build-asan -j "$jobs"
begin_stage "Sanitizer tests (build-asan/)"
# g++ 12 frees an asio coroutine's frame with plain operator delete although asio allocated it
# aligned; AddressSanitizer's alloc/dealloc pairing check reports that compiler fault in every
# coroutine (the Drive client, the fake Google). Every other check stays on.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}alloc_dealloc_mismatch=0"
# The instrumented program is several times slower: fewer end-to-end runs at once than in the
# plain build (three on eight processors, against four) keeps each within its waits. Their total
# is most of this stage, so they take one X server slot each (RESOURCE_GROUPS in
# tests/CMakeLists.txt), start first, and the unit and probe tests fill the processors they leave.
displays=$(((jobs + 2) / 3))
slots=""
for ((i = 0; i < displays; i++)); do
    slots+="${slots:+,}{\"id\": \"$i\", \"slots\": 1}"
done
echo "{\"version\": {\"major\": 1, \"minor\": 0}, \"local\": [{\"display\": [$slots]}]}" >"$scratch/displays.json"
ctest --test-dir build-asan --output-on-failure -j "$jobs" --resource-spec-file "$scratch/displays.json"
print_skipped_cases build-asan

# Every libFuzzer driver briefly, from its seeds and the inputs of past findings (clang build in
# build-fuzz/; scripts/fuzz.sh holds the details).
begin_stage "Fuzz drivers, ${TARNWICK_CI_FUZZ_SECONDS:-12} s each (build-fuzz/)"
rm -rf build-fuzz
TARNWICK_FUZZ_JOBS="$jobs" scripts/fuzz.sh "${TARNWICK_CI_FUZZ_SECONDS:-12}"

# ---- Windows leg, part 2: the libraries waited for, then the leg ---------------------------------
if [[ $windows -eq 0 ]]; then
    end_stage
    echo "== All Linux tests passed (the Windows leg: scripts/test-all.sh --windows, or scripts/test-windows.sh)"
    exit 0
fi
begin_stage "Windows dependencies, waited for (scripts/build-windows-deps.sh)"
status=0
wait "$windows_deps_pid" || status=$?
windows_deps_pid=""
grep '^\[windows-deps\] built ' "$scratch/windows-deps.log" || true
if [[ $status -ne 0 ]]; then
    tail -n 60 "$scratch/windows-deps.log"
    echo "the Windows dependencies failed to build (status $status)"
    exit "$status"
fi
echo "built or found in $((SECONDS - windows_deps_started)) s since the start: $(tail -n1 "$scratch/windows-deps.out")"

# The Windows build and its tests under Wine, with a stage table of their own; the cross-platform
# file check uses the probe of the Linux build above.
begin_stage "Windows leg (scripts/test-windows.sh)"
HOME="$real_home" TARNWICK_WINDOWS_JOBS="$jobs" TARNWICK_LINUX_PROBE="$PWD/build/tests/tools/probe" \
    bash scripts/test-windows.sh
# ---- end of the Windows leg, part 2 -------------------------------------------------------------
end_stage

echo "== All tests passed"
