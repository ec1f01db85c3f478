#!/usr/bin/env bash
# The Windows build, tested under wine: installs what is missing (mingw-w64, wine, the
# header-only libraries and GoogleTest's source), makes Qt for Windows once per machine
# (scripts/qt-windows.sh), cross-builds the core, virudi-dedup.exe, the window and the tests
# into build-windows/, runs the tests through CTest with wine as the emulator, runs the
# unzipped window on an X server (scripts/window-under-wine.sh), installs, repairs, upgrades
# and removes the MSI in a fresh prefix (scripts/msi-under-wine.sh), then checks that
# virudi-dedup.exe writes byte for byte what the Linux build writes, on the benchmark base
# (in both encodings) and on edge-case fixtures.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages \
    cmake ninja-build g++ python3 unicode-data \
    g++-mingw-w64-x86-64-posix wine wine64 unzip \
    libxxhash-dev libcli11-dev googletest libgtest-dev \
    gettext qt6-l10n-tools qt6-translations-l10n \
    xvfb x11-utils xdotool xclip openbox wixl msitools
export VIRUDI_QT_WINDOWS
VIRUDI_QT_WINDOWS=${VIRUDI_QT_WINDOWS:-$(bash scripts/qt-windows.sh)}  # or one built elsewhere

# A wine prefix of its own, made on the first start; wine's diagnostics and the downloads it
# would offer (Mono, Gecko) are off, and one wine server stays up between runs.
export WINEPREFIX=${WINEPREFIX:-$PWD/build-windows/wine}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
wineserver --persistent=300 2>/dev/null || true  # fails only when one runs already
trap 'wineserver --kill 2>/dev/null || true' EXIT  # and every wine process with it
wineboot --init >/dev/null 2>&1 || true

echo "== windows build" >&2
cmake --preset windows >/dev/null
cmake --build --preset windows
# A test that wine fails to start (no word at all, in a hundredth of a second, seen about once
# in a few hundred under load) is run once more; one that fails again fails the run.
ctest --preset windows -j "$(nproc)" --repeat until-pass:2

echo "== the zip, unpacked into an empty folder" >&2
# What a user does with it: unpack it anywhere and run the program from there.
rm -f build-windows/virudi-*-win64.zip
(cd build-windows && cpack -G ZIP >/dev/null)
unpacked=$PWD/build-windows/unzipped
rm -rf "$unpacked"
mkdir -p "$unpacked"
unzip -q build-windows/virudi-*-win64.zip -d "$unpacked"
top=$(echo "$unpacked"/virudi-*-win64)
for f in virudi.exe virudi-dedup.exe README.md LICENSE Qt6Core.dll Qt6Gui.dll Qt6Widgets.dll \
    libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll platforms/qwindows.dll \
    styles/qwindowsvistastyle.dll notices/README.txt notices/qt/LGPL-3.0-only.txt \
    $(grep -o '](docs/[^)#]*' README.md | cut -c3- | sort -u); do
    [ -f "$top/$f" ] || { echo "the zip has no $f" >&2; exit 1; }
done
echo "the zip: $(du -k build-windows/virudi-*-win64.zip | cut -f1) KiB" >&2
printf 'q1|a\r\nq2|b\r\nQ1|c\r\nq2|d\n' >"$unpacked/base.txt"
(cd "$unpacked" && wine "$top/virudi-dedup.exe" -q -r removed.txt base.txt)
if [ "$(cat "$unpacked/base.txt.out")" != "$(printf 'q1|a\r\nq2|b\r\n')" ] ||
    [ "$(cat "$unpacked/removed.txt")" != "$(printf 'Q1|c\r\nq2|d\r\n')" ]; then
    echo "the unzipped virudi-dedup.exe wrote the wrong files" >&2
    exit 1
fi
(cd "$unpacked" && wine "$top/virudi-dedup.exe" --version) | tr -d '\r' | sed -n 1p |
    grep -qx "virudi-dedup $(sed -n 's/^project(virudi VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
