#!/usr/bin/env bash
# Compares builds of the window on one base, in one run: ROUNDS rounds (5 unless set), each
# running `virudi-dedup -q -o OUT BASE` (timed, with its peak memory) and then every build's
# windowBench once, in the order given. Prints one line a round: virudi-dedup's seconds and peak
# KiB, then each windowBench's own line (see bench/windowBench.cpp for its fields). ARGS are
# given to each windowBench before the base (--runs 2, say).
#
#   ROUNDS=5 bash bench/compare-window.sh build/bin /tmp/old/build/bin /tmp/virudi-bench/base-10000000.txt
# (the first folder's virudi-dedup is the one timed)
set -euo pipefail
export LC_NUMERIC=C QT_QPA_PLATFORM=offscreen
[ $# -ge 2 ] || { echo "usage: bench/compare-window.sh BIN-FOLDER [MORE-BIN-FOLDERS...] BASE" >&2; exit 2; }
folders=("${@:1:$#-1}")
base=${!#}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for round in $(seq "${ROUNDS:-5}"); do
    # What the program before wrote is written out first (sync), not during the next one's
    # time: a window's new base and list, left dirty, would slow the next virudi-dedup.
    sync
    s=$EPOCHREALTIME
    /usr/bin/time -f %M -o "$work/peak" "${folders[0]}/virudi-dedup" -q -o "$work/out" "$base"
    line="round $round: virudi-dedup $(awk -v s="$s" -v e="$EPOCHREALTIME" 'BEGIN { printf "%.3f", e - s }') s, $(cat "$work/peak") KiB"
    for folder in "${folders[@]}"; do
        sync
        # shellcheck disable=SC2086  # ARGS are words
        line+=" | $folder: $("$folder/windowBench" ${ARGS:-} "$base" 2>/dev/null)"
    done
    echo "$line"
done
