#!/usr/bin/env bash
# The unzipped virudi.exe, used as a person would under wine with its real Windows platform
# plugin on an X server (Xvfb), driven with xdotool: a Windows-1251 base with a Cyrillic name
# in a folder with spaces, given on the command line; Enter in the box runs Start; the
# message comes up and is dismissed; BASE.out must be byte for byte what the Linux build
# writes, and the list, copied to the clipboard, must hold the removed lines in Cyrillic.
# Then Cancel during a large build: both outputs must end at a line, as a prefix of the
# whole run's. Called by scripts/test-windows.sh:
#   scripts/window-under-wine.sh UNZIPPED_FOLDER LINUX_BIN_FOLDER WORK_FOLDER
# with WINEPREFIX set. SCREENSHOT=FILE also saves a picture of the window after the run.
set -euo pipefail
top=$1
linux=$2
work=$3
rm -rf "$work"
mkdir -p "$work/Мои базы"

export DISPLAY=:94
Xvfb "$DISPLAY" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill $(jobs -p) 2>/dev/null || true' EXIT
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
openbox >/dev/null 2>&1 &

fail() {
    echo "the window under wine: $*" >&2
    exit 1
}
# Waits for a visible window with this exact title; prints its id.
waitWindow() {
    local title=$1 wid=""
    for _ in $(seq 300); do
        wid=$(xdotool search --onlyvisible --name "^$title\$" 2>/dev/null | tail -n 1) || true
        [ -n "$wid" ] && { echo "$wid"; return 0; }
        sleep 0.1
    done
    return 1
}
goneWindow() {
    for _ in $(seq 100); do
        xdotool search --onlyvisible --name "^$1\$" >/dev/null 2>&1 || return 0
        sleep 0.1
    done
    return 1
}
milliseconds() { date +%s%3N; }

# A small quiz base in Windows-1251: repeated questions in other letter cases.
base="$work/Мои базы/база.txt"
printf '%s\r\n' \
    'Столица Франции?|Париж' 'Capital of Italy?|Rome' 'Сколько дней в неделе?|7' \
    'СТОЛИЦА ФРАНЦИИ?|Париж' 'capital of italy?|Roma' 'Автор «Евгения Онегина»?|Пушкин' \
    'сколько дней в неделе?|семь' 'Самая длинная река?|Нил' 'ёлка|зелёная' 'ЁЛКА|зимой' |
    iconv -f UTF-8 -t CP1251 >"$base"
cp "$base" "$work/linux.txt"
"$linux/virudi-dedup" -q -r "$work/linux.rem" "$work/linux.txt"

started=$(milliseconds)
(cd "$work" && exec wine "$top/virudi.exe" "$(winepath -w "$base")") &
window=$!
wid=$(waitWindow "Virudi Editor") || fail "the window did not appear"
echo "virudi.exe under wine: the window up in $(($(milliseconds) - started)) ms" >&2
sleep 1
xdotool windowactivate --sync "$wid" 2>/dev/null || true
xdotool key --window "$wid" Return
box=$(waitWindow Virudi) || fail "no message after Enter"
[ -n "${SCREENSHOT:-}" ] && import -window root "$SCREENSHOT.message.png"
xdotool key --window "$box" Return
goneWindow Virudi || fail "the message did not go"
cmp "$base.out" "$work/linux.txt.out" || fail "BASE.out differs from the Linux build's"

# The list: clicked, all selected and copied; wine hands the clipboard to X as UTF-8.
xdotool mousemove --window "$wid" 200 150 click 1
xdotool key --window "$wid" ctrl+a ctrl+c
sleep 0.5
xclip -o -selection clipboard | tr -d '\r' >"$work/list.txt"
iconv -f CP1251 -t UTF-8 "$work/linux.rem" | tr -d '\r' >"$work/linux.rem.utf8"
printf '\n' >>"$work/list.txt"
cmp "$work/list.txt" "$work/linux.rem.utf8" ||
    fail "the list shows $(cat "$work/list.txt"), not the removed lines"
echo "virudi.exe under wine: BASE.out as on Linux, the list in Cyrillic" >&2
[ -n "${SCREENSHOT:-}" ] && import -window "$wid" -frame "$SCREENSHOT"

# Cancel during a large build: whole lines, a prefix of the whole run's outputs.
big="$work/Мои базы/большая.txt"
"$linux/genbase" 6000000 1 >"$big"
cp "$big" "$work/big.txt"
"$linux/virudi-dedup" -q -r "$work/big.rem" "$work/big.txt"
xdotool mousemove --window "$wid" 100 57 click 1  # the box, its text all selected
xdotool key --window "$wid" ctrl+a
xdotool type --window "$wid" "$(winepath -w "$big")"
started=$(milliseconds)
xdotool key --window "$wid" Return
sleep 1
xdotool key --window "$wid" Return  # the focus is on Cancel while the build runs
box=$(waitWindow Virudi) || fail "no message after Cancel"
echo "virudi.exe under wine: Cancel answered after $(($(milliseconds) - started)) ms" >&2
xdotool key --window "$box" Return
goneWindow Virudi || fail "the message did not go"
out=$(stat -c %s "$big.out")
whole=$(stat -c %s "$work/big.txt.out")
[ "$out" -lt "$whole" ] || fail "the build ended before Cancel was pressed"
[ "$(tail -c 2 "$big.out" | od -An -c | tr -d ' ')" = '\r\n' ] || fail "BASE.out ends mid-line"
cmp -n "$out" "$big.out" "$work/big.txt.out" || fail "BASE.out is not a prefix of the whole run's"
echo "virudi.exe under wine: Cancel left $out of $whole bytes of BASE.out, whole lines" >&2

xdotool key --window "$wid" alt+F4 2>/dev/null || true
wait "$window" || true
kill "$xvfb" 2>/dev/null || true
