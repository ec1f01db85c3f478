#!/usr/bin/env bash
# virudi-dedup on the machine's cores against the floor of its job, `cat BASE > OUT` (read the
# base once, write it once), in one run: RUNS rounds (5 unless set), each running the copy and
# the build once, in turns; printed, the median of the ratio within each round. Then, with
# CORES="1 2 4 8 15" (the default: 1, 2, 4, 8 and every core), the build given that many cores
# by taskset, with its default threads: the median wall time of RUNS runs, and the speed-up
# over the first count given. The outputs of every run must be byte-identical.
#
#   RUNS=5 bash bench/cores.sh build/bin/virudi-dedup /tmp/virudi-bench/base-10000000.utf8.txt
set -euo pipefail
export LC_NUMERIC=C
[ $# -eq 2 ] || { echo "usage: bench/cores.sh VIRUDI-DEDUP BASE" >&2; exit 2; }
tool=$1 base=$2 runs=${RUNS:-5}
cores=$(nproc)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ms() {  # COMMAND...: runs it, prints the elapsed milliseconds
    local s=$EPOCHREALTIME
    "$@"
    awk -v s="$s" -v e="$EPOCHREALTIME" 'BEGIN { print (e - s) * 1000 }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratios=()
for ((r = 0; r < runs; r++)); do
    if ((r % 2 == 0)); then
        c=$(ms sh -c 'cat "$1" > "$2"' sh "$base" "$work/copy")
        v=$(ms "$tool" -q -o "$work/out" "$base")
    else
        v=$(ms "$tool" -q -o "$work/out" "$base")
        c=$(ms sh -c 'cat "$1" > "$2"' sh "$base" "$work/copy")
    fi
    ratios+=("$(awk -v a="$v" -v b="$c" 'BEGIN { print a / b }')")
    echo "round $r: copy $c ms, virudi-dedup $v ms" >&2
done
printf '%s on %d cores: %.2fx the copy (median of %d rounds)\n' "$(basename "$base")" "$cores" \
    "$(printf '%s\n' "${ratios[@]}" | median)" "$runs"
rm -f "$work/copy"  # a large base's outputs are held one at a time
one="" first=""
for k in ${CORES:-1 2 4 8 $cores}; do
    ((k <= cores)) || continue
    times=()
    for ((r = 0; r < runs; r++)); do
        times+=("$(ms taskset -c "0-$((k - 1))" "$tool" -q -o "$work/cores-$k" "$base")")
    done
    cmp -s "$work/out" "$work/cores-$k" || { echo "the output on $k cores differs" >&2; exit 1; }
    rm -f "$work/cores-$k"
    t=$(printf '%s\n' "${times[@]}" | median)
    one=${one:-$t} first=${first:-$k}
    awk -v k="$k" -v t="$t" -v one="$one" -v first="$first" \
        'BEGIN { printf "%2d cores: %.0f ms, %.2fx %d core(s)\n", k, t, one / t, first }'
done
