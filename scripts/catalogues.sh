#!/usr/bin/env bash
# The catalogues of the core's words (base/po/LANG.po), kept in step with the code:
#   bash scripts/catalogues.sh             takes every msg("..."), msgN("...", "...", n) and
#                                          msgIn("context", "...") of base/ and cli/ with
#                                          xgettext, merges them into each catalogue (a new
#                                          message comes in untranslated, one the code no longer
#                                          has is dropped) and says what is left to translate;
#   bash scripts/catalogues.sh --template  prints those messages as a template (.pot), as the
#                                          tests take them to check each catalogue holds them
#                                          all, translated, and no more.
set -euo pipefail
cd "$(dirname "$0")/.."

sources() {
    find base cli -name '*.cpp' -o -name '*.h' | LC_ALL=C sort
}

messages() {
    sources | xargs xgettext --language=C++ --from-code=UTF-8 --output=- \
        --keyword= --keyword=msg --keyword=msgN:1,2 --keyword=msgIn:1c,2 \
        --flag=msg:1:no-c-format --flag=msgN:1:no-c-format --flag=msgN:2:no-c-format \
        --flag=msgIn:2:no-c-format \
        --add-comments=TRANSLATORS: --no-location --sort-output --package-name=virudi \
        --msgid-bugs-address=- --no-wrap 2>&1 >&3 | grep -v '^xgettext: warning: The option --msgid-bugs-address\|^ \{19\}' >&2 || true
} 3>&1

if [ "${1:-}" = "--template" ]; then
    messages
    exit 0
fi
. scripts/packages.sh
ensure_packages gettext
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
