#!/usr/bin/env bash
# How the time grows from the 1,000,000-line base to the 10,000,000-line one, for
# virudi-dedup and for the `cat` floor, with every run starting from the same state of memory
# (bench/run.sh's runs do not: each follows a `sync` whose length depends on what ran before).
# Rounds of four runs (virudi-dedup and `cat` on each base), each after a `sync` and then
#   IDLE=SECONDS  that long idle: on a virtual machine whose host takes back memory left free
#                 for a few seconds, every run then pays for new memory in full, or
#   WARM=MIB      touchMemory taking and giving back that much: every run finds memory that is
#                 cheap to take, as on a machine without such a host.
# Outputs go where bench/run.sh's go, so that each run empties the one before, as there.
#
#   RUNS=7 WARM=1024 bash bench/scaling.sh [BINARY]
#   RUNS=7 IDLE=3 bash bench/scaling.sh [BINARY]
set -euo pipefail
export LC_NUMERIC=C
cd "$(dirname "$0")/.."
cmake --preset default -DVIRUDI_BENCH=ON >/dev/null  # the default build, with the benchmarks
cmake --build --preset default >/dev/null
bin=$PWD/build/bin
tool=${1:-$bin/virudi-dedup}
runs=${RUNS:-5}
data=${VIRUDI_BENCH_DATA:-/tmp/virudi-bench}
[ -n "${IDLE:-}" ] || [ -n "${WARM:-}" ] || { echo "set IDLE=SECONDS or WARM=MIB" >&2; exit 2; }
[ -z "${WARM:-}" ] || [ -x "$bin/touchMemory" ] || { echo "build touchMemory first" >&2; exit 2; }
mkdir -p "$data"
for n in 1000000 10000000; do
    [ -s "$data/base-$n.txt" ] || "$bin/genbase" "$n" 1 >"$data/base-$n.txt"
done
cat "$data/base-1000000.txt" "$data/base-10000000.txt" >/dev/null  # warm the cache

declare -A times=()
for ((r = 0; r < runs; r++)); do
    for run in virudi,1000000 virudi,10000000 cat,1000000 cat,10000000; do
        base="$data/base-${run#*,}.txt"
        sync
        if [ -n "${IDLE:-}" ]; then sleep "$IDLE"; fi
        if [ -n "${WARM:-}" ]; then "$bin/touchMemory" "$WARM"; fi
        s=$EPOCHREALTIME
        case $run in
            virudi,*) "$tool" -q "$base" ;;
            cat,*) cat "$base" >"$data/out-${run#*,}.cat" ;;
        esac
        times[$run]+=" $(awk -v s="$s" -v e="$EPOCHREALTIME" 'BEGIN { printf "%.3f", e - s }')"
    done
done
median() { printf '%s\n' $1 | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
rm -f "$data"/out-*.cat "$data"/base-1000000.txt.out "$data"/base-10000000.txt.out
before="a sync${IDLE:+, $IDLE s idle}${WARM:+, touchMemory $WARM}"
echo "$runs rounds, each run after $before:"
for what in virudi cat; do
    small=$(median "${times[$what,1000000]}") large=$(median "${times[$what,10000000]}")
    awk -v w="$what" -v a="$small" -v b="$large" \
        'BEGIN { printf "%s: 1M %.3f s, 10M %.3f s, 10M / 1M %.2fx\n", w, a, b, b / a }'
done
