#!/usr/bin/env bash
# GUI smoke test, on the X server in DISPLAY (see xvfb.sh): starts the test build of the program
# with Mesa's software OpenGL, lets it draw a few frames through its screenshot hook and checks the
# window it reports and the picture it saved; then checks that the program a user runs has no
# test hooks: it carries none of their variables and, with them set, draws its window, writes no
# widget dump and no screenshot, and keeps running.
# Usage: smoke_test.sh <tarnwick_test> <tarnwick> <screenshot.png>
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

expect_arguments 3 "<tarnwick_test binary> <tarnwick binary> <screenshot.png>" "$@"
binary="$1"
user_binary="$2"
screenshot="$3"
hook_variables=(TARNWICK_WIDGET_DUMP TARNWICK_SMOKE_SCREENSHOT)

scratch="$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-smoke.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/data" "$scratch/config"
rm -f "$screenshot"

# SDL falls back to its invisible offscreen driver when X11 is unreachable, so the driver is forced
# and checked. LSan reports leaks inside libdbus and Mesa that are not ours.
output="$(
    HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config" \
    SDL_VIDEODRIVER=x11 LIBGL_ALWAYS_SOFTWARE=1 \
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
    TARNWICK_SMOKE_SCREENSHOT="$screenshot" \
    "$binary" 2>"$scratch/stderr"
)" || {
    status=$?
    echo "FAIL: tarnwick exited with status $status" >&2
    cat "$scratch/stderr" >&2
    exit 1
}

echo "program said: $output"
check_report "$output" '{"video_driver":"x11","title":"Tarnwick","width":640,"height":600,"min_width":480,"min_height":560}' \
    "$scratch/stderr"
check_picture "$screenshot" "$binary"

# Without any display the program refuses to start, also when SDL would fall back to a driver
# that draws nowhere.
for forced in "" offscreen dummy; do
    set +e
    env -u DISPLAY -u WAYLAND_DISPLAY ${forced:+SDL_VIDEODRIVER=$forced} \
        HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config" \
        ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
        "$binary" >/dev/null 2>"$scratch/nodisplay"
    status=$?
    set -e
    if [[ $status -ne 1 ]] || ! grep -q '^Error: ' "$scratch/nodisplay"; then
        echo "FAIL: without a display (driver '${forced:-default}') expected exit 1 with \"Error: ...\", got $status:" >&2
        cat "$scratch/nodisplay" >&2
        exit 1
    fi
done

check_hook_variables "$binary" "$user_binary" "${hook_variables[@]}"

# ... and with every hook variable set it runs as usual. Its frames are seen from outside: a window
# that was never drawn is one flat colour.
HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config" \
    SDL_VIDEODRIVER=x11 LIBGL_ALWAYS_SOFTWARE=1 \
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
    TARNWICK_WIDGET_DUMP="$scratch/widgets.json" TARNWICK_SMOKE_SCREENSHOT="$scratch/user.png" \
    "$user_binary" 2>"$scratch/user-stderr" &
user_pid=$!
window=""
drawn=0
for _ in $(seq 300); do
    window="${window:-$(xdotool search --name '^Tarnwick$' 2>/dev/null | head -n 1 || true)}"
    if [[ -n "$window" ]]; then
        xdotool mousemove --window "$window" $((RANDOM % 600 + 20)) $((RANDOM % 560 + 20)) || true
        drawn="$(timeout 10 import -window "$window" png:- 2>/dev/null | convert - -format %k info: 2>/dev/null || echo 0)"
        [[ "$drawn" -gt 1 ]] && break
    fi
    kill -0 "$user_pid" 2>/dev/null || break
    sleep 0.1
done
if ! kill -0 "$user_pid" 2>/dev/null; then
    echo "FAIL: $user_binary ended by itself with the test variables set" >&2
    cat "$scratch/user-stderr" >&2
    exit 1
fi
kill -TERM "$user_pid"
user_status=0
wait "$user_pid" || user_status=$?
if [[ "$drawn" -le 1 ]]; then
    echo "FAIL: $user_binary never drew its window" >&2
    exit 1
fi
if [[ "$user_status" -ne 0 ]]; then
    echo "FAIL: $user_binary exited with status $user_status after SIGTERM" >&2
    cat "$scratch/user-stderr" >&2
    exit 1
fi
check_nothing_written "$scratch" "$user_binary" widgets.json widgets.json.tmp user.png

echo "PASS: x11 window \"Tarnwick\" 640x600, screenshot $screenshot"
