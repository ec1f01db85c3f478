#!/usr/bin/env bash
# What looking for similar keys costs, in one run: RUNS rounds (5 unless set), each running, in
# an order turned round from round to round,
#   plain    virudi-dedup BASE                  (the reference)
#   similar  virudi-dedup --similar ROWS BASE
# on two bases made from BASE (UTF-8 or Windows-1251 quiz lines):
#   planted  BASE with a copy of every 30th line after it, an "a" put into its question:
#            about 3 % near keys
#   opening  BASE with a third of its questions behind the same 25 characters
# Printed for each: the median times, the median of the within-round ratios, and the peak
# memory of each (GNU time). The outputs of both runs must be the same.
#
#   bash bench/similar.sh build/bin/virudi-dedup /tmp/virudi-bench/base-10000000.utf8.txt
#   taskset -c 0-1 bash bench/similar.sh ...   (two cores)
set -euo pipefail
export LC_NUMERIC=C
[ $# -eq 2 ] || { echo "usage: bench/similar.sh VIRUDI-DEDUP BASE" >&2; exit 2; }
tool=$1 base=$2 runs=${RUNS:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Byte-wise, so that either encoding goes: the "a" goes before a byte that cannot be within a
# UTF-8 character (nor is the separator).
LC_ALL=C awk 'BEGIN { srand(7) }
{ print }
NR % 30 == 0 {
    bar = index($0, "|")
    for (tries = 0; bar > 4 && tries < 20; tries++) {
        at = 2 + int(rand() * (bar - 2))
        c = substr($0, at, 1)
        if (c < "\200" || c >= "\300") {
            print substr($0, 1, at - 1) "a" substr($0, at)
            break
        }
    }
}' "$base" >"$work/planted"
LC_ALL=C awk 'NR % 3 == 0 { printf "Which of these is the answer: " } { print }' "$base" \
    >"$work/opening"
run() {  # KIND BASE: prints the elapsed milliseconds and the peak memory in KiB
    local kind=$1 input=$2 s=$EPOCHREALTIME
    if [ "$kind" = plain ]; then
        /usr/bin/time -f %M -o "$work/mem" "$tool" -q -o "$work/plain.out" "$input"
    else
        /usr/bin/time -f %M -o "$work/mem" "$tool" -q -o "$work/similar.out" \
            --similar "$work/rows" "$input"
    fi
    awk -v s="$s" -v e="$EPOCHREALTIME" -v m="$(tail -1 "$work/mem")" \
        'BEGIN { print (e - s) * 1000, m }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
echo "$(nproc) cores given; $(wc -l <"$base") lines of $base"
for name in planted opening; do
    input=$work/$name
    : >"$work/p" && : >"$work/s" && : >"$work/ratio" && : >"$work/pm" && : >"$work/sm"
    for ((r = 0; r < runs; r++)); do
        if ((r % 2 == 0)); then
            read -r p pm < <(run plain "$input")
            read -r q qm < <(run similar "$input")
        else
            read -r q qm < <(run similar "$input")
            read -r p pm < <(run plain "$input")
        fi
        cmp -s "$work/plain.out" "$work/similar.out" || { echo "outputs differ" >&2; exit 1; }
        echo "$p" >>"$work/p" && echo "$q" >>"$work/s" && echo "$pm" >>"$work/pm" && echo "$qm" >>"$work/sm"
        awk -v p="$p" -v q="$q" 'BEGIN { print q / p }' >>"$work/ratio"
    done
    printf '%-8s plain %6.0f ms %5.0f MiB  similar %6.0f ms %5.0f MiB  ratio %.2f  memory %.2f  rows %s\n' \
        "$name" "$(median <"$work/p")" "$(($(median <"$work/pm") / 1024))" \
        "$(median <"$work/s")" "$(($(median <"$work/sm") / 1024))" "$(median <"$work/ratio")" \
        "$(awk -v a="$(median <"$work/sm")" -v b="$(median <"$work/pm")" 'BEGIN { print a / b }')" \
        "$(wc -l <"$work/rows")"
done
