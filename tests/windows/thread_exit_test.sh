#!/usr/bin/env bash
# No thread_local with a destructor in the Windows programs. MinGW's emulated thread-local storage
# frees a thread's variables before it runs their destructors, so each such variable is a read and
# write of freed memory as its thread ends (core/src/per_thread.h). The compiler registers those
# destructors through __cxa_thread_atexit, which the linker then brings in: a program without the
# symbol has none.
# Usage: thread_exit_test.sh <nm> <program or its debug file>...
set -euo pipefail

if [[ $# -lt 2 ]]; then
    echo "usage: $0 <nm> <program or its debug file>..." >&2
    exit 2
fi
nm="$1"
shift
status=0
for program in "$@"; do
    symbols="$("$nm" "$program")"
    if [[ -z $symbols ]]; then
        echo "FAIL: $program has no symbol table to check" >&2
        status=1
    elif grep -q ' __cxa_thread_atexit$' <<<"$symbols"; then
        echo "FAIL: $program links __cxa_thread_atexit: a thread_local in it has a destructor; keep that" \
            "state with per_thread::object (core/src/per_thread.h) instead" >&2
        status=1
    fi
done
exit "$status"
