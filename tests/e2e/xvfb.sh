#!/usr/bin/env bash
# Runs a command on a private X server: xvfb.sh <WxHxD> <command> [args...].
# xvfb-run -a picks a display by looking for a free lock file and only then starts Xvfb, so two
# runs started at once can pick the same number and one of them fails; the end-to-end tests run
# in parallel. With -displayfd the server takes a free number itself and reports it once it
# accepts connections.
set -euo pipefail

if [[ $# -lt 2 ]]; then
    echo "usage: $0 <WxHxD> <command> [args...]" >&2
    exit 2
fi
screen="$1"
shift

scratch="$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-xvfb.XXXXXX")"
: >"$scratch/display"
Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp 3>"$scratch/display" 2>"$scratch/xvfb.log" &
server=$!
cleanup() {
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
    rm -rf "$scratch"
}
trap cleanup EXIT

# The number arrives as one line; read succeeds only once the line is complete.
number=""
for _ in $(seq 300); do
    IFS= read -r number <"$scratch/display" && break
    number=""
    if ! kill -0 "$server" 2>/dev/null; then
        echo "Xvfb failed to start:" >&2
        cat "$scratch/xvfb.log" >&2
        exit 1
    fi
    sleep 0.1
done
if [[ -z "$number" ]]; then
    echo "Xvfb reported no display within 30 s" >&2
    exit 1
fi

status=0
DISPLAY=":$number" "$@" || status=$?
exit "$status"
