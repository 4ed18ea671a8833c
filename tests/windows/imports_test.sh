#!/usr/bin/env bash
# The Windows program's import table: every DLL it names ships with Windows (the runtimes are
# linked in, so the one .exe runs alone), and it imports none of the functions that older Windows
# lacks or that Wine only stubs (they are looked up at run time instead; an import would stop the
# program from loading, or abort it).
# Usage: imports_test.sh <objdump> <program.exe>
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../e2e/checks.sh"

expect_arguments 2 "<objdump> <program.exe>" "$@"
objdump="$1"
exe="$2"

# Windows' own libraries, as the import table spells them (compared without case).
system_dlls=(
    advapi32.dll bcrypt.dll cfgmgr32.dll comdlg32.dll crypt32.dll gdi32.dll hid.dll imm32.dll
    iphlpapi.dll kernel32.dll msvcrt.dll normaliz.dll ole32.dll oleaut32.dll opengl32.dll
    secur32.dll setupapi.dll shell32.dll shlwapi.dll user32.dll uxtheme.dll version.dll
    winmm.dll wldap32.dll ws2_32.dll mswsock.dll dwmapi.dll
)
looked_up_only=(WerRegisterExcludedMemoryBlock WerUnregisterExcludedMemoryBlock GetCurrentPackageFullName)

table="$("$objdump" -p "$exe")"
mapfile -t dlls < <(printf '%s\n' "$table" | sed -n 's/^[[:space:]]*DLL Name: //p')
if [[ ${#dlls[@]} -eq 0 ]]; then
    echo "FAIL: no import table found in $exe" >&2
    exit 1
fi
status=0
for dll in "${dlls[@]}"; do
    lower="${dll,,}"
    found=0
    for known in "${system_dlls[@]}"; do
        [[ "$lower" == "$known" ]] && found=1 && break
    done
    if [[ $found -eq 0 ]]; then
        echo "FAIL: $exe imports $dll, which is not part of Windows" >&2
        status=1
    fi
done
for name in "${looked_up_only[@]}"; do
    if printf '%s\n' "$table" | grep -qw "$name"; then
        echo "FAIL: $exe imports $name" >&2
        status=1
    fi
done
if [[ $status -eq 0 ]]; then
    echo "PASS: $exe imports only from ${dlls[*]}"
fi
exit $status
