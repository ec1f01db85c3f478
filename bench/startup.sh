#!/usr/bin/env bash
# What a run on a tiny base costs, for builds of virudi-dedup side by side (linked statically
# or not, say): 500 runs of each on a 3-line base, in interleaved blocks of 50, the shell's
# fork and exec included. Prints the mean time of a run for each.
#
#   bash bench/startup.sh BINARY [MORE-BINARIES...]
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'a|1\nA|2\nb|3\n' >"$work/base.txt"
declare -A total
for _ in $(seq 10); do
    for bin in "$@"; do
        start=$(date +%s%N)
        for _ in $(seq 50); do "$bin" -q -o "$work/out.txt" "$work/base.txt"; done
        total[$bin]=$((${total[$bin]:-0} + $(date +%s%N) - start))
    done
done
for bin in "$@"; do
    echo "$bin: $((total[$bin] / 500 / 1000)) µs per run (500 runs)"
done
