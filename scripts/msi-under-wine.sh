#!/usr/bin/env bash
# The Windows installer under wine, in a prefix of its own made fresh: installed with
# msiexec /qn, every file where it belongs and the same bytes as the zip's, the Start-menu
# shortcut, the entry in Apps & features with its version and publisher, the Open with entry
# for .txt, virudi-dedup.exe run by name from a new cmd (through App Paths, with start) on a
# Windows-1251 base, the installed window driven end to end as the zip's is; installed again
# it repairs a missing file; a newer build upgrades it and leaves one entry, an older one is
# refused; msiexec /x removes every file, the shortcut and every registry entry. Called by
# scripts/test-windows.sh:
#   scripts/msi-under-wine.sh MSI NEWER_MSI OLDER_MSI UNZIPPED_FOLDER LINUX_BIN_FOLDER WORK
set -euo pipefail
msi=$1
newer=$2
older=$3
unzipped=$4
linux=$5
work=$6
fail() {
    echo "the installer under wine: $*" >&2
    exit 1
}

# The tables checked below, as the installer holds them.
tables=$(msiinfo tables "$msi")
for table in File Component Directory Shortcut Registry Upgrade Icon Property; do
    grep -qx "$table" <<<"$tables" || fail "the MSI has no $table table"
done
# (grep -q on a pipe would end the writer early, and pipefail would call that a failure.)
grep -q '^ALLUSERS	1' <<<"$(msiinfo export "$msi" Property)" || fail "not a per-machine install"
upgradeCode=$(msiinfo export "$msi" Property | tr -d '\r' | sed -n 's/^UpgradeCode	//p')
[ "$upgradeCode" = "$(msiinfo export "$newer" Property | tr -d '\r' | sed -n 's/^UpgradeCode	//p')" ] ||
    fail "two versions with different UpgradeCodes"

rm -rf "$work"
mkdir -p "$work"
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
wineboot --init >/dev/null 2>&1 || true
trap 'wineserver --kill 2>/dev/null || true' EXIT
installed="$WINEPREFIX/drive_c/Program Files/Virudi"
uninstallKey='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
# The entries under Uninstall named Virudi, as "VERSION PUBLISHER" lines.
entries() {
    wine reg query "$uninstallKey" /s 2>/dev/null | tr -d '\r' | awk '
        /^HKEY/ { if (name == "Virudi") print version, publisher; name = version = publisher = "" }
        $1 == "DisplayName" { name = $3 }
        $1 == "DisplayVersion" { version = $3 }
        $1 == "Publisher" { publisher = $3 }
        END { if (name == "Virudi") print version, publisher }'
}
msiVersion() { msiinfo export "$1" Property | tr -d '\r' | sed -n 's/^ProductVersion	//p'; }
# The value NAME of the entry under Uninstall named Virudi.
entryValue() {
    wine reg query "$uninstallKey" /s 2>/dev/null | tr -d '\r' | awk -v want="$1" '
        /^HKEY/ { if (name == "Virudi" && value != "") print value; name = value = "" }
        $1 == "DisplayName" { name = $3 }
        $1 == want { value = $3; for (i = 4; i <= NF; i++) value = value " " $i }
        END { if (name == "Virudi" && value != "") print value }'
}

wine msiexec /i "$(winepath -w "$msi")" /qn || fail "msiexec /i failed with status $?"
diff -r "$unzipped" "$installed" >&2 || fail "what is installed differs from the zip"
shortcut=$(find "$WINEPREFIX/drive_c" -name 'Virudi.lnk' -path '*Start Menu/Programs*')
[ -n "$shortcut" ] || fail "no Virudi shortcut in the Start menu"
[ "$(entries)" = "$(msiVersion "$msi") Devizud" ] || fail "Apps & features shows: $(entries)"
wine reg query 'HKLM\Software\Classes\.txt\OpenWithProgids' /v Virudi.Base >/dev/null 2>&1 ||
    fail "Virudi is not offered in Open with for .txt"
! grep -q Virudi <<<"$(wine reg query 'HKLM\Software\Classes\.txt' /ve 2>/dev/null || true)" ||
    fail "the installer made itself the default for .txt"
