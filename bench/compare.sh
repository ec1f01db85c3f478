#!/usr/bin/env bash
# Compares two builds of virudi-dedup on one base, in one run: the two are run in turn, RUNS
# times each (15 unless set), and the minimum and the median of each are printed with their
# ratio, second / first. Outputs go to a scratch directory and must be byte-identical.
#
#   RUNS=21 bash bench/compare.sh OLD-BINARY NEW-BINARY /tmp/virudi-bench/base-1000000.txt
set -euo pipefail
export LC_NUMERIC=C
[ $# -eq 3 ] || { echo "usage: bench/compare.sh FIRST SECOND BASE" >&2; exit 2; }
first=$1 second=$2 base=$3 runs=${RUNS:-15}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
declare -a a b
for ((i = 0; i < runs; i++)); do
    s=$EPOCHREALTIME; "$first" -q -o "$work/first" "$base"; a+=("$(awk -v s="$s" -v e="$EPOCHREALTIME" 'BEGIN { print (e - s) * 1000 }')")
    s=$EPOCHREALTIME; "$second" -q -o "$work/second" "$base"; b+=("$(awk -v s="$s" -v e="$EPOCHREALTIME" 'BEGIN { print (e - s) * 1000 }')")
done
cmp -s "$work/first" "$work/second" || { echo "the outputs differ" >&2; exit 1; }
stats() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[1], v[int((NR + 1) / 2)] }'; }
read -r minA medA <<<"$(stats "${a[@]}")"
read -r minB medB <<<"$(stats "${b[@]}")"
awk -v a="$minA" -v b="$minB" -v c="$medA" -v d="$medB" -v n="$runs" 'BEGIN {
    printf "%d runs each: min %.1f ms -> %.1f ms (%.3f), median %.1f ms -> %.1f ms (%.3f)\n",
           n, a, b, b / a, c, d, d / c }'
