#!/usr/bin/env bash
# Fails, naming the files, when a tracked C++ source differs from what clang-format makes of it
# under .clang-format. With --fix, rewrites those files instead.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

format=clang-format-14
mapfile -t sources < <(git ls-files '*.cpp' '*.h')
if [[ "${1:-}" == "--fix" ]]; then
    "$format" -i --style=file "${sources[@]}"
    exit 0
fi
# One clang-format per file, on every core at once; each prints its name when its file differs.
mapfile -t differ < <(printf '%s\0' "${sources[@]}" | xargs -0 -P "$(nproc)" -n 1 sh -c \
    '"$0" --style=file --dry-run -Werror "$1" >/dev/null 2>&1 || printf "%s\n" "$1"' "$format" | sort)
if [[ "${#differ[@]}" -gt 0 ]]; then
    printf 'not laid out as .clang-format says (scripts/check-format.sh --fix rewrites them):\n'
    printf '  %s\n' "${differ[@]}"
    exit 1
fi
echo "all ${#sources[@]} sources laid out as .clang-format says"
