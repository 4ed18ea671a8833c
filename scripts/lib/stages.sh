# Sourced by the test scripts: named stages whose wall times are printed at the end (also after a
# failure, marking the stage that failed), and a throwaway home so that no test or tool ever sees
# the real one.
#   use_scratch_home PREFIX   makes $scratch and points HOME and the XDG directories into it
#   begin_stage NAME          ends the running stage and starts NAME
#   print_stage_times         for the EXIT trap; must run first in it, to see the exit status
#   print_skipped_cases DIR   the GoogleTest cases the last ctest run in DIR skipped
#   run_test_executables_whole DIR
#                             each GoogleTest executable of the build in DIR run in one process,
#                             whole in its own order and three times shuffled, all at once

stage_names=()
stage_times=()
stage=""
stage_started=0

begin_stage() {
    end_stage
    stage="$1"
    stage_started=$SECONDS
    echo "== $stage"
}

end_stage() {
    [[ -n "$stage" ]] || return 0
    stage_names+=("$stage")
    stage_times+=($((SECONDS - stage_started)))
    stage=""
}

print_stage_times() {
    local status=$?
    local failed="$stage"
    end_stage
    echo "== Stage times"
    local i
    for i in "${!stage_names[@]}"; do
        printf '%-60s %4d:%02d%s\n' "${stage_names[$i]}" $((stage_times[i] / 60)) $((stage_times[i] % 60)) \
            "$([[ $status -ne 0 && "${stage_names[$i]}" == "$failed" ]] && echo "  (failed)")"
    done
    printf '%-60s %4d:%02d\n' "total" $((SECONDS / 60)) $((SECONDS % 60))
}

# ctest runs a suite as one test (cmake/gtest_suites.cmake), so its summary no longer names a
# skipped case; GoogleTest's own output, which ctest keeps, does.
print_skipped_cases() {
    local log="$1/Testing/Temporary/LastTest.log"
    [[ -f "$log" ]] || return 0
    local skipped
    skipped="$(grep -E '^\[  SKIPPED \] [^ ]+$' "$log" | sort -u | sed 's/^\[  SKIPPED \] /    /' || true)"
    if [[ -n "$skipped" ]]; then
        echo "Skipped cases ($(wc -l <<<"$skipped")):"
        echo "$skipped"
    fi
}

run_test_executables_whole() {
    local build="$1" include name mode home status=0 i
    local dir="${scratch:?use_scratch_home first}/whole"
    local pids=() runs=()
    mkdir -p "$dir"
    for include in "$build"/tests/*_include.cmake; do
        name="$(basename "$include" _include.cmake)"
        [[ -x "$build/tests/$name" ]] || continue
        for mode in whole shuffled; do
            home="$dir/$name.$mode"
            mkdir -p "$home/home" "$home/data" "$home/config"
            local args=()
            [[ $mode == shuffled ]] && args=(--gtest_shuffle --gtest_repeat=3)
            HOME="$home/home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
                "$build/tests/$name" "${args[@]}" >"$home.log" 2>&1 &
            pids+=($!)
            runs+=("$name $mode")
        done
    done
    for i in "${!pids[@]}"; do
        home="$dir/${runs[$i]/ /.}"
        if wait "${pids[$i]}"; then
            printf 'passed  %-40s %s\n' "${runs[$i]}" "$(grep -E '^\[  PASSED  \]' "$home.log" | tail -n1)"
        else
            status=1
            printf 'FAILED  %s (its log: %s.log)\n' "${runs[$i]}" "$home"
            # The seed reruns the same order: --gtest_shuffle --gtest_random_seed=N.
            grep -E '^Note: Randomizing|^\[  FAILED  \] [^ ]+$' "$home.log" | sort | uniq -c | head -n 40 || true
            grep -A 8 ': Failure$' "$home.log" | head -n 80 || true
            tail -n 5 "$home.log"
        fi
    done
    return "$status"
}

use_scratch_home() {
    scratch="$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")"
    export HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config"
    mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
}
