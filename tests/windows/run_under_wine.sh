#!/bin/sh
# The cross-build's runner of test programs: Wine, with its status said when the program fails.
# A program that Wine could not start, or that died before its buffered output was written, prints
# nothing of its own, and the failure would otherwise read as empty.
wine "$@"
status=$?
if [ "$status" -ne 0 ]; then
    echo "under Wine, $1 ended with status $status" >&2
fi
exit "$status"
