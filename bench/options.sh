#!/usr/bin/env bash
# What the choices of which line stays and where a key ends cost, on one base, in one run:
# RUNS rounds (9 unless set), each running, in an order turned round from round to round,
#   first   virudi-dedup BASE               (the default, the reference)
#   last    virudi-dedup --keep last BASE
#   counts  virudi-dedup -c COUNTS BASE
#   tab     virudi-dedup -t tab TABBED      (BASE with its first '|' of each line a TAB)
# Printed for each: the median time and the median of its ratio to `first` within each round.
# The tab run's output must be the first run's with that TAB for '|' again.
#
#   bash bench/options.sh build/bin/virudi-dedup /tmp/virudi-bench/base-10000000.utf8.txt
set -euo pipefail
export LC_NUMERIC=C
[ $# -eq 2 ] || { echo "usage: bench/options.sh VIRUDI-DEDUP BASE" >&2; exit 2; }
tool=$1 base=$2 runs=${RUNS:-9}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A base whose lines hold no TAB: its first '|' becomes one.
if grep -q $'\t' "$base"; then
    echo "bench/options.sh: $base holds a TAB" >&2
    exit 2
fi
sed 's/|/\t/' "$base" >"$work/tabbed"
names=(first last counts tab)
run() {  # NAME: prints the elapsed milliseconds
    local s=$EPOCHREALTIME
    case $1 in
        first) "$tool" -q -o "$work/first.out" "$base" ;;
        last) "$tool" -q --keep last -o "$work/last.out" "$base" ;;
        counts) "$tool" -q -c "$work/counts" -o "$work/counts.out" "$base" ;;
        tab) "$tool" -q -t tab -o "$work/tab.out" "$work/tabbed" ;;
    esac
    awk -v s="$s" -v e="$EPOCHREALTIME" 'BEGIN { print (e - s) * 1000 }'
}
declare -A t
for ((r = 0; r < runs; r++)); do
    for ((j = 0; j < ${#names[@]}; j++)); do
        k=$(((j + r) % ${#names[@]}))
        t[$r,$k]=$(run "${names[k]}")
    done
done
cmp -s "$work/first.out" "$work/counts.out" || { echo "-c changed the new base" >&2; exit 1; }
sed 's/\t/|/' "$work/tab.out" | cmp -s - "$work/first.out" ||
    { echo "the TAB base's new base is not the '|' one's" >&2; exit 1; }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
printf '%d rounds on %s (%s cores)\n' "$runs" "$base" "$(nproc)"
for ((k = 0; k < ${#names[@]}; k++)); do
    med=$(for ((r = 0; r < runs; r++)); do echo "${t[$r,$k]}"; done | median)
    ratio=$(for ((r = 0; r < runs; r++)); do
        awk -v a="${t[$r,$k]}" -v b="${t[$r,0]}" 'BEGIN { print a / b }'
    done | median)
    printf '%-7s median %8.1f ms, within rounds %.3f of first\n' "${names[k]}" "$med" "$ratio"
done
