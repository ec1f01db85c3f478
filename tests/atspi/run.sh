#!/usr/bin/env bash
# Runs atspiTest.py against the window the way a screen reader meets it: a session bus of its
# own (dbus-run-session), the accessibility bus on it (at-spi-bus-launcher), an X server
# (Xvfb) and Qt's AT-SPI bridge switched on. Exits 77 (skipped, with the reason) where one of
# them cannot be had.
#   tests/atspi/run.sh VIRUDI VIRUDI_DEDUP
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
skip() {
    echo "skipped: $*"
    exit 77
}
[ -n "${VIRUDI_ATSPI_INSIDE:-}" ] || {
    command -v dbus-run-session >/dev/null || skip "no dbus-run-session (package dbus)"
    command -v Xvfb >/dev/null || skip "no Xvfb (package xvfb)"
    [ -x /usr/libexec/at-spi-bus-launcher ] || skip "no at-spi-bus-launcher (package at-spi2-core)"
    /usr/bin/python3 -c 'import pyatspi' 2>/dev/null || skip "no pyatspi (package python3-pyatspi)"
    exec env VIRUDI_ATSPI_INSIDE=1 dbus-run-session -- bash "$0" "$@"
}
work=$(mktemp -d)
cleanup() {
    # The X server is waited for: one still going away when the next starts would take the
    # new one's socket with it.
    kill $(jobs -p) 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
# -noreset: an X server resets when its last client goes (the accessibility bus's launcher
# looks at the display and leaves), and a window connecting meanwhile is turned away.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$work/display" >/dev/null 2>&1 &
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || skip "Xvfb did not start in 10 s"
export DISPLAY=:$(cat "$work/display")
/usr/libexec/at-spi-bus-launcher --launch-immediately >"$work/bus.log" 2>&1 &
# Qt's own settings and caches in a folder of the test's own.
export XDG_CONFIG_HOME=$work/config HOME=$work
/usr/bin/python3 "$here/atspiTest.py" "$1" "$2" "$work"
