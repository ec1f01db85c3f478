#!/usr/bin/env bash
# Compares two builds of virudi-dedup on one base, in one run: the two are run in pairs, RUNS
# pairs (15 unless set), the order turned round from pair to pair. Printed: the minimum and
# the median of each with their ratio, second / first, and the median (with the quartiles) of
# the ratio within each pair, which a machine drifting between pairs disturbs least. Outputs
# go to a scratch directory and must be byte-identical.
#
#   RUNS=21 bash bench/compare.sh OLD-BINARY NEW-BINARY /tmp/virudi-bench/base-1000000.txt
set -euo pipefail
export LC_NUMERIC=C
[ $# -eq 3 ] || { echo "usage: bench/compare.sh FIRST SECOND BASE" >&2; exit 2; }
first=$1 second=$2 base=$3 runs=${RUNS:-15}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
declare -a a b
timed() {  # BINARY OUTPUT: prints the elapsed milliseconds
    local s=$EPOCHREALTIME
    "$1" -q -o "$2" "$base"
    awk -v s="$s" -v e="$EPOCHREALTIME" 'BEGIN { print (e - s) * 1000 }'
}
for ((i = 0; i < runs; i++)); do
    if ((i % 2 == 0)); then
        a+=("$(timed "$first" "$work/first")")
        b+=("$(timed "$second" "$work/second")")
    else
        b+=("$(timed "$second" "$work/second")")
        a+=("$(timed "$first" "$work/first")")
    fi
done
cmp -s "$work/first" "$work/second" || { echo "the outputs differ" >&2; exit 1; }
stats() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[1], v[int((NR + 1) / 2)] }'; }
read -r minA medA <<<"$(stats "${a[@]}")"
read -r minB medB <<<"$(stats "${b[@]}")"
pairs=$(for ((i = 0; i < runs; i++)); do echo "${b[i]} ${a[i]}"; done |
    awk '{ print $1 / $2 }' | sort -g | awk '{ v[NR] = $1 } END {
        printf "%.3f (quartiles %.3f-%.3f)", v[int((NR + 1) / 2)], v[int(NR / 4) + 1], v[int(3 * NR / 4)] }')
awk -v a="$minA" -v b="$minB" -v c="$medA" -v d="$medB" -v n="$runs" -v p="$pairs" 'BEGIN {
    printf "%d runs each: min %.1f ms -> %.1f ms (%.3f), median %.1f ms -> %.1f ms (%.3f), pairs %s\n",
           n, a, b, b / a, c, d, d / c, p }'
