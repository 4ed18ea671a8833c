#!/usr/bin/env bash
# Cross-builds every library the Windows build links, as static x86_64-w64-mingw32 libraries, from
# Debian's own source packages (apt-get source), into a prefix outside the checkout:
#   $HOME/.cache/tarnwick-windows-deps/<first 16 hex digits of this script's SHA-256>
# A prefix whose key matches and which finished is reused as it is, so any edit here rebuilds.
# The prefix is printed as the last line of standard output; progress goes to standard error.
#
# Environment: TARNWICK_WINDOWS_DEPS_JOBS (parallel jobs, default 4), TARNWICK_WINDOWS_DEPS_PREFIX
# (build into this prefix instead of the keyed one; packages already stamped there are kept).
# Needs the packages of `scripts/install-deps.sh --windows` and root (or sudo) once, for the
# deb-src entry.
set -euo pipefail

script=$(readlink -f "${BASH_SOURCE[0]}")
key=$(sha256sum "$script" | cut -c1-16)
cache=${HOME:?}/.cache/tarnwick-windows-deps
prefix=${TARNWICK_WINDOWS_DEPS_PREFIX:-$cache/$key}
jobs=${TARNWICK_WINDOWS_DEPS_JOBS:-4}
sources=$cache/sources
work=$prefix.work

if [[ -f $prefix/.complete ]]; then
    echo "$prefix"
    exit 0
fi

host=x86_64-w64-mingw32
export CC=$host-gcc-posix CXX=$host-g++-posix AR=$host-ar RANLIB=$host-ranlib STRIP=$host-strip
export RC=$host-windres WINDRES=$host-windres
export CFLAGS="-O2" CXXFLAGS="-O2" CPPFLAGS="-I$prefix/include" LDFLAGS="-L$prefix/lib"
export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig PKG_CONFIG_PATH=
# The libraries of other packages must never leak into a Windows build.
unset PKG_CONFIG_SYSROOT_DIR
build_triplet=$(gcc -dumpmachine)

log() { printf '[windows-deps] %s\n' "$*" >&2; }

as_root=()
if [[ "$(id -u)" -ne 0 ]]; then as_root=(sudo); fi

# The source entries mirror the binary ones already configured, so `apt-get source` fetches the
# sources of exactly the release the Linux build uses.
ensure_deb_src() {
    if apt-cache showsrc libsodium 2>/dev/null | grep -q '^Package:'; then return; fi
    local list=/etc/apt/sources.list.d/debian.sources
    [[ -f $list ]] || { log "no $list to derive a deb-src entry from"; exit 1; }
    sed 's/^Types: deb$/Types: deb-src/' "$list" | "${as_root[@]}" tee /etc/apt/sources.list.d/tarnwick-deb-src.sources >/dev/null
    "${as_root[@]}" apt-get update -q >&2
}

