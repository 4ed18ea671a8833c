#!/usr/bin/env bash
# The Windows programs under Wine, on the X server in DISPLAY with the Wine prefix and server the
# caller set up (scripts/test-windows.sh): the test build draws a few frames through its
# screenshot hook and reports its window; the program a user runs names no hook variable, opens
# its window and draws it, and a screenshot of that window is kept.
# Usage: smoke_test.sh <tarnwick_test.exe> <tarnwick.exe> <screenshot prefix>
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../e2e/checks.sh"

expect_arguments 3 "<tarnwick_test.exe> <tarnwick.exe> <screenshot prefix>" "$@"
binary="$1"
user_binary="$2"
shots="$3"
hook_variables=(TARNWICK_WIDGET_DUMP TARNWICK_SMOKE_SCREENSHOT)

scratch="$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-windows-smoke.XXXXXX")"
user_pid=""
cleanup() {
    if [[ -n $user_pid ]]; then kill "$user_pid" 2>/dev/null || true; fi
    rm -rf "$scratch"
}
trap cleanup EXIT
# Each program in a folder of its own: without package identity it keeps its data beside itself.
mkdir -p "$scratch/test" "$scratch/user"
cp "$binary" "$scratch/test/tarnwick_test.exe"
cp "$user_binary" "$scratch/user/tarnwick.exe"
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

hook_shot="${shots}hooks.png"
rm -f "$hook_shot" "${shots}user.png"
output="$(TARNWICK_SMOKE_SCREENSHOT="$(windows_path "$hook_shot")" timeout 120 \
    wine "$scratch/test/tarnwick_test.exe" 2>"$scratch/stderr")" || {
    status=$?
    echo "FAIL: tarnwick_test.exe exited with status $status" >&2
    cat "$scratch/stderr" >&2
    exit 1
}
echo "program said: $output"
check_report "$output" \
    '{"video_driver":"windows","title":"Tarnwick","width":640,"height":600,"min_width":480,"min_height":560}' \
    "$scratch/stderr"
check_picture "$hook_shot" "tarnwick_test.exe"
check_hook_variables "$binary" "$user_binary" "${hook_variables[@]}"

# The program a user runs, with every hook variable set: it draws its window as usual and writes
# nothing for them. Its picture is taken from outside.
TARNWICK_WIDGET_DUMP="$(windows_path "$scratch/widgets.json")" \
    TARNWICK_SMOKE_SCREENSHOT="$(windows_path "$scratch/user-hook.png")" \
    wine "$scratch/user/tarnwick.exe" >"$scratch/user-stdout" 2>"$scratch/user-stderr" &
user_pid=$!
window=""
drawn=0
for _ in $(seq 600); do
    window="${window:-$(xdotool search --name '^Tarnwick$' 2>/dev/null | head -n 1 || true)}"
    if [[ -n "$window" ]]; then
        drawn="$(timeout 10 import -window "$window" png:- 2>/dev/null | convert - -format %k info: 2>/dev/null || echo 0)"
        [[ "$drawn" -gt 1 ]] && break
    fi
    kill -0 "$user_pid" 2>/dev/null || break
    sleep 0.1
done
if ! kill -0 "$user_pid" 2>/dev/null; then
    echo "FAIL: tarnwick.exe ended by itself" >&2
    cat "$scratch/user-stderr" >&2
    exit 1
fi
if [[ "$drawn" -le 1 ]]; then
    echo "FAIL: tarnwick.exe never drew its window" >&2
    exit 1
fi
# The picture is kept once two captures in a row are alike: the layout has settled (the program a
# user runs has no widget dump to say so).
previous=""
for _ in $(seq 100); do
    import -window "$window" "$scratch/user-shot.png"
    current="$(identify -format '%#' "$scratch/user-shot.png")"
    [[ "$current" == "$previous" ]] && break
    previous="$current"
done
cp "$scratch/user-shot.png" "${shots}user.png"
check_picture "${shots}user.png" "tarnwick.exe"
kill "$user_pid"
wait "$user_pid" 2>/dev/null || true
user_pid=""
check_nothing_written "$scratch" "tarnwick.exe" widgets.json widgets.json.tmp user-hook.png
echo "PASS: tarnwick_test.exe and tarnwick.exe under Wine, screenshots ${shots}hooks.png and ${shots}user.png"