echo "the unzipped virudi-dedup.exe runs" >&2
# In the user's language (wine takes it from the locale): Russian and Ukrainian, from the
# catalogues in the zip's locale/ folder.
for said in "ru_RU.UTF-8|Обработано строк: 3, удалено строк: 2." \
    "uk_UA.UTF-8|Опрацьовано рядків: 3, вилучено рядків: 2."; do
    got=$(cd "$unpacked" && LC_ALL=${said%%|*} wine "$top/virudi-dedup.exe" base.txt 2>&1 | tr -d '\r')
    grep -qF "${said#*|}" <<<"$got" || { echo "virudi-dedup.exe under ${said%%|*} said: $got" >&2; exit 1; }
done
echo "the unzipped virudi-dedup.exe speaks Russian and Ukrainian" >&2
(cd "$unpacked" && wine "$top/virudi.exe" --version) | tr -d '\r' | sed -n 1p |
    grep -qx "virudi $(sed -n 's/^project(virudi VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
echo "the unzipped virudi.exe answers --version" >&2

echo "== Ctrl-C under wine" >&2
# wine hands a SIGINT to the console control handler as Ctrl-C: the run stops at a line
# boundary, and the lines read by then are handled (all four, the first one too, are counted).
# The pipe stays open until the request has been seen, as when the program at the other end
# of it waits too.
stop=$PWD/build-windows/stop
rm -rf "$stop"
mkdir -p "$stop"
mkfifo "$stop/in"
(cd "$stop" && exec wine ../bin/virudi-dedup.exe -o stop.out -r r - <in 2>err) &
runner=$!
exec 7>"$stop/in"
printf 'first|0\r\nk|1\r\nK|2\r\nm|3\r\n' >&7
sleep 3
pkill -INT -f "virudi-dedup.exe -o stop.out" || true
sleep 1
exec 7>&-
set +e
wait "$runner"
status=$?
set -e
expected="virudi-dedup: interrupted (Ctrl-C) after 4 lines: 'stop.out' holds whole lines only: the first line and the 2 kept so far"
if [ "$status" != 130 ] || [ "$(tr -d '\r' <"$stop/err")" != "$expected" ] ||
    [ "$(cat "$stop/stop.out")" != "$(printf 'first|0\r\nk|1\r\nm|3\r\n')" ] ||
    [ "$(cat "$stop/r")" != "$(printf 'K|2\r\n')" ]; then
    echo "Ctrl-C: status $status, messages: $(cat "$stop/err")" >&2
    exit 1
fi
echo "stopped at a line boundary, status 130" >&2

linux=build/bin
if [ ! -x "$linux/virudi-dedup" ] || [ ! -x "$linux/genbase" ]; then
    bash scripts/deps.sh
    cmake --preset default -DVIRUDI_BENCH=ON >/dev/null  # genbase is one of the benchmarks
    cmake --build --preset default --target virudi-dedup genbase
fi

echo "== the unzipped window under wine, on an X server" >&2
bash scripts/window-under-wine.sh "$top" "$PWD/$linux" "$PWD/build-windows/window"
wineserver --persistent=300 2>/dev/null || true  # it ended wine's session: a new one

