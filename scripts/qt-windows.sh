#!/usr/bin/env bash
# Qt for Windows, made from Debian's own source: fetches Debian's qt6-base source package of
# the same version as the installed host Qt, cross-builds the parts the window needs with
# mingw-w64 and installs them into a cache outside the checkout. Prints the installed Qt's
# folder on standard output. Once per machine: the next call finds the cache and takes a
# moment. The first takes about 35 minutes on two cores.
#
# The cache is keyed by the Qt version and by everything that shapes the build (every configure
# argument, the toolchain file and the versions of its compilers, CMake and Ninja, the
# patches): change any of them and a new Qt is made, and the older ones are removed once it is
# complete. One build at a time (flock on the cache's lock file): a second caller waits for the
# first and then takes its result. An interrupted build resumes in its folder: the source is
# fetched once, and Ninja goes on from what it had built.
# VIRUDI_CACHE chooses the cache's folder (default: $XDG_CACHE_HOME/virudi, ~/.cache/virudi,
# or /var/cache/virudi where there is no home). A Qt for Windows built elsewhere is given to
# the scripts that call this one as VIRUDI_QT_WINDOWS (its folder), which skips it.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages cmake ninja-build dpkg-dev qt6-base-dev qt6-base-dev-tools \
    g++-mingw-w64-x86-64-posix >&2  # standard output is for the folder's name

source=$PWD
version=$(dpkg-query -W -f='${Version}' qt6-base-dev)
# Only what the window and its tests need: Core, Gui, Widgets, Test, the windows and
# offscreen platform plugins and the style plugin. No ICU (the window decodes Windows-1251
# itself), no OpenGL, D-Bus, SQL, network, XML or printing; no tablets (Debian's source has
# no wintab.h, removed for its licence); no Direct2D platform plugin.
options=(
    -release -shared -xplatform win32-g++ -qt-host-path /usr
    -nomake tests -nomake examples
    -no-opengl -no-dbus -no-icu -no-openssl -no-libjpeg
    -qt-zlib -qt-pcre -qt-libpng -qt-freetype -qt-harfbuzz -qt-doubleconversion
    -no-feature-sql -no-feature-network -no-feature-printsupport -no-feature-concurrent
    -no-feature-xml -no-feature-vulkan -no-feature-zstd -no-feature-tabletevent
    -no-feature-direct2d1_1
)
triple=x86_64-w64-mingw32
# What configure is given after its own options: part of the key as it is.
configureArgs=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$source/cmake/mingw-w64.cmake"
    -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake)
