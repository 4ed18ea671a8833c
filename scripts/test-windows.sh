#!/usr/bin/env bash
# The Windows leg: the cross-built dependencies (cached under $HOME/.cache, see
# build-windows-deps.sh), the Windows build with warnings as errors (core, UI, tarnwick.exe and
# tarnwick_test.exe), the unit tests run under Wine through ctest, every test with a time-out, the
# files the two builds share crossed both ways between the Linux probe and the Windows one, and the
# programs' end-to-end runs under Wine on the leg's X server, with their screenshots kept in
# build-windows/. At the end, also after a failure, it prints the wall time of each stage. Needs
# the packages of `scripts/install-deps.sh --windows`.
# TARNWICK_LINUX_PROBE, TARNWICK_LINUX_FAKE_GOOGLE: a Linux build's probe and fake Google server to
# use instead of building them in build-windows-linux/. TARNWICK_WINDOWS_KEEP_BUILD=1: build into
# the existing build-windows/ instead of starting it afresh (for running the leg again and again).
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
jobs="${TARNWICK_WINDOWS_JOBS:-4}"

# The dependency cache lives in the real home so that it survives between runs; everything the
# tests and Wine write goes to a throwaway folder.
source scripts/lib/stages.sh
deps_home="$HOME"
wineserver_started=0
keeper_pid=""
xvfb_pid=""
cleanup() {
    print_stage_times
    if [[ -n $keeper_pid ]]; then
        # Its input closed, the keeper ends, and Wine ends the desktop a second later.
        exec 4>&- || true
        timeout 60 tail --pid="$keeper_pid" -f /dev/null || kill "$keeper_pid" 2>/dev/null || true
    fi
    if [[ $wineserver_started -eq 1 ]]; then
        # Killed and waited for: a server still up when its prefix is deleted could be found by a
        # later prefix that happens to get the same inode.
        wineserver -k >/dev/null 2>&1 || true
        timeout 60 wineserver -w >/dev/null 2>&1 || true
    fi
    if [[ -n $xvfb_pid ]]; then kill "$xvfb_pid" 2>/dev/null || true; fi
    rm -rf "$scratch"
}
use_scratch_home tarnwick-windows
trap cleanup EXIT

begin_stage "Windows dependencies (cached)"
deps="$(HOME="$deps_home" nice -n 10 bash scripts/build-windows-deps.sh | tail -n1)"
echo "$deps"

begin_stage "Wine prefix"
# Before the build: the test lists are read by running each test .exe under Wine. A throwaway
# prefix, and one wineserver for the whole leg: each .exe then starts in a fraction of a second
# instead of seconds. A crash would start winedbg and wait: it is switched off, and every test has
# a time-out besides.
export WINEPREFIX="$scratch/wine" WINEDEBUG=-all WINEDLLOVERRIDES="winedbg.exe=d;winemenubuilder.exe=d;mscoree=d;mshtml=d"
# Without a display Wine has no window station: no window can be made, and its clipboard does not
# keep openers apart. One private X server for the leg, started before the wineserver binds to it.
: >"$scratch/display"
# Large enough for the window at 200 % (1280 x 1200 pixels; e2e/windows_dpi_test.py).
Xvfb -displayfd 3 -screen 0 1920x1200x24 -nolisten tcp 3>"$scratch/display" 2>"$scratch/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 300); do
    IFS= read -r display_number <"$scratch/display" && break
    sleep 0.1
done
export DISPLAY=":${display_number:?Xvfb did not start}"
# The server first, on the still empty prefix: started after wineboot it would find wineboot's own
# server still up and exit with status 2 ("already running"), leaving no persistent one. The
# prefix is the leg's own, so no other server on the machine can answer for it.
mkdir -p "$WINEPREFIX"
wineserver -p
wineserver_started=1
# Wine's background programs inherit the output of whatever starts them and keep it open: a log
# of their own, shown when the set-up fails.
if ! timeout 300 wineboot --init >"$scratch/wineboot.log" 2>&1; then
    cat "$scratch/wineboot.log"
    echo "wineboot --init of $WINEPREFIX failed or did not end in 300 s"
    exit 1
fi
timeout 120 wine cmd.exe /c echo ready >"$scratch/ready" 2>>"$scratch/wineboot.log" </dev/null || true
if [[ "$(tr -d '\r' <"$scratch/ready")" != ready ]]; then
    cat "$scratch/wineboot.log"
    echo "the Wine prefix $WINEPREFIX runs no program"
    exit 1