echo "== the installer under wine, in a fresh prefix" >&2
# This version's installer, and two more of the same files told as a newer and an older
# version, for the upgrade and the refused downgrade.
version=$(sed -n 's/^project(virudi VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
IFS=. read -r major minor patch tweak <<<"$version"
msis=$PWD/build-windows/msi-test
rm -rf "$msis"
mkdir -p "$msis"
bash scripts/make-msi.sh "$top" "$version" "$msis/this.msi"
bash scripts/make-msi.sh "$top" "$major.$minor.$((patch + 1)).$tweak" "$msis/newer.msi"
bash scripts/make-msi.sh "$top" "0.1.0.0" "$msis/older.msi"
(
    unset WINEPREFIX
    bash scripts/msi-under-wine.sh "$msis/this.msi" "$msis/newer.msi" "$msis/older.msi" \
        "$top" "$PWD/$linux" "$msis/run"
)

echo "== windows output against the Linux build" >&2
exe=$PWD/build-windows/bin/virudi-dedup.exe
work=build-windows/compare
rm -rf "$work"
mkdir -p "$work"
"$linux/genbase" 1000000 1 >"$work/base-1000000.txt"
iconv -f CP1251 -t UTF-8 "$work/base-1000000.txt" >"$work/base-1000000.utf8.txt"
python3 scripts/edge-bases.py "$work"
cp fuzz/corpus/build/* "$work/"

linuxTool=$PWD/$linux/virudi-dedup
failures=0
checked=0
cd "$work"
for base in $(find . -maxdepth 1 -type f ! -name '*.out' ! -name '*.rem' ! -name '*.err' | sort); do
    base=${base#./}
    for encoding in auto cp1251 utf-8; do
        # The same relative names on both sides, so that messages match too.
        set +e
        "$linuxTool" -e "$encoding" -r "$base.rem" "$base" 2>"$base.err"
        linuxStatus=$?
        mv "$base.out" "$base.linux.out" 2>/dev/null
        mv "$base.rem" "$base.linux.rem" 2>/dev/null
        wine "$exe" -e "$encoding" -r "$base.rem" "$base" 2>"$base.win.err"
        windowsStatus=$?
        if [ "$windowsStatus" != 0 ] && [ "$windowsStatus" != "$linuxStatus" ] &&
            [ ! -s "$base.win.err" ]; then
            # The program names the file and the reason of every failure; a failure without a
            # word is wine's own (seen once in several hundred runs, its diagnostics being
            # off), so that run is made once more, and counted as it then comes out.
            echo "wine gave status $windowsStatus and no message on $base as $encoding; once more" >&2
            wine "$exe" -e "$encoding" -r "$base.rem" "$base" 2>"$base.win.err"
            windowsStatus=$?
        fi
        set -e
        tr -d '\r' <"$base.win.err" >"$base.win.err.lf"
        same=1
        [ "$linuxStatus" = "$windowsStatus" ] || same=0
        cmp -s "$base.err" "$base.win.err.lf" || same=0
        for end in out rem; do
            if [ -e "$base.linux.$end" ] || [ -e "$base.$end" ]; then
                cmp -s "$base.linux.$end" "$base.$end" || same=0
            fi
        done
        if [ "$same" = 0 ]; then
            echo "DIFFERS: $base as $encoding (status $linuxStatus on Linux, $windowsStatus on Windows)" >&2
            echo "  Linux said: $(cat "$base.err")" >&2
            echo "  Windows said: $(cat "$base.win.err.lf")" >&2
            failures=$((failures + 1))
        fi
        checked=$((checked + 1))
        rm -f "$base.out" "$base.rem" "$base.linux.out" "$base.linux.rem" "$base.err" \
            "$base.win.err" "$base.win.err.lf"
    done
done
# Several bases in one run, in two encodings, with a known base, merged, with the removed
# lines and the --why rows: the same files and words on both sides.
for run in "base-1000000.txt base-1000000.utf8.txt" "-k base-1000000.txt base-1000000.utf8.txt"; do
    set +e
    # shellcheck disable=SC2086 # the run's words, split on purpose
    "$linuxTool" -o several.linux.out -r several.linux.rem -w several.linux.why $run 2>several.err
    linuxStatus=$?
    # shellcheck disable=SC2086
    wine "$exe" -o several.out -r several.rem -w several.why $run 2>several.win.err
    windowsStatus=$?
    set -e
    same=1
    [ "$linuxStatus" = "$windowsStatus" ] || same=0
    # The report names the outputs, which are named apart on the two sides.
    sed 's/several\.linux\./several./g' several.err >several.err.named
    tr -d '\r' <several.win.err | cmp -s several.err.named - || same=0
    for end in out rem why; do
        cmp -s "several.linux.$end" "several.$end" || same=0
    done
    if [ "$same" = 0 ]; then
        echo "DIFFERS: several bases: $run (status $linuxStatus on Linux, $windowsStatus on Windows)" >&2
        echo "  Linux said: $(cat several.err.named)" >&2
        echo "  Windows said: $(tr -d '\r' <several.win.err)" >&2
        failures=$((failures + 1))
    fi
    checked=$((checked + 1))
    rm -f several.*
done
echo "$checked runs compared, $failures differ" >&2
[ "$failures" = 0 ]
