#!/usr/bin/env bash
# GUI smoke test: starts the real program under Xvfb with Mesa's software OpenGL, lets it draw a
# few frames through its screenshot hook and checks the window it reports and the picture it saved.
# Usage: smoke_test.sh <path to tarnwick> <screenshot.png>
set -euo pipefail

if [[ $# -ne 2 ]]; then
    echo "usage: $0 <tarnwick binary> <screenshot.png>" >&2
    exit 2
fi
binary="$1"
screenshot="$2"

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
    xvfb-run -a -s "-screen 0 1280x800x24" "$binary" 2>"$scratch/stderr"
)" || {
    status=$?
    echo "FAIL: tarnwick exited with status $status" >&2
    cat "$scratch/stderr" >&2
    exit 1
}

echo "program said: $output"
expected='{"video_driver":"x11","title":"Tarnwick","width":640,"height":600,"min_width":480,"min_height":560}'
report="$(printf '%s\n' "$output" | grep '^{' | tail -n 1)"
if [[ "$report" != "$expected" ]]; then
    echo "FAIL: expected the report $expected" >&2
    cat "$scratch/stderr" >&2
    exit 1
fi

if [[ ! -s "$screenshot" ]]; then
    echo "FAIL: no screenshot at $screenshot" >&2
    exit 1
fi
size="$(identify -format '%wx%h' "$screenshot")"
if [[ "$size" != "640x600" ]]; then
    echo "FAIL: screenshot is $size, expected 640x600" >&2
    exit 1
fi
# A frame that ImGui never drew is a single flat colour.
colours="$(convert "$screenshot" -format %k info:)"
if [[ "$colours" -le 1 ]]; then
    echo "FAIL: screenshot is blank ($colours colour)" >&2
    exit 1
fi
# The dark theme: the picture's mean brightness stays low.
dark="$(convert "$screenshot" -colorspace Gray -format '%[fx:mean<0.25]' info:)"
if [[ "$dark" != "1" ]]; then
    echo "FAIL: screenshot is not a dark frame" >&2
    exit 1
fi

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

echo "PASS: x11 window \"Tarnwick\" 640x600, screenshot $size with $colours colours"
