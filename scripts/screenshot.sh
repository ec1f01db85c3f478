#!/usr/bin/env bash
# Makes docs/window.png: the window after a run on a small sample base, under Xvfb, driven
# with xdotool as a user would (type the path, press Start, wait for the status line, dismiss
# the message). `scripts/screenshot.sh ru` (or uk) makes docs/window-ru.png: the same in that
# language, in a locale the build's tests made.
#   bash scripts/screenshot.sh [ru|uk]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
bash scripts/deps.sh
ensure_packages xvfb xdotool imagemagick openbox
cmake --preset default >/dev/null && cmake --build --preset default >/dev/null

shot=docs/window.png
case "${1:-}" in
    "") ;;
    ru) export LOCPATH=$PWD/build/locales LC_ALL=ru_RU.UTF-8 LANGUAGE= && shot=docs/window-ru.png ;;
    uk) export LOCPATH=$PWD/build/locales LC_ALL=uk_UA.UTF-8 LANGUAGE= && shot=docs/window-uk.png ;;
    *) echo "usage: scripts/screenshot.sh [ru|uk]" >&2; exit 2 ;;
esac

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
base="$work/quiz.txt"
# A small quiz base in Windows-1251, with repeated questions in other letter cases.
printf '%s\r\n' \
    'Столица Франции?|Париж' 'Capital of Italy?|Rome' 'Сколько дней в неделе?|7' \
    'СТОЛИЦА ФРАНЦИИ?|Париж' 'capital of italy?|Roma' 'Автор «Евгения Онегина»?|Пушкин' \
    'сколько дней в неделе?|семь' 'Самая длинная река?|Нил' \
    | iconv -f UTF-8 -t CP1251 >"$base"
printf 'CAPITAL OF ITALY?|R\000ma\r\n' >>"$base"  # a byte 0: the list's own NUL mark

export DISPLAY=:97
Xvfb "$DISPLAY" -screen 0 800x600x24 >/dev/null 2>&1 &
sleep 1
openbox >/dev/null 2>&1 &
sleep 1
build/bin/virudi &
wid=""
for _ in $(seq 50); do
    wid=$(xdotool search --name '^Virudi Editor$' 2>/dev/null | sed -n 1p) && [ -n "$wid" ] && break
    sleep 0.2
done
[ -n "$wid" ] || { echo "the window did not appear" >&2; exit 1; }
sleep 0.5
xdotool windowactivate --sync "$wid"
xdotool type --delay 5 "$base"
xdotool key Tab Tab space   # to Start, and press it
sleep 1.5                   # the status line fills while the message is up
xdotool key Return
sleep 0.5
import -frame -window "$wid" "$shot"
echo "wrote $shot"