key=$({
    echo "$version"
    echo "${options[*]}"
    echo "${configureArgs[*]#-DCMAKE_TOOLCHAIN_FILE=$source/}"
    cat cmake/mingw-w64.cmake
    "$triple-g++-posix" --version | sed -n 1p
    "$triple-gcc-posix" --version | sed -n 1p
    dpkg-query -W -f='${Version}\n' mingw-w64-x86-64-dev
    cmake --version | sed -n 1p
    ninja --version
    cat scripts/qt-windows/*.patch 2>/dev/null || true
} | sha256sum | cut -c1-12)
caches=${XDG_CACHE_HOME:-${HOME:+$HOME/.cache}}
cache=${VIRUDI_CACHE:-${caches:-/var/cache}/virudi}
prefix=$cache/qt-windows-${version//[^A-Za-z0-9.]/_}-$key
mkdir -p "$cache"
exec 9>"$cache/qt-windows.lock"
if ! flock -n 9; then
    echo "Qt for Windows: another run is making it; waiting for that one to end" >&2
    flock 9
fi
if [ -f "$prefix/.complete" ]; then
    echo "$prefix"
    exit 0
fi

work=$cache/qt-windows-build-$key
rm -rf "$prefix"  # a partial install of an interrupted run; its build goes on below
start=$(date +%s)
if [ ! -f "$work/.fetched" ]; then
    rm -rf "$work"
    mkdir -p "$work/apt/lists/partial" "$work/apt/cache" "$work/apt/parts"

    # The source, through a sources list of our own so that the machine's apt configuration is
    # left as it is; apt checks what it fetches against Debian's signed index.
    echo "Qt for Windows: fetching Debian's qt6-base $version source" >&2
    keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    cat >"$work/apt/sources.list" <<EOF
deb-src [signed-by=$keyring] http://deb.debian.org/debian bookworm main
deb-src [signed-by=$keyring] http://deb.debian.org/debian bookworm-updates main
deb-src [signed-by=$keyring] http://deb.debian.org/debian-security bookworm-security main
EOF
    apt=(apt-get -q -o "Dir::Etc::SourceList=$work/apt/sources.list"
        -o "Dir::Etc::SourceParts=$work/apt/parts" -o "Dir::State::Lists=$work/apt/lists"
        -o "Dir::Cache=$work/apt/cache" -o "APT::Sandbox::User=root")
    cannotFetch() {  # REASON: says it, with apt's last complaint
        local said
        said=$(grep -E '^(E|W|Err):' "$work/apt.log" | tail -n 1 | cut -c1-200 || true)
        echo "Qt for Windows: cannot fetch Debian's qt6-base source: $1${said:+ ($said)}" >&2
        echo "Qt for Windows: apt's log: $work/apt.log" >&2
        exit 1
    }
    "${apt[@]}" update >"$work/apt.log" 2>&1 || cannotFetch "no package mirror reachable"
    # apt update succeeds with no list fetched when no mirror answers: the source is then unknown.
    (cd "$work" && "${apt[@]}" source --download-only "qt6-base=$version") >>"$work/apt.log" 2>&1 ||
        if grep -q "^Err:\|^W: Failed to fetch" "$work/apt.log"; then
            cannotFetch "no package mirror reachable"
        else
            cannotFetch "no source package qt6-base $version on the mirror"
        fi
    # Debian's own patches come with it (dpkg-source applies them); then the project's, if any.
    (cd "$work" && dpkg-source -x qt6-base_*.dsc src) >>"$work/apt.log" 2>&1
    for patch in "$source"/scripts/qt-windows/*.patch; do
        [ -e "$patch" ] || continue
        patch -d "$work/src" -p1 <"$patch" >>"$work/apt.log"
    done
    touch "$work/.fetched"
else
    echo "Qt for Windows: resuming the build in $work" >&2
fi

echo "Qt for Windows: configuring and building (log: $work/build.log)" >&2
mkdir -p "$work/build"
(
    cd "$work/build"
    if [ ! -f build.ninja ]; then  # configured once; a resumed build goes on from there
        "$work/src/configure" -prefix "$prefix" "${options[@]}" -- "${configureArgs[@]}"
    fi
    cmake --build . --parallel "$(nproc)"
    cmake --install .
) >"$work/build.log" 2>&1 || {
    tail -n 60 "$work/build.log" >&2
    echo "Qt for Windows: the build failed; the whole log is $work/build.log" >&2
    exit 1
}
# The notices a copy of this Qt owes, for the zip: the licences, Debian's record of every
# file's copyright, the bundled components' own terms, and where the exact source is.
notices=$prefix/notices
mkdir -p "$notices"
cp "$work"/src/LICENSES/{LGPL-3.0-only,GPL-2.0-only,GPL-3.0-only,Qt-GPL-exception-1.0}.txt \
    "$notices/"
cp "$work/src/debian/copyright" "$notices/qt6-base-copyright.txt"
for part in freetype harfbuzz-ng pcre2 zlib libpng double-conversion md4c; do
    for f in "$work/src/src/3rdparty/$part"/{LICENSE*,LICENCE*,COPYING*,*-LICENSE.txt}; do
        [ -f "$f" ] && cp "$f" "$notices/$part-$(basename "$f")"
    done
done
cp "$work"/qt6-base_*.dsc "$notices/"
touch "$prefix/.complete"
rm -rf "$work"
# Older Qts, and builds of other keys left behind, go once this one is complete.
for old in "$cache"/qt-windows-*; do
    [ "$old" = "$prefix" ] || [ "$old" = "$cache/qt-windows.lock" ] || rm -rf "$old"
done
echo "Qt for Windows: made in $(($(date +%s) - start)) s, $(du -sh "$prefix" | cut -f1) in $prefix" >&2
echo "$prefix"