fi
# The desktop, once for the leg and outside every test's output (tests/windows/desktop_keeper.c
# says why): the keeper asks for it and stays until the script closes its input at the end.
x86_64-w64-mingw32-gcc-posix -O2 -Wall -Werror -o "$scratch/desktop_keeper.exe" tests/windows/desktop_keeper.c
mkfifo "$scratch/keeper.in"
wine "$scratch/desktop_keeper.exe" <"$scratch/keeper.in" >"$scratch/desktop.log" 2>&1 &
keeper_pid=$!
exec 4>"$scratch/keeper.in"
# This prefix's desktop: other Wine prefixes on the machine have their own.
our_desktop() {
    local pid
    for pid in $(pgrep -f 'explorer\.exe /desktop' || true); do
        if tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX"; then return 0; fi
    done
    return 1
}
desktop_up=0
for _ in $(seq 600); do
    if our_desktop; then desktop_up=1; break; fi
    if ! kill -0 "$keeper_pid" 2>/dev/null; then break; fi
    sleep 0.1
done
if [[ $desktop_up -ne 1 ]]; then
    cat "$scratch/desktop.log"
    echo "Wine's desktop did not start for $WINEPREFIX"
    exit 1
fi

# ---- Core: the Linux half of the cross-platform file check ---------------------------------
# The Linux probe writes and reads the files the Windows probe reads and writes. It is built with
# the program, whose File menu holds the backup export's writer.
begin_stage "Linux probe for the cross-platform files (build-windows-linux/)"
linux_probe="${TARNWICK_LINUX_PROBE:-}"
linux_fake_google="${TARNWICK_LINUX_FAKE_GOOGLE:-}"
if [[ -z $linux_probe || -z $linux_fake_google ]]; then
    cmake -S . -B build-windows-linux -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_BUILD_BENCH=OFF \
        -DPython3_EXECUTABLE=/usr/bin/python3 -DTARNWICK_UNITY_BUILD=ON -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
    nice cmake --build build-windows-linux -j "$jobs" --target probe fake_google
    linux_probe="${linux_probe:-$PWD/build-windows-linux/tests/tools/probe}"
    linux_fake_google="${linux_fake_google:-$PWD/build-windows-linux/tests/tools/fake_google}"
fi
echo "$linux_probe"
echo "$linux_fake_google"

# ---- Core: build and unit tests ----------------------------------------------------------------
begin_stage "Windows build (build-windows/)"
[[ ${TARNWICK_WINDOWS_KEEP_BUILD:-0} == 1 ]] || rm -rf build-windows
cmake -S . -B build-windows -G Ninja --toolchain cmake/mingw-w64-x86_64.cmake -DTARNWICK_WINDOWS_DEPS="$deps" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_WERROR=ON -DTARNWICK_BUILD_UI=ON -DTARNWICK_BUILD_BENCH=OFF \
    -DPython3_EXECUTABLE=/usr/bin/python3 -DTARNWICK_UNITY_BUILD=ON -DTARNWICK_LINUX_PROBE="$linux_probe" \
    -DTARNWICK_LINUX_FAKE_GOOGLE="$linux_fake_google"
cmake --build build-windows -j "$jobs"

begin_stage "Windows unit tests under Wine (build-windows/)"
# The bound only has to catch a hang (a crash that would start winedbg, a wait that never ends):
# the real-cost key derivations of some cases take half a minute under Wine on a loaded machine.
ctest --test-dir build-windows --output-on-failure -j "$jobs" --timeout 300 -LE '^(e2e|probe)$'
print_skipped_cases build-windows

# ---- Core: a vault, a backup export and config.json cross between the builds -----------------
begin_stage "Cross-platform files, Linux and Windows under Wine (build-windows/)"
ctest --test-dir build-windows --output-on-failure --timeout 300 -L '^probe$'

# The programs under Wine, one at a time on the leg's X server, Wine server and desktop: the smoke
# run of both (screenshots windows_smoke_*.png), a new user's first run (windows_first_run_*.png),
# the message without OpenGL 3.0 (windows_gl_message_*.png), the screens at 150 % and 200 %
# (windows_dpi_*.png) and the Google Drive first run against the fake server (windows_drive_*.png).
begin_stage "Windows end-to-end runs under Wine (build-windows/)"
ctest --test-dir build-windows --output-on-failure --timeout 600 -L '^e2e$'
