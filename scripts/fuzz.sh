#!/usr/bin/env bash
# Builds the libFuzzer drivers (tests/fuzz) with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer into build-fuzz/ and runs each for SECONDS.
#
#   scripts/fuzz.sh [SECONDS] [DRIVER...]
#
# SECONDS defaults to 60 (or $TARNWICK_FUZZ_SECONDS); DRIVER names pick some of the drivers
# listed in build-fuzz/fuzzers.txt (default: all). Each driver starts from the seeds that
# fuzz_seeds writes, the committed seeds and the regression inputs of past findings, and keeps
# what it learns in build-fuzz/corpus/<driver>/. A finding leaves its input in
# build-fuzz/fuzz-crashes/ and makes the script exit non-zero; copy it into
# tests/fuzz/regressions/<driver>/ once it is fixed. Prints the executions of each driver.
#
# The drivers that read JSON get the dictionary tests/fuzz/dicts/json.dict (its syntax and the
# numbers at the edges the reader checks). How long is long enough: the exponent overflow of the
# JSON number check (tests/fuzz/regressions/json_fuzz/) was found by json_fuzz from fresh seeds
# without the dictionary in one of three runs of 180 s (after 133 s), and with a seed of such
# numbers in one of five runs of 60 s; with the dictionary all of fifteen runs found it within 3 s.
# scripts/test-all.sh gives each driver 12 s (TARNWICK_CI_FUZZ_SECONDS), four times that. A run of
# 600 s per driver (about two hours for all of them), `scripts/fuzz.sh 600`, is due before each
# release and after any change to a reader of outside bytes. The corpus in build-fuzz/corpus/
# carries over between local runs (CI starts from an empty one).
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
seconds="${1:-${TARNWICK_FUZZ_SECONDS:-60}}"
shift $(($# > 0 ? 1 : 0))
build=build-fuzz
crashes="$build/fuzz-crashes"

# Readers that go through files get a tmpfs scratch folder; nothing sees the real home.
tmp_root=/dev/shm
[[ -d "$tmp_root" && -w "$tmp_root" ]] || tmp_root="${TMPDIR:-/tmp}"
scratch="$(mktemp -d "$tmp_root/tarnwick-fuzz.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
export TMPDIR="$scratch"
export HOME="$scratch/home"
export XDG_DATA_HOME="$scratch/data"
export XDG_CONFIG_HOME="$scratch/config"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"

echo "== clang sanitizer build of the fuzz drivers ($build/)"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
    -DPython3_EXECUTABLE=/usr/bin/python3 -DTARNWICK_WERROR=ON -DTARNWICK_SANITIZE=ON -DTARNWICK_BUILD_FUZZ=ON \
    -DTARNWICK_BUILD_UI=OFF -DTARNWICK_BUILD_BENCH=OFF -DTARNWICK_UNITY_BUILD=ON "${launcher[@]}" >/dev/null
cmake --build "$build" -j "${TARNWICK_FUZZ_JOBS:-4}" --target tarnwick_fuzzers

rm -rf "$build/seeds"
"$build/tests/fuzz/fuzz_seeds" "$build/seeds"
mkdir -p "$crashes"

# The real databases beside the repository (or in $TARNWICK_PSAFE3_TESTDATA), when present, with
# their passwords (see their README) so that mutations of them get past the password check.
psafe3_testdata="${TARNWICK_PSAFE3_TESTDATA:-../shared/testdata/psafe3}"
export TARNWICK_FUZZ_PSAFE3_PASSWORDS=$'password\nthree3#;\ntom\n10101010\nPa$$word'

if [[ $# -gt 0 ]]; then
    drivers=("$@")
else
    mapfile -t drivers <"$build/fuzzers.txt"
fi

# The drivers whose input is JSON, or holds JSON behind a MAC or an HTTP answer.
json_drivers=" json_fuzz envelope_fuzz vault_payload_fuzz local_state_fuzz base_snapshot_fuzz config_fuzz \
token_cache_fuzz drive_answer_fuzz "

failed=()
summary=()
for name in "${drivers[@]}"; do
    dict=()
    [[ "$json_drivers" == *" $name "* ]] && dict=(-dict=tests/fuzz/dicts/json.dict)
    corpus="$build/corpus/$name"
    mkdir -p "$corpus"
    dirs=("$corpus")
    for d in "$build/seeds/$name" "tests/fuzz/seeds/$name" "tests/fuzz/regressions/$name"; do
        [[ -d "$d" ]] && dirs+=("$d")
    done
    [[ "$name" == psafe3_fuzz && -d "$psafe3_testdata" ]] && dirs+=("$psafe3_testdata")
    echo "== $name: $seconds s from ${dirs[*]}"
    log="$build/$name.log"
    status=0
    # -timeout: one input that takes seconds is a hang worth reporting; -rss_limit_mb stays above
    # the largest key derivation a file may ask for (256 MiB).
    "$build/tests/fuzz/$name" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 -print_final_stats=1 \
        "${dict[@]}" -artifact_prefix="$crashes/$name-" "${dirs[@]}" >"$log" 2>&1 || status=$?
    execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
    summary+=("$name: ${execs:-?} executions in $seconds s")
    echo "-- ${summary[-1]}"
    if [[ "$status" -ne 0 ]]; then
        tail -n 40 "$log"
        echo "$name failed with status $status; see $log and $crashes/"
        failed+=("$name")
    fi
done

echo "== Executions"
printf '   %s\n' "${summary[@]}"
if [[ "${#failed[@]}" -gt 0 ]]; then
    echo "== Findings in: ${failed[*]}"
    exit 1
fi
echo "== No finding"
