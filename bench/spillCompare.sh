#!/usr/bin/env bash
# Every output of virudi-dedup past a memory budget against the same run in memory, byte for
# byte: the 10M, 30M and 100M bases in both encodings (made by bench/scaling.sh or
# bench/beyondMemory.sh into $VIRUDI_BENCH_DATA, default /tmp/virudi-bench; missing ones are
# skipped) with -m 64M, 256M and 1G; at 10M with -o, -r and -w, and the two 10M bases as one
# run with the 1M base as a known base. One line a run: the partitions, and whether every
# output was the same.
set -u
cd "$(dirname "$0")/.."
T=$PWD/build/bin/virudi-dedup
D=${VIRUDI_BENCH_DATA:-/tmp/virudi-bench}
O=$(mktemp -d)
trap 'rm -rf "$O"' EXIT
check() {  # NAME ARGS...: in memory, then with each budget
    local name=$1; shift
    rm -f $O/*
    "$T" -q -m 12G "$@" 2>/dev/null
    for f in $O/*; do mv "$f" "$f.mem"; done
    for m in 64M 256M 1G; do
        local err; err=$("$T" -m $m "$@" 2>&1 | grep -o 'did not fit in [^:]*: [0-9]* partitions')
        local same=yes
        for f in $O/*.mem; do cmp -s "$f" "${f%.mem}" || same=NO; done
        echo "$name -m $m: ${err:-no spill}; outputs identical: $same ($(ls $O/*.mem | wc -l) files)"
        for f in $O/*.mem; do rm -f "${f%.mem}"; done
    done
}
for size in 10000000 30000000 100000000; do
    for enc in txt utf8.txt; do
        b=$D/base-$size.$enc
        [ -s "$b" ] || continue
        if [ $size = 10000000 ]; then
            check "$size $enc -o -r -w" -o $O/out -r $O/rem -w $O/why $b
        else
            check "$size $enc -o" -o $O/out $b
        fi
    done
done
check "10M cp1251 + 10M utf8, -k 1M, merged -o -r -w" -k $D/base-1000000.txt -o $O/out -r $O/rem -w $O/why $D/base-10000000.txt $D/base-10000000.utf8.txt
