#!/usr/bin/env bash
# Installs every Debian 12 package needed to build Tarnwick, run it and run its tests.
# Safe to run again: apt-get skips what is already installed.
# With --windows: also the cross toolchain, Wine and the tools of scripts/build-windows-deps.sh.
set -euo pipefail

export DEBIAN_FRONTEND=noninteractive

packages=(
    # Build
    build-essential cmake ninja-build pkg-config git ca-certificates
    lld  # the linker of the Linux builds (the top CMakeLists falls back to ld.bfd without it)
    # Core
    libsodium-dev libargon2-dev libgcrypt20-dev libutf8proc-dev nlohmann-json3-dev libzxcvbn-dev
    libcurl4-openssl-dev libasio-dev libpsl-dev publicsuffix libmd4c-dev libmd4c-html0-dev
    libexpected-dev
    # UI
    libimgui-dev libsdl2-dev libfreetype-dev libstb-dev libgl-dev
    libsystemd-dev dbus-daemon  # sd-bus for the file-chooser portal; a private bus for its test
    # The fonts embedded at build time: DejaVu Sans (regular, bold, mono) and Symbola's symbols
    fonts-dejavu-core fonts-symbola
    # The CJK collection the first-frame benchmark loads as a system fallback font
    fonts-noto-cjk
    # Tests
    libgtest-dev libcpp-httplib-dev
    # Independent reference tools used by the tests (Go in GOPATH mode from /usr/share/gocode, Python)
    golang-go golang-golang-x-crypto-dev python3 python3-cryptography
    # libFuzzer drivers (scripts/fuzz.sh): clang 14 and its sanitizer and fuzzer runtimes
    clang-14 libclang-rt-14-dev
    clang-format-14  # the layout check (scripts/check-format.sh)
    python3-argon2  # the memory scan derives the master key itself
    # GUI smoke test and clipboard
    xvfb xauth libgl1-mesa-dri imagemagick xclip xsel wl-clipboard xdotool
    # scripts/stress-tests.sh: every processor kept busy, and runs pinned to two (taskset: util-linux)
    stress-ng util-linux
    xfonts-base  # the X core fonts SDL's message box draws with (the OpenGL 3.0 message)
    x11-utils  # xwininfo, which finds that box
)
if [[ "${1:-}" == "--windows" ]]; then
    packages+=(
        # The Windows cross-build (scripts/build-windows-deps.sh, scripts/test-windows.sh)
        g++-mingw-w64-x86-64-posix libgcrypt-mingw-w64-dev libgpg-error-mingw-w64-dev
        dpkg-dev meson autoconf automake libtool
        # Its tests run under Wine
        wine wine64
    )
fi

if [[ "$(id -u)" -eq 0 ]]; then
    as_root=()
elif command -v sudo >/dev/null 2>&1; then
    as_root=(sudo --preserve-env=DEBIAN_FRONTEND)
else
    echo "Error: run this script as root or install sudo" >&2
    exit 1
fi

"${as_root[@]}" apt-get update
"${as_root[@]}" apt-get install -y --no-install-recommends "${packages[@]}"
