#!/usr/bin/env bash
# Makes the Windows installer from an unzipped Windows build:
#   scripts/make-msi.sh FOLDER VERSION OUT.msi
# FOLDER holds what the zip holds (virudi.exe, virudi-dedup.exe, the DLLs, notices, docs);
# packaging/virudi.wxs says where it goes and what is registered. Needs wixl (msitools).
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: scripts/make-msi.sh FOLDER VERSION OUT.msi" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
folder=$(cd "$1" && pwd)
version=$2
out=$3
# Windows Installer compares the first three fields of a version only: the project's fourth
# (below 100) joins its third, MAJOR.MINOR.(PATCH * 100 + TWEAK), so that every release
# upgrades the one before it.
IFS=. read -r major minor patch tweak <<<"$version"
[ "${tweak:-0}" -lt 100 ] || { echo "make-msi.sh: a fourth field of 100 or more: $version" >&2; exit 1; }
msiVersion=$major.${minor:-0}.$(( ${patch:-0} * 100 + ${tweak:-0} ))
productCode=$(python3 -c 'import sys, uuid; print(uuid.uuid5(uuid.NAMESPACE_URL, "virudi-msi-" + sys.argv[1]))' "$msiVersion")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# wixl takes sources relative to the folder of the .wxs files: everything is gathered there.
cp "$root/packaging/virudi.wxs" "$root/ui/icons/virudi.ico" "$work/"
ln -s "$folder" "$work/files"
(cd "$folder" && find . -type f | LC_ALL=C sort |
    wixl-heat -p ./ --component-group VirudiFiles --var var.SourceDir \
        --directory-ref INSTALLDIR --win64) >"$work/files.wxs"
case $out in /*) ;; *) out=$PWD/$out ;; esac
sizeKiB=$(du -sk --apparent-size "$folder" | cut -f1)
(cd "$work" && wixl -a x64 -o "$out" \
    -D Version="$msiVersion" -D ProductCode="$productCode" -D SourceDir=files -D Win64=yes \
    -D Icon=virudi.ico -D SizeKiB="$sizeKiB" virudi.wxs files.wxs)
echo "made $out (version $msiVersion, ProductCode $productCode)" >&2
