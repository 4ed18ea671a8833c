#!/usr/bin/env bash
# The unit, end-to-end and probe stages of scripts/test-all.sh run again and again on a machine
# that is not quiet: with every processor kept busy by `stress-ng --cpu $(nproc)` ("loaded"), and
# pinned to two processors with `taskset -c 0,1` ("two-cpus", as a small CI machine). A test that
# fails only so is a race in the test or in the program. Prints each run's result per stage and
# the failed tests, keeps each run's ctest output, and exits non-zero if any run failed.
#
# Usage: scripts/stress-tests.sh [--loaded N] [--two-cpus N] [--build DIR]
#   --loaded N     runs under load (default 1)
#   --two-cpus N   runs on two processors (default 1)
#   --build DIR    the build to test (default build-stress/, configured and built as test-all.sh's
#                  full build; an existing build/ of test-all.sh serves as well)
# Needs the packages of scripts/install-deps.sh (stress-ng, util-linux's taskset among them).
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
loaded=1
two_cpus=1
build=build-stress
usage() {
    echo "usage: $0 [--loaded N] [--two-cpus N] [--build DIR]" >&2
    exit 2
}
while [[ $# -gt 0 ]]; do
    case "$1" in
        --loaded) loaded="${2:-}" ;;
        --two-cpus) two_cpus="${2:-}" ;;
        --build) build="${2:-}" ;;
        *) usage ;;
    esac
    [[ $# -ge 2 ]] || usage
    shift 2
done
[[ $loaded =~ ^[0-9]+$ && $two_cpus =~ ^[0-9]+$ && -n $build ]] || usage
for tool in stress-ng taskset; do
    command -v "$tool" >/dev/null || {
        echo "$tool is missing: bash scripts/install-deps.sh" >&2
        exit 1
    }
done
if [[ $two_cpus -gt 0 ]] && ! taskset -c 0,1 true 2>/dev/null; then
    echo "this machine has no processors 0 and 1 to pin to" >&2
    exit 1
fi

source scripts/lib/stages.sh
use_scratch_home tarnwick-stress
stress_pid=""
cleanup() {
    if [[ -n $stress_pid ]]; then kill -- "-$stress_pid" 2>/dev/null || true; fi
    rm -rf "$scratch"
}
trap cleanup EXIT

echo "== Build ($build/)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_WERROR=ON \
    -DPython3_EXECUTABLE=/usr/bin/python3 -DTARNWICK_UNITY_BUILD=ON -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    >/dev/null
cmake --build "$build" -j "$(nproc)"
logs="$build/stress-logs"
mkdir -p "$logs"

# One stage's ctest run; its last line says how it went.
stage() {
    local name="$1" log="$2"
    shift 2
    local started=$SECONDS status=0
    ctest --test-dir "$build" --output-on-failure "$@" >"$log" 2>&1 || status=$?
    local summary
    summary="$(grep -E '^[0-9]+% tests passed' "$log" | tail -n1 || true)"
    printf '   %-10s %-55s %4d s%s\n' "$name" "${summary:-no summary (status $status)}" $((SECONDS - started)) \
        "$([[ $status -ne 0 ]] && echo "  FAILED, see $log")"
    if [[ $status -ne 0 ]]; then
        sed -n '/^The following tests FAILED:/,$p' "$log" | sed 's/^/      /'
    fi
    return "$status"
}

# The three stages as test-all.sh runs them, with as many jobs as there are processors to run on
# (nproc counts only the ones the run is pinned to).
stages() {
    local prefix="$1" jobs status=0
    jobs="$(nproc)"
    stage unit "$prefix-unit.log" -j "$jobs" -LE '^(e2e|probe)$' || status=1
    stage e2e "$prefix-e2e.log" -j "$((jobs * 3 / 2))" -L '^e2e$' || status=1
    stage probe "$prefix-probe.log" -j "$jobs" -L '^probe$' || status=1
    return "$status"
}

results=()
failed=0
run() {
    local mode="$1" n="$2" status=0 started=$SECONDS
    echo "== Run $n, $mode (load average $(cut -d' ' -f1-3 /proc/loadavg))"
    case "$mode" in
        loaded)
            # In a process group of its own, ended with the run.
            setsid stress-ng --cpu "$(nproc)" --timeout 0 --quiet &
            stress_pid=$!
            stages "$logs/$mode-$n" || status=1
            kill -- "-$stress_pid" 2>/dev/null || true
            wait "$stress_pid" 2>/dev/null || true
            stress_pid=""
            ;;
        two-cpus)
            # Exported for the pinned shell: every process it starts stays on processors 0 and 1.
            export -f stages stage
            export build
            taskset -c 0,1 bash -c "stages '$logs/$mode-$n'" || status=1
            ;;
    esac
    results+=("$(printf '%-10s run %-3d %-6s %5d s' "$mode" "$n" "$([[ $status -eq 0 ]] && echo green || echo FAILED)" \
        $((SECONDS - started)))")
    [[ $status -eq 0 ]] || failed=1
}

for ((n = 1; n <= loaded; n++)); do run loaded "$n"; done
for ((n = 1; n <= two_cpus; n++)); do run two-cpus "$n"; done

echo "== Results"
printf '%s\n' "${results[@]}"
[[ $failed -eq 0 ]] || {
    echo "== Some runs failed; their ctest output is in $logs/"
    exit 1
}
echo "== Every run green"
