#!/usr/bin/env bash
# Makes the two packages and checks the Debian one without changing this machine:
#   build/virudi_<version>_amd64.deb                    (cpack -G DEB, the release build)
#   build-windows/virudi-<version>-win64.zip            (cpack -G ZIP, the Windows build)
#   build-windows/virudi-<version>-win64.msi            (scripts/make-msi.sh, from the zip)
# scripts/test-windows.sh runs the zip and installs the MSI under wine.
# The .deb is unpacked into a scratch folder, its virudi-dedup run on a base there, its
# manual pages rendered, lintian run over it and its dependencies resolved by apt, simulated.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
. scripts/packages.sh
ensure_packages dpkg-dev file lintian man-db unzip wixl msitools \
    g++-mingw-w64-x86-64-posix googletest

echo "== Debian package" >&2
cmake --preset default >/dev/null
cmake --build --preset default
rm -f build/virudi_*.deb
(cd build && cpack -G DEB >/dev/null)
deb=$(echo build/virudi_*_amd64.deb)
version=$(dpkg-deb --field "$deb" Version)
[ "$deb" = "build/virudi_${version}_amd64.deb" ]
echo "$deb" >&2

fail() {
    echo "package.sh: $*" >&2
    exit 1
}

# What it holds.
contents=$(dpkg-deb --contents "$deb" | awk '{print $NF}')
for path in usr/bin/virudi usr/bin/virudi-dedup \
    usr/share/man/man1/virudi.1.gz usr/share/man/man1/virudi-dedup.1.gz \
    usr/share/applications/virudi.desktop \
    usr/share/icons/hicolor/32x32/apps/virudi.png usr/share/icons/hicolor/256x256/apps/virudi.png \
    usr/share/doc/virudi/copyright usr/share/doc/virudi/changelog.gz \
    usr/share/locale/ru/LC_MESSAGES/virudi.mo usr/share/locale/uk/LC_MESSAGES/virudi.mo \
    usr/share/man/ru/man1/virudi-dedup.1.gz usr/share/man/uk/man1/virudi-dedup.1.gz \
    usr/share/man/ru/man1/virudi.1.gz usr/share/man/uk/man1/virudi.1.gz; do
    grep -qx "./$path" <<<"$contents" || fail "$path is missing from $deb"
done
depends=$(dpkg-deb --field "$deb" Depends)
grep -q 'libqt6widgets6' <<<"$depends" || fail "Depends lacks Qt: $depends"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
dpkg-deb -x "$deb" "$scratch/root"
for program in virudi virudi-dedup; do
    grep -q ', stripped' <<<"$(file "$scratch/root/usr/bin/$program")" || fail "$program is not stripped"
done
[ "$(zcat "$scratch/root/usr/share/doc/virudi/changelog.gz" | sed -n 1p | sed 's/.*(\(.*\)).*/\1/')" \
    = "$version" ] || fail "the changelog's last entry is not $version"

# The extracted program, run on a base.
printf 'q1|a\r\nq2|b\r\nQ1|c\r\nq2|d\n' >"$scratch/base.txt"
"$scratch/root/usr/bin/virudi-dedup" -r "$scratch/removed.txt" "$scratch/base.txt"
[ "$(cat "$scratch/base.txt.out")" = "$(printf 'q1|a\r\nq2|b\r\n')" ] || fail "wrong new base"
[ "$(cat "$scratch/removed.txt")" = "$(printf 'Q1|c\r\nq2|d\r\n')" ] || fail "wrong removed lines"
[ "$("$scratch/root/usr/bin/virudi-dedup" --version | sed -n 1p)" = "virudi-dedup $version" ]
# In Russian, from the catalogue the package installs (in a locale the build's tests made).
said=$(LOCPATH=$PWD/build/locales LC_ALL=ru_RU.UTF-8 LANGUAGE= \
    "$scratch/root/usr/bin/virudi-dedup" "$scratch/base.txt" 2>&1)
grep -q 'Обработано строк: 3, удалено строк: 2.' <<<"$said" || fail "no Russian from the package: $said"

# The manual pages, as man shows them.
for page in virudi virudi-dedup; do
    text=$(MANWIDTH=80 man -l "$scratch/root/usr/share/man/man1/$page.1.gz" 2>&1)
    for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" "SEE ALSO"; do
        grep -q "^$section" <<<"$text" || fail "the manual page of $page has no $section: $text"
    done
done
MANWIDTH=80 man -l "$scratch/root/usr/share/man/man1/virudi-dedup.1.gz" 2>/dev/null | sed -n 1,24p >&2

# lintian: not an error, a warning or an informational tag (the one override, the static
# link, says why).
lintian --fail-on error,warning,info -i "$deb" >&2 \
    || fail "lintian finds fault with $deb"

# apt resolves what it depends on (simulated: nothing is installed).
apt-get install --simulate "./$deb" >"$scratch/apt.txt" 2>&1 || {
    cat "$scratch/apt.txt" >&2
    fail "apt cannot install $deb"
}
grep -E '^(Inst|Conf) virudi ' "$scratch/apt.txt" >&2

echo "== Windows zip" >&2
export VIRUDI_QT_WINDOWS
VIRUDI_QT_WINDOWS=${VIRUDI_QT_WINDOWS:-$(bash scripts/qt-windows.sh)}  # or one built elsewhere
cmake --preset windows >/dev/null
cmake --build --preset windows
rm -f build-windows/virudi-*-win64.zip
(cd build-windows && cpack -G ZIP >/dev/null)
zip=$(echo build-windows/virudi-*-win64.zip)
[ "$zip" = "build-windows/virudi-${version}-win64.zip" ] || fail "unexpected zip $zip"
unzip -l "$zip" >&2
for language in ru uk; do
    unzip -l "$zip" | grep -q "virudi-${version}-win64/locale/$language/LC_MESSAGES/virudi.mo\$" ||
        fail "the zip has no $language catalogue"
done

echo "== Windows installer" >&2
rm -rf "$scratch/zip" build-windows/virudi-*-win64.msi
mkdir -p "$scratch/zip"
unzip -q "$zip" -d "$scratch/zip"
msi=build-windows/virudi-${version}-win64.msi
bash scripts/make-msi.sh "$scratch/zip/virudi-${version}-win64" "$version" "$msi"
# Every file of the zip, and nothing else, in the installer's File table.
diff <(cd "$scratch/zip/virudi-${version}-win64" && find . -type f | sed 's|.*/||' | LC_ALL=C sort) \
    <(msiinfo export "$msi" File | tr -d '\r' | tail -n +4 | cut -f3 | sed 's/.*|//' | LC_ALL=C sort) >&2 ||
    fail "the MSI's files are not the zip's"
echo "made $deb, $zip and $msi" >&2
