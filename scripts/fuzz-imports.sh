#!/usr/bin/env bash
# Bounded fuzz runs of the CSV and Password Safe readers under AddressSanitizer and
# UndefinedBehaviorSanitizer (tests/fuzz). Kept out of scripts/test-all.sh: its run time grows with
# the iteration count, and it proves survival, not behaviour.
#
#   scripts/fuzz-imports.sh [ITERATIONS]
#
# ITERATIONS (default 20000, or $TARNWICK_FUZZ_ITERATIONS) mutated inputs per reader, from the fixed
# seed $TARNWICK_FUZZ_SEED (default 1). Exits non-zero when a reader crashes, leaving the input
# that did it in build-fuzz/fuzz-crashes/.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
iterations="${1:-${TARNWICK_FUZZ_ITERATIONS:-20000}}"
seed="${TARNWICK_FUZZ_SEED:-1}"
build=build-fuzz
crashes="$build/fuzz-crashes"
jobs="$(nproc)"

# The drivers write each input to a file; a tmpfs keeps that cheap. Nothing sees the real home.
tmp_root=/dev/shm
[[ -d "$tmp_root" && -w "$tmp_root" ]] || tmp_root="${TMPDIR:-/tmp}"
scratch="$(mktemp -d "$tmp_root/tarnwick-fuzz.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
export TMPDIR="$scratch"
export HOME="$scratch/home"
export XDG_DATA_HOME="$scratch/data"
export XDG_CONFIG_HOME="$scratch/config"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"

echo "== Sanitizer build of the fuzz drivers ($build/)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython3_EXECUTABLE=/usr/bin/python3 \
    -DTARNWICK_SANITIZE=ON -DTARNWICK_BUILD_FUZZ=ON -DTARNWICK_BUILD_UI=OFF -DTARNWICK_BUILD_BENCH=OFF
cmake --build "$build" -j "$jobs" --target csv_fuzz psafe3_fuzz
mkdir -p "$crashes"

# The real databases beside the repository, when present, with their passwords (see their README)
# so that mutations of them get past the password check.
psafe3_seeds=()
testdata=../shared/testdata/psafe3
if [[ -d "$testdata" ]]; then
    shopt -s nullglob
    psafe3_seeds=("$testdata"/*.psafe3)
    shopt -u nullglob
else
    echo "note: $testdata is absent; the Password Safe run uses only its generated seeds"
fi
export TARNWICK_FUZZ_PSAFE3_PASSWORDS=$'password\nthree3#;\ntom\n10101010\nPa$$word'

failed=()
run() {
    local name="$1"
    shift
    echo "== $name: $iterations inputs, seed $seed"
    local start=$SECONDS status=0
    "$build/tests/$name" "$iterations" "$seed" "$crashes/$name-crash.bin" "$@" || status=$?
    echo "-- $name took $((SECONDS - start)) s"
    if [[ "$status" -ne 0 ]]; then
        echo "$name failed with status $status; the input is $crashes/$name-crash.bin"
        failed+=("$name")
    fi
}

run csv_fuzz tests/fuzz/seeds/csv/*.csv
run psafe3_fuzz "${psafe3_seeds[@]}"

if [[ "${#failed[@]}" -gt 0 ]]; then
    echo "== Crashes in: ${failed[*]}"
    exit 1
fi
echo "== No crash"
