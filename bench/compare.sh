#!/usr/bin/env bash
# Compares builds of virudi-dedup on one base, in one run: RUNS rounds (15 unless set), each
# running every build once, the order turned round from round to round. Printed for each
# build: the minimum and the median, their ratios to the first build's, and the median (with
# the quartiles) of the ratio to the first build within each round, which a machine drifting
# between rounds disturbs least. Outputs go to a scratch directory and must be byte-identical.
# IDLE=SECONDS waits that long before each run, as bench/run.sh's `sync` often does: memory
# left free for a few seconds can go back to the host of a virtual machine, which then makes
# each new page cost far more when first touched.
#
#   RUNS=21 bash bench/compare.sh OLD-BINARY NEW-BINARY [MORE-BINARIES...] /tmp/virudi-bench/base-1000000.txt
set -euo pipefail
export LC_NUMERIC=C
[ $# -ge 3 ] || { echo "usage: bench/compare.sh FIRST SECOND [MORE...] BASE" >&2; exit 2; }
builds=("${@:1:$#-1}")
base=${!#}
n=${#builds[@]} runs=${RUNS:-15}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
declare -A t
timed() {  # BINARY OUTPUT: prints the elapsed milliseconds
    sleep "${IDLE:-0}"
    local s=$EPOCHREALTIME
    "$1" -q -o "$2" "$base"
    awk -v s="$s" -v e="$EPOCHREALTIME" 'BEGIN { print (e - s) * 1000 }'
}
for ((r = 0; r < runs; r++)); do
    for ((j = 0; j < n; j++)); do
        k=$(((j + r) % n))
        t[$r,$k]=$(timed "${builds[k]}" "$work/out-$k")
    done
done
for ((k = 1; k < n; k++)); do
    cmp -s "$work/out-0" "$work/out-$k" || { echo "the outputs of ${builds[0]} and ${builds[k]} differ" >&2; exit 1; }
done
stats() { sort -g | awk '{ v[NR] = $1 } END { print v[1], v[int((NR + 1) / 2)], v[int(NR / 4) + 1], v[int(3 * NR / 4)] }'; }
read -r min0 med0 _ _ <<<"$(for ((r = 0; r < runs; r++)); do echo "${t[$r,0]}"; done | stats)"
printf '%d rounds; %s: min %.1f ms, median %.1f ms\n' "$runs" "${builds[0]}" "$min0" "$med0"
for ((k = 1; k < n; k++)); do
    read -r mink medk _ _ <<<"$(for ((r = 0; r < runs; r++)); do echo "${t[$r,$k]}"; done | stats)"
    read -r _ medr q1 q3 <<<"$(for ((r = 0; r < runs; r++)); do
        awk -v a="${t[$r,$k]}" -v b="${t[$r,0]}" 'BEGIN { print a / b }'
    done | stats)"
    awk -v name="${builds[k]}" -v a="$min0" -v b="$mink" -v c="$med0" -v d="$medk" -v m="$medr" \
        -v q1="$q1" -v q3="$q3" 'BEGIN {
        printf "%s: min %.1f ms (%.3f), median %.1f ms (%.3f), within rounds %.3f (quartiles %.3f-%.3f)\n",
               name, b, b / a, d, d / c, m, q1, q3 }'
done