[ "$(entryValue InstallLocation)" = 'C:\Program Files\Virudi\' ] ||
    fail "Apps & features gives the folder as '$(entryValue InstallLocation)'"
# The size Apps & features shows is the installer's ARPSIZE; wine's own installer writes
# EstimatedSize 0 whatever it says, so the MSI's property is what is checked.
size=$(msiinfo export "$msi" Property | tr -d '\r' | sed -n 's/^ARPSIZE	//p')
[ "$size" = "$(du -sk --apparent-size "$unzipped" | cut -f1)" ] ||
    fail "the MSI gives the size as '$size' KiB"
echo "installed: the zip's files, the shortcut, $(entries), Open with, $size KiB in $(entryValue InstallLocation)" >&2

# virudi-dedup.exe by name from a new command prompt, wherever that runs.
mkdir -p "$work/run"
printf 'q1|a\r\n\xCA\xEE\xF2|b\r\nQ1|c\r\n\xEA\xEE\xF2|d\n' >"$work/run/base.txt"
(cd "$work/run" && wine cmd /c 'start "" /b /wait virudi-dedup.exe -q -r removed.txt base.txt')
"$linux/virudi-dedup" -q -o "$work/run/linux.out" -r "$work/run/linux.removed" "$work/run/base.txt"
cmp "$work/run/base.txt.out" "$work/run/linux.out" || fail "the installed virudi-dedup.exe wrote another new base"
cmp "$work/run/removed.txt" "$work/run/linux.removed" || fail "the installed virudi-dedup.exe wrote other removed lines"
echo "virudi-dedup found by name from cmd and writes what the Linux build writes" >&2

echo "== the installed window under wine" >&2
bash "$(dirname "$0")/window-under-wine.sh" "$installed" "$linux" "$work/window"
wineboot >/dev/null 2>&1 || true  # it ended wine's session: a new one

# Installed again, the same version puts back what went missing.
rm "$installed/virudi-dedup.exe"
wine msiexec /i "$(winepath -w "$msi")" /qn || fail "installing again failed with status $?"
[ -f "$installed/virudi-dedup.exe" ] || fail "installing the same version again did not repair"
[ "$(entries | wc -l)" = 1 ] || fail "installing again left $(entries | wc -l) entries"
echo "installed again: repaired" >&2

# A newer build replaces it; an older one is refused.
wine msiexec /i "$(winepath -w "$newer")" /qn || fail "the upgrade failed with status $?"
[ "$(entries)" = "$(msiVersion "$newer") Devizud" ] || fail "after the upgrade: $(entries)"
set +e
wine msiexec /i "$(winepath -w "$older")" /qn
status=$?
set -e
[ "$status" != 0 ] || fail "an older version was installed over a newer one"
[ "$(entries)" = "$(msiVersion "$newer") Devizud" ] || fail "after the refused downgrade: $(entries)"
echo "upgraded to $(msiVersion "$newer"), one entry; the older one refused (status $status)" >&2

# The user's own settings, under the maker's name as the installer's key is, stay when the
# program goes, as Windows programs leave them.
wine reg add 'HKCU\Software\Devizud\Virudi' /v keySeparator /d ';' /f >/dev/null 2>&1 ||
    fail "cannot write the user's settings"
wine msiexec /x "$(winepath -w "$newer")" /qn || fail "msiexec /x failed with status $?"
wine reg query 'HKCU\Software\Devizud\Virudi' /v keySeparator >/dev/null 2>&1 ||
    fail "removing the program removed the user's settings"
[ ! -e "$installed" ] || fail "files left after removal: $(find "$installed" | head)"
[ -z "$(find "$WINEPREFIX/drive_c" -name 'Virudi.lnk')" ] || fail "the shortcut is left"
[ -z "$(entries)" ] || fail "the Apps & features entry is left"
for key in 'HKLM\Software\Devizud\Virudi' 'HKLM\Software\Classes\Virudi.Base' \
    'HKLM\Software\Microsoft\Windows\CurrentVersion\App Paths\virudi-dedup.exe' \
    'HKLM\Software\Microsoft\Windows\CurrentVersion\App Paths\virudi.exe'; do
    ! wine reg query "$key" >/dev/null 2>&1 || fail "$key is left"
done
! wine reg query 'HKLM\Software\Classes\.txt\OpenWithProgids' /v Virudi.Base >/dev/null 2>&1 ||
    fail "the Open with entry is left"
echo "removed: no file, shortcut or key left" >&2