# fetch NAME: downloads NAME's source package into $sources (once) and unpacks it, with Debian's
# patches applied, into $work/NAME; the unpacked folder's path is left in $srcdir.
fetch() {
    local name=$1
    mkdir -p "$sources/$name"
    if ! ls "$sources/$name"/*.dsc >/dev/null 2>&1; then
        log "fetching $name"
        (cd "$sources/$name" && apt-get source --download-only -q "$name" >&2)
    fi
    rm -rf "$work/$name"
    mkdir -p "$work/$name"
    dpkg-source --no-check -x "$sources/$name"/*.dsc "$work/$name/src" >&2
    srcdir=$work/$name/src
}

# fetch_orig NAME: as fetch, for a package whose Debian tarball is missing from the archive: only
# the upstream tarball, which `apt-get source` reports even when it cannot get the rest.
fetch_orig() {
    local name=$1
    mkdir -p "$sources/$name"
    if ! ls "$sources/$name"/*.orig.tar.* >/dev/null 2>&1; then
        log "fetching $name (upstream tarball only)"
        (cd "$sources/$name" && apt-get source --download-only -q "$name" >&2) || true
        ls "$sources/$name"/*.orig.tar.* >/dev/null 2>&1 || { log "no upstream tarball of $name"; exit 1; }
    fi
    rm -rf "$work/$name"
    mkdir -p "$work/$name/src"
    tar -xf "$sources/$name"/*.orig.tar.* -C "$work/$name/src" --strip-components=1
    srcdir=$work/$name/src
}

cmake_cross() {
    cmake -G Ninja -Wno-dev \
        -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=x86_64 \
        -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_RC_COMPILER="$RC" \
        -DCMAKE_FIND_ROOT_PATH="/usr/$host;$prefix" \
        -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY \
        -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
        -DBUILD_SHARED_LIBS=OFF "$@" >&2
}

configure_cross() { ./configure --host=$host --build="$build_triplet" --prefix="$prefix" --disable-shared --enable-static "$@" >&2; }

# step NAME: runs build_NAME once per prefix.
step() {
    local name=$1
    if [[ -f $prefix/.stamps/$name ]]; then return; fi
    log "building $name"
    local started=$SECONDS
    "build_$name"
    mkdir -p "$prefix/.stamps"
    touch "$prefix/.stamps/$name"
    log "built $name in $((SECONDS - started)) s"
}

write_pc() {  # write_pc NAME VERSION LIBS [CFLAGS]
    mkdir -p "$prefix/lib/pkgconfig"
    cat >"$prefix/lib/pkgconfig/$1.pc" <<EOF
prefix=$prefix
Name: $1
Description: $1 (static, cross-built for Windows)
Version: $2
Libs: -L\${prefix}/lib $3
Cflags: -I\${prefix}/include ${4:-}
EOF
}

build_libsodium() {
    fetch libsodium
    cd "$srcdir"
    autoreconf -fi >&2
    configure_cross --disable-pie
    make -j"$jobs" >&2
    make install >&2
}

build_libunistring() {
    fetch libunistring
    cd "$srcdir"
    configure_cross --disable-nls
    make -j"$jobs" -C lib >&2
    make -C lib install >&2
}

build_libidn2() {
    fetch libidn2
    cd "$srcdir"
    configure_cross --disable-nls --disable-doc --with-libunistring-prefix="$prefix" --without-libiconv-prefix
    # lib/ links the convenience libraries of gl/ and unistring/, which its own make does not build.
    make -j"$jobs" -C gl >&2
    make -j"$jobs" -C unistring >&2
    make -j"$jobs" -C lib >&2
    make -C lib install >&2
    # libidn2's own .pc would name libunistring only as private; a static link always needs it.
    write_pc libidn2 2.3.3 "-lidn2 -lunistring"
}

# libpsl needs iconv only to convert input from encodings other than UTF-8, which the program
# never passes: a stub that refuses every conversion stands in for the iconv mingw lacks.
build_iconv_stub() {
    mkdir -p "$work/iconv" "$prefix/include" "$prefix/lib"
    cat >"$prefix/include/iconv.h" <<'EOF'
#pragma once
#include <stddef.h>
typedef void* iconv_t;
iconv_t iconv_open(const char* to, const char* from);
size_t iconv(iconv_t cd, char** in, size_t* in_left, char** out, size_t* out_left);
int iconv_close(iconv_t cd);
EOF
    cat >"$work/iconv/iconv.c" <<'EOF'
#include <errno.h>
#include <iconv.h>
iconv_t iconv_open(const char* to, const char* from) { (void)to; (void)from; errno = EINVAL; return (iconv_t)-1; }
size_t iconv(iconv_t cd, char** in, size_t* l, char** out, size_t* o) { (void)cd; (void)in; (void)l; (void)out; (void)o; errno = EBADF; return (size_t)-1; }
int iconv_close(iconv_t cd) { (void)cd; return 0; }
EOF
    $CC $CFLAGS -I"$prefix/include" -c "$work/iconv/iconv.c" -o "$work/iconv/iconv.o"
    rm -f "$prefix/lib/libiconv.a"
    $AR rcs "$prefix/lib/libiconv.a" "$work/iconv/iconv.o"
}

build_libpsl() {
    fetch libpsl
    cd "$srcdir"
    cat >"$work/libpsl/cross.txt" <<EOF
[binaries]
c = '$CC'
ar = '$AR'
strip = '$STRIP'
pkgconfig = 'pkg-config'
[built-in options]
c_args = ['-I$prefix/include', '-DIDN2_STATIC']
c_link_args = ['-L$prefix/lib']
[host_machine]
system = 'windows'
cpu_family = 'x86_64'
cpu = 'x86_64'
endian = 'little'
EOF
    meson setup "$work/libpsl/build" --cross-file "$work/libpsl/cross.txt" --default-library=static \
        -Druntime=libidn2 -Dbuiltin=true -Dpsl_file=/usr/share/publicsuffix/public_suffix_list.dat \
        -Ddocs=false >&2
    # Only the library: the command-line tool and the tests are not needed.
    ninja -C "$work/libpsl/build" -j"$jobs" src/libpsl.a >&2
    install -m 644 "$work/libpsl/build/src/libpsl.a" "$prefix/lib/"
    install -m 644 "$work/libpsl/build/include/libpsl.h" "$prefix/include/"
    write_pc libpsl 0.21.2 "-lpsl -lidn2 -lunistring -liconv -lws2_32" "-DPSL_STATIC"
}

build_utf8proc() {
    fetch utf8proc
    cmake_cross -S "$srcdir" -B "$work/utf8proc/build" -DUTF8PROC_ENABLE_TESTING=OFF
    ninja -C "$work/utf8proc/build" -j"$jobs" install >&2
    # Without UTF8PROC_STATIC the header declares every function as a DLL import.
    write_pc libutf8proc 2.8.0 "-lutf8proc" "-DUTF8PROC_STATIC"
}

build_curl() {
    fetch curl
    # Through libidn2 as on Linux, so that host names normalise the same on both builds; TLS
    # through the system's Schannel. Without UNICODE curl hands host names to libidn2 as text of
    # the ANSI code page, and a UTF-8 name comes out mangled. The static libidn2 needs libunistring
    # after it, also in the configure check that decides whether curl uses libidn2 at all: a
    # try_compile sees the standard libraries only when they are forwarded to it.
    cmake_cross -S "$srcdir" -B "$work/curl/build" -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF \
        -DCURL_STATICLIB=ON -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DHTTP_ONLY=ON -DCURL_ZLIB=OFF \
        -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DCURL_USE_LIBSSH2=OFF -DENABLE_MANUAL=OFF \
        -DUSE_LIBIDN2=ON -DUSE_WIN32_IDN=OFF -DCURL_DISABLE_LDAP=ON -DENABLE_UNICODE=ON \
        -DCMAKE_C_STANDARD_LIBRARIES="-lunistring -lws2_32" \
        -DCMAKE_TRY_COMPILE_PLATFORM_VARIABLES=CMAKE_C_STANDARD_LIBRARIES
    grep -q '^HAVE_LIBIDN2:INTERNAL=1$' "$work/curl/build/CMakeCache.txt" || { log "curl did not find libidn2"; exit 1; }
    ninja -C "$work/curl/build" -j"$jobs" install >&2
}

build_nlohmann_json() {
    fetch nlohmann-json3
    cmake_cross -S "$srcdir" -B "$work/nlohmann-json3/build" -DJSON_BuildTests=OFF -DJSON_Install=ON
    ninja -C "$work/nlohmann-json3/build" install >&2
}

build_googletest() {
    fetch googletest
    cmake_cross -S "$srcdir" -B "$work/googletest/build" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
    ninja -C "$work/googletest/build" -j"$jobs" install >&2
}

# The reference Argon2 that cryptsetup bundles. libsodium carries its own Argon2 under many of
# the same global names, and a static link of both would merge them: every global this library
# defines gets a prefix through a header that the build and every includer of argon2.h see.
build_argon2() {
    fetch cryptsetup
    local a=$srcdir/lib/crypto_backend/argon2 out=$work/argon2
    mkdir -p "$out/obj"
    local files=(argon2.c core.c encoding.c thread.c ref.c blake2/blake2b.c)
    compile() {
        local f
        for f in "${files[@]}"; do
            $CC $CFLAGS -std=gnu99 -I"$a" -I"$a/blake2" "$@" -c "$a/$f" -o "$out/obj/$(basename "$f" .c).o"
        done
    }
    compile
    $host-nm -g --defined-only "$out"/obj/*.o | awk 'NF == 3 && $2 ~ /^[TDBR]$/ {print $3}' | sort -u |
        awk 'BEGIN {print "#pragma once"} {printf "#define %s tarnwick_%s\n", $1, $1}' >"$out/argon2_prefix.h"
    compile -include "$out/argon2_prefix.h"
    rm -f "$prefix/lib/libargon2.a"
    $AR rcs "$prefix/lib/libargon2.a" "$out"/obj/*.o
    mkdir -p "$prefix/include"
    install -m 644 "$out/argon2_prefix.h" "$prefix/include/"
    { echo '#include "argon2_prefix.h"'; cat "$a/argon2.h"; } >"$prefix/include/argon2.h"
    write_pc libargon2 20190702 "-largon2"
}

# zxcvbn-c as bundled by haskell-zxcvbn-c, with its dictionary compiled into the library as the
# Debian build does; the dictionary generator runs on the build machine.
build_zxcvbn() {
    fetch haskell-zxcvbn-c
    cd "$srcdir"
    g++ -std=c++11 -O2 -o dictgen dict-generate.cpp
    ./dictgen -o dict-src.h words-10k-pass.txt words-english.txt words-female.txt words-male.txt words-surname.txt >&2
    # Under _WIN32 it includes Visual Studio's precompiled-header file, which holds nothing it needs.
    mkdir -p pch && : >pch/stdafx.h
    $CC $CFLAGS -Ipch -c zxcvbn.c -o zxcvbn.o
    rm -f "$prefix/lib/libzxcvbn.a"
    $AR rcs "$prefix/lib/libzxcvbn.a" zxcvbn.o
    install -m 644 zxcvbn.h "$prefix/include/"
}

build_md4c() {
    fetch_orig md4c
    cmake_cross -S "$srcdir" -B "$work/md4c/build" -DBUILD_MD2HTML_EXECUTABLE=OFF
    ninja -C "$work/md4c/build" -j"$jobs" install >&2
}

build_freetype() {
    fetch freetype
    cmake_cross -S "$srcdir" -B "$work/freetype/build" -DFT_DISABLE_ZLIB=ON -DFT_DISABLE_BZIP2=ON \
        -DFT_DISABLE_PNG=ON -DFT_DISABLE_HARFBUZZ=ON -DFT_DISABLE_BROTLI=ON
    ninja -C "$work/freetype/build" -j"$jobs" install >&2
}

build_sdl2() {
    fetch libsdl2
    # SDL's own UTF-8/UTF-16 conversion, never the system iconv: mingw has none, and the prefix's
    # stub (for libpsl) refuses every conversion. SDL would take the stub only if its configure also
    # found iconv.h, which it looks for outside the prefix; this keeps it from even linking it.
    cmake_cross -S "$srcdir" -B "$work/libsdl2/build" -DSDL_SHARED=OFF -DSDL_STATIC=ON -DSDL_TEST=OFF \
        -DSDL_SYSTEM_ICONV=OFF
    if grep -q '^#define HAVE_ICONV 1' "$work/libsdl2/build/SDL_config.h.intermediate"; then
        log "SDL still uses the system iconv"
        exit 1
    fi
    ninja -C "$work/libsdl2/build" -j"$jobs" install >&2
}

# Dear ImGui as libimgui-dev ships it: the core and the stdlib and FreeType helpers in one static
# library, the headers under include/imgui, and the backend sources (which the program compiles
# itself, as on Linux) under share/imgui/backends.
build_imgui() {
    fetch imgui
    local out=$work/imgui/obj f
    mkdir -p "$out" "$prefix/include/imgui" "$prefix/share/imgui/backends"
    for f in imgui.cpp imgui_demo.cpp imgui_draw.cpp imgui_tables.cpp imgui_widgets.cpp \
        misc/cpp/imgui_stdlib.cpp misc/freetype/imgui_freetype.cpp; do
        $CXX $CXXFLAGS -I"$srcdir" -I"$prefix/include/freetype2" -c "$srcdir/$f" -o "$out/$(basename "$f" .cpp).o"
    done
    rm -f "$prefix/lib/libimgui.a"
    $AR rcs "$prefix/lib/libimgui.a" "$out"/*.o
    install -m 644 "$srcdir"/imgui.h "$srcdir"/imconfig.h "$srcdir"/imgui_internal.h "$srcdir"/imstb_*.h \
        "$srcdir"/misc/cpp/imgui_stdlib.h "$srcdir"/misc/freetype/imgui_freetype.h "$prefix/include/imgui/"
    install -m 644 "$srcdir"/backends/imgui_impl_sdl.* "$srcdir"/backends/imgui_impl_opengl3* "$prefix/share/imgui/backends/"
    write_pc imgui 1.86 "-limgui -lfreetype" "-I\${prefix}/include/imgui"
}

# Header-only, and unchanged for mingw: the Linux packages' copies (libasio-dev, libexpected-dev).
build_headers() {
    mkdir -p "$prefix/include/tl"
    rm -rf "$prefix/include/asio"
    cp -r /usr/include/asio /usr/include/asio.hpp "$prefix/include/"
    cp /usr/include/tl/expected.hpp "$prefix/include/tl/"
}

ensure_deb_src
mkdir -p "$prefix" "$work"
started=$SECONDS
# The libraries behind curl are built mostly by serial configure scripts; they run beside the
# others, which none of them depend on (none of those looks for what this chain installs).
(
    step libunistring
    step libidn2
    step iconv_stub
    step libpsl
    step curl
) &
chain=$!
trap 'kill "$chain" 2>/dev/null || true' EXIT
step libsodium
step utf8proc
step nlohmann_json
step googletest
step argon2
step zxcvbn
step md4c
step freetype
step sdl2
step imgui
step headers
wait "$chain"
trap - EXIT
touch "$prefix/.complete"
rm -rf "$work"
log "all dependencies in $prefix ($((SECONDS - started)) s)"
echo "$prefix"
