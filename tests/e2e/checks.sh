# Sourced by the shell tests of the programs (e2e/smoke_test.sh, windows/smoke_test.sh,
# windows/imports_test.sh): the argument check and the checks of what a program reports, draws and
# leaves behind that the Linux and the Windows runs share. Each check prints why and exits 1 when it
# fails.
#   expect_arguments COUNT USAGE "$@"          exits 2 with the usage unless there are COUNT arguments
#   check_report OUTPUT EXPECTED STDERR_FILE   the last JSON line of OUTPUT is EXPECTED
#   check_picture PNG WHAT                     a drawn frame of the 640x600 window in the dark theme
#   check_hook_variables TEST_BINARY USER_BINARY VARIABLE...
#                                              the test build names each variable, the user's none
#   check_nothing_written DIR WHAT NAME...     none of the NAMEs exists in DIR

expect_arguments() {
    local count="$1" usage="$2"
    shift 2
    if [[ $# -ne $count ]]; then
        echo "usage: $0 $usage" >&2
        exit 2
    fi
}

check_report() {
    local output="$1" expected="$2" stderr_file="$3" report
    # Windows programs end their lines with a carriage return.
    report="$(printf '%s\n' "$output" | tr -d '\r' | grep '^{' | tail -n 1 || true)"
    if [[ "$report" != "$expected" ]]; then
        echo "FAIL: expected the report $expected" >&2
        cat "$stderr_file" >&2
        exit 1
    fi
}

# A frame that ImGui never drew is one flat colour; the dark theme keeps the mean brightness low.
check_picture() {
    local png="$1" what="$2" size colours dark
    if [[ ! -s "$png" ]]; then
        echo "FAIL: no screenshot of $what at $png" >&2
        exit 1
    fi
    size="$(identify -format '%wx%h' "$png")"
    colours="$(convert "$png" -format %k info:)"
    dark="$(convert "$png" -colorspace Gray -format '%[fx:mean<0.25]' info:)"
    if [[ "$size" != "640x600" || "$colours" -le 1 || "$dark" != "1" ]]; then
        echo "FAIL: the screenshot of $what is $size with $colours colours (dark: $dark), expected a dark 640x600 frame" >&2
        exit 1
    fi
    echo "$what: $size with $colours colours"
}

# The program a user runs carries no test hook: not even the names of their variables, which the
# test build names all (else the check would prove nothing).
check_hook_variables() {
    local binary="$1" user_binary="$2" variable
    shift 2
    for variable in "$@"; do
        if ! grep -qa "$variable" "$binary"; then
            echo "FAIL: $binary does not name $variable, so the check below proves nothing" >&2
            exit 1
        fi
        if grep -qa "$variable" "$user_binary"; then
            echo "FAIL: $user_binary names the test variable $variable" >&2
            exit 1
        fi
    done
}

check_nothing_written() {
    local dir="$1" what="$2" name
    shift 2
    for name in "$@"; do
        if [[ -e "$dir/$name" ]]; then
            echo "FAIL: $what wrote $name for a test variable" >&2
            exit 1
        fi
    done
}
