#!/usr/bin/env bash
# The catalogues of the core's words (base/po/LANG.po), kept in step with the code:
#   bash scripts/catalogues.sh             takes every msg("..."), msgN("...", "...", n) and
#                                          msgIn("context", "...") of base/ and cli/ with
#                                          xgettext, merges them into each catalogue (a new
#                                          message comes in untranslated, one the code no longer
#                                          has is dropped) and says what is left to translate;
#   bash scripts/catalogues.sh --template  prints those messages as a template (.pot), as the
#                                          tests take them to check each catalogue holds them
#                                          all, translated, and no more;
# and the window's (ui/translations/virudi_LANG.ts) the same way with Qt's lupdate, the tests
# taking `--window TS-FILE LANGUAGE` to bring a copy in step.
set -euo pipefail
cd "$(dirname "$0")/.."

# The core's words, virudi-dedup's and the window's before it has a window (ui/platform.cpp).
sources() {
    { find base cli -name '*.cpp' -o -name '*.h'; echo ui/platform.cpp; } | LC_ALL=C sort
}

messages() {
    sources | xargs xgettext --language=C++ --from-code=UTF-8 --output=- \
        --keyword= --keyword=msg --keyword=msgN:1,2 --keyword=msgIn:1c,2 \
        --flag=msg:1:no-c-format --flag=msgN:1:no-c-format --flag=msgN:2:no-c-format \
        --flag=msgIn:2:no-c-format \
        --add-comments=TRANSLATORS: --no-location --sort-output --package-name=virudi \
        --msgid-bugs-address=- --no-wrap 2>&1 >&3 | grep -v '^xgettext: warning: The option --msgid-bugs-address\|^ \{19\}' >&2 || true
} 3>&1

# The window's words (ui/translations/virudi_LANG.ts), as Qt's lupdate finds them in ui/.
lupdate=/usr/lib/qt6/bin/lupdate
windowWords() {  # TS-FILE LANGUAGE
    "$lupdate" -silent -no-obsolete -locations none -source-language en -target-language "$2" \
        ui/*.cpp ui/*.h ui/mainUnit.ui -ts "$1"
}

if [ "${1:-}" = "--window" ]; then  # --window TS-FILE LANGUAGE: that file brought in step
    windowWords "$2" "$3"
    exit 0
fi
if [ "${1:-}" = "--template" ]; then
    messages
    exit 0
fi
. scripts/packages.sh
ensure_packages gettext qt6-l10n-tools
pot=$(mktemp --suffix=.pot)
trap 'rm -f "$pot"' EXIT
messages >"$pot"
for po in base/po/*.po; do
    msgmerge --quiet --update --backup=none --no-fuzzy-matching --no-location --sort-output \
        --no-wrap "$po" "$pot"
    msgattrib --no-obsolete --no-wrap --output-file="$po" "$po"
    sed -i '/^"POT-Creation-Date: /d' "$po"  # the catalogue changes with its messages only
    echo "$po: $(msgfmt --check --statistics --output-file=/dev/null "$po" 2>&1)"
done
for ts in ui/translations/virudi_*.ts; do
    language=${ts#ui/translations/virudi_}
    windowWords "$ts" "${language%.ts}"
    echo "$ts: $(grep -c 'type="unfinished"' "$ts" || true) unfinished"
done
