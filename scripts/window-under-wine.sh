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

# wine's desktop belongs to the display of the session's first window: a session that began
# without one (the offscreen tests) would show nothing on this one. A new session, then,
# here and for whatever runs after.
wineserver -k 2>/dev/null || true
wineserver -w
trap 'kill $(jobs -p) 2>/dev/null || true; wineserver -k 2>/dev/null || true' EXIT

# An X server on the first free display, which it names once it is ready.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "the window under wine: Xvfb did not start in 10 s" >&2; exit 1; }
export DISPLAY=:$(cat "$work/display")
openbox >/dev/null 2>&1 &

fail() {
    echo "the window under wine: $*" >&2
    exit 1
}
# The visible windows with this title (xdotool matches names without regard to case).
windows() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | sort || true; }
# Waits for a visible window with this title that is not among those given; prints its id.
# The first start on a new X server can take wine a minute: its DirectWrite lists the fonts.
waitWindow() {
    local title=$1 known=${2:-} wid
    for _ in $(seq 1200); do
        wid=$(comm -13 <(echo "$known") <(windows "$title") | grep . | tail -n 1) || true
        [ -n "$wid" ] && { echo "$wid"; return 0; }
        sleep 0.1
    done
    return 1
}
goneWindow() {
    for _ in $(seq 100); do
        grep -qx "$2" <<<"$(windows "$1")" || return 0
        sleep 0.1
    done
    return 1
}
# Keys as a person types them: to the window that has the focus, through XTEST (wine takes
# no synthetic events).
keys() {
    xdotool windowactivate --sync "$1" >/dev/null 2>&1 || true
    shift
    xdotool key --delay 20 "$@"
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
known=$(windows Virudi)
# The window can be mapped before it has the keyboard, and an Enter typed then goes nowhere:
# it is typed once the window is the active one, and again while the build has not begun
# (BASE.out not there) and no message has come.
for _ in $(seq 100); do
    xdotool windowactivate --sync "$wid" >/dev/null 2>&1 || true
    [ "$(xdotool getactivewindow 2>/dev/null)" = "$wid" ] && break
    sleep 0.1
done
box=
for attempt in 1 2 3; do
    keys "$wid" Return
    started=$(milliseconds)
    for _ in $(seq 100); do
        box=$(comm -13 <(echo "$known") <(windows Virudi) | grep . | tail -n 1) || true
        [ -n "$box" ] || [ -e "$base.out" ] && break
        sleep 0.1
    done
    [ -n "$box" ] || [ -e "$base.out" ] && break
    echo "virudi.exe under wine: Enter went nowhere (attempt $attempt)" >&2
done
[ -n "$box" ] || box=$(waitWindow Virudi "$known") || fail "no message after Enter"
echo "virudi.exe under wine: Start to message on 10 lines in $(($(milliseconds) - started)) ms" >&2
# For the picture, the message is read as a person would, and the status line fills meanwhile
# (its timer's period is 500 ms).
if [ -n "${SCREENSHOT:-}" ]; then sleep 0.7; fi
keys "$box" Return
goneWindow Virudi "$box" || fail "the message did not go"
cmp "$base.out" "$work/linux.txt.out" || fail "BASE.out differs from the Linux build's"
if [ -n "${SCREENSHOT:-}" ]; then sleep 0.3 && import -window "$wid" -frame "$SCREENSHOT"; fi

# The list: clicked, all selected and copied; wine hands the clipboard to X as UTF-8.
xdotool windowactivate --sync "$wid" >/dev/null 2>&1 || true
xdotool mousemove --window "$wid" 200 150 click 1
keys "$wid" ctrl+a ctrl+c
for _ in $(seq 100); do  # until wine has handed the copy to X
    xclip -o -selection clipboard 2>/dev/null | tr -d '\r' >"$work/list.txt" || true
    [ -s "$work/list.txt" ] && break
    sleep 0.1
done
iconv -f CP1251 -t UTF-8 "$work/linux.rem" | tr -d '\r' >"$work/linux.rem.utf8"
printf '\n' >>"$work/list.txt"
cmp "$work/list.txt" "$work/linux.rem.utf8" ||
    fail "the list shows $(cat "$work/list.txt"), not the removed lines"
echo "virudi.exe under wine: BASE.out as on Linux, the list in Cyrillic" >&2

# Save list as... over a file that is there (another program's, then the window's own earlier
# save), through the system's dialog as a person would: the dialog asks before replacing, is
# answered Yes, and the file holds the removed lines exactly as virudi-dedup -r writes them.
mkdir -p "$work/saved"
saved="$work/saved/removed lines.txt"
printf 'an earlier file\r\n' >"$saved"
# Every visible window, by id.
allWindows() { xdotool search --onlyvisible --name . 2>/dev/null | sort || true; }
for round in 1 2; do
    xdotool mousemove --window "$wid" 200 150 click 1
    known=$(windows "Save list as")
    before=$(allWindows)
    keys "$wid" shift+F10
    # The menu: a window without a name, so it is waited for as a window that was not there.
    for _ in $(seq 100); do
        [ -n "$(comm -13 <(echo "$before") <(allWindows) | grep .)" ] && break
        sleep 0.1
    done
    xdotool key s  # Save list as... (to the menu: activating the window would close it)
    dialog=$(waitWindow "Save list as" "$known") || fail "no Save list as dialog (round $round)"
    for _ in $(seq 100); do  # until it has the keyboard: its name box takes what is typed
        [ "$(xdotool getactivewindow 2>/dev/null)" = "$dialog" ] && break
        sleep 0.1
    done
    before=$(allWindows)
    keys "$dialog" ctrl+a
    xdotool type --delay 5 "$(winepath -w "$saved")"
    keys "$dialog" Return
    # The system's question before replacing a file, in a window of its own: Yes.
    question=
    for _ in $(seq 100); do
        question=$(comm -13 <(echo "$before") <(allWindows) | grep . | tail -n 1 || true)
        [ -n "$question" ] && break
        sleep 0.1
    done
    [ -n "$question" ] || fail "no question before replacing '$saved' (round $round)"
    keys "$question" y
    goneWindow "Save list as" "$dialog" || fail "the dialog did not go (round $round)"
    for _ in $(seq 50); do
        cmp -s "$saved" "$work/linux.rem" && break
        sleep 0.1
    done
    cmp "$saved" "$work/linux.rem" || fail "Save list as... over a file: not the removed lines (round $round)"
done
echo "virudi.exe under wine: Save list as... replaced a file, twice, with the removed lines" >&2

# Start to message on the 1,000,000-line benchmark base (a sanity figure: wine is not
# Windows); the box typed into as a person would (an ASCII path: xdotool types it).
mkdir -p "$work/big bases"
bench="$work/big bases/bench base.txt"
"$linux/genbase" 1000000 1 >"$bench"
xdotool mousemove --window "$wid" 100 57 click 1
keys "$wid" ctrl+a
xdotool type --delay 5 "$(winepath -w "$bench")"
keys "$wid" Return
started=$(milliseconds)
box=$(waitWindow Virudi "$known") || fail "no message on the benchmark base"
echo "virudi.exe under wine: Start to message on 1,000,000 lines in $(($(milliseconds) - started)) ms" >&2
keys "$box" Return
goneWindow Virudi "$box" || fail "the message did not go"

# Cancel during a large build: whole lines, a prefix of the whole run's outputs.
big="$work/big bases/large base.txt"
"$linux/genbase" 6000000 1 >"$big"
cp "$big" "$work/big.txt"
"$linux/virudi-dedup" -q -r "$work/big.rem" "$work/big.txt"
xdotool mousemove --window "$wid" 100 57 click 1  # the box, its text all selected
keys "$wid" ctrl+a
xdotool type --delay 5 "$(winepath -w "$big")"
started=$(milliseconds)
keys "$wid" Return
for _ in $(seq 600); do  # until the build is writing BASE.out
    [ -s "$big.out" ] && break
    sleep 0.05
done
xdotool key space  # Cancel, which has the focus while the build runs
box=$(waitWindow Virudi "$known") || fail "no message after Cancel"
echo "virudi.exe under wine: Cancel answered after $(($(milliseconds) - started)) ms" >&2
keys "$box" Return
goneWindow Virudi "$box" || fail "the message did not go"
out=$(stat -c %s "$big.out")
whole=$(stat -c %s "$work/big.txt.out")
[ "$out" -lt "$whole" ] || fail "the build ended before Cancel was pressed"
[ "$(tail -c 2 "$big.out" | od -An -c | tr -d ' ')" = '\r\n' ] || fail "BASE.out ends mid-line"
cmp -n "$out" "$big.out" "$work/big.txt.out" || fail "BASE.out is not a prefix of the whole run's"
echo "virudi.exe under wine: Cancel left $out of $whole bytes of BASE.out, whole lines" >&2

keys "$wid" alt+F4
wait "$window" || true
kill "$xvfb" 2>/dev/null || true
