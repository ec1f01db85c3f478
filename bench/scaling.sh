#!/usr/bin/env bash
# How virudi-dedup's cost grows with the base, from 1M to 100M lines, beside the `cat` floor:
# rounds in which every size takes its turn, virudi-dedup and `cat` interleaved, each run
# after a `sync`. Printed for each size: the median wall time of both, and virudi-dedup's
# median CPU time (user + system, and the system's part) and peak memory, each also per line,
# and their ratios to the 10M figures; for the CPU per line also the median of its ratios to
# 10M's within each round, which this machine's drift from minute to minute disturbs least.
#
# The bases are the generator's quiz bases in UTF-8 (CP1251=1: in Windows-1251), made on
# demand into $VIRUDI_BENCH_DATA (default /tmp/virudi-bench). The 1M and 10M ones are kept
# there, as bench/run.sh keeps them; the larger ones are removed afterwards (100M is about
# 8.7 GB of UTF-8 text and its run needs about 4 GB of memory; KEEP=1 keeps them).
#   SIZES="1000000 10000000"  the sizes (default 1M, 10M, 30M and 100M)
#   RUNS=N                    rounds (default 3)
#   IDLE=SECONDS              idle after each sync: on a virtual machine whose host takes
#                             back memory left free for a few seconds, every run then pays for
#                             new memory in full
#   WARM=MIB                  touchMemory taking and giving back that much before each run:
#                             every run finds memory that is cheap to take
#   MEMORY=SIZE               also virudi-dedup -m SIZE in each round (its keys on disk past
#                             SIZE, in $TMPDIR): its wall time, the ratio to the run in memory
#                             and its peak, its output compared with the one in memory's
#
#   RUNS=3 bash bench/scaling.sh [BINARY]
set -euo pipefail
export LC_NUMERIC=C
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages time
cmake --preset default -DVIRUDI_BENCH=ON >/dev/null  # the default build, with the benchmarks
cmake --build --preset default >/dev/null
bin=$PWD/build/bin
tool=${1:-$bin/virudi-dedup}
runs=${RUNS:-3}
sizes=(${SIZES:-1000000 10000000 30000000 100000000})
data=${VIRUDI_BENCH_DATA:-/tmp/virudi-bench}
mkdir -p "$data"

made=()  # the bases this run made and removes
cleanup() { rm -f "${made[@]}" "$data"/scaling-*.out "$data/scaling-time.txt" "$data/scaling-memory.kept"; }
trap cleanup EXIT
makeBase() {  # SIZE: sets `base` to that size's base, made if missing
    local n=$1 plain=$data/base-$1.txt utf8=$data/base-$1.utf8.txt
    local keep=${KEEP:-} madePlain=
    ((n > 10000000)) || keep=1
    if [ ! -s "$plain" ] && { [ -n "${CP1251:-}" ] || [ ! -s "$utf8" ]; }; then
        "$bin/genbase" "$n" 1 >"$plain"
        madePlain=1
        [ -n "$keep" ] || made+=("$plain")
    fi
    base=$plain
    [ -z "${CP1251:-}" ] || return 0
    if [ ! -s "$utf8" ]; then
        iconv -f CP1251 -t UTF-8 "$plain" >"$utf8"
        [ -n "$keep" ] || made+=("$utf8")
        # A Windows-1251 base made only for this one goes at once, out of the page cache.
        if [ -n "$madePlain" ] && [ -z "$keep" ]; then rm -f "$plain"; fi
    fi
    base=$utf8
}
median() { printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

declare -A bases W C Y P K  # each size's base and its runs: wall, CPU, system, peak KiB, cat's wall
declare -A MW MP            # with -m MEMORY: wall, peak KiB
differ=0                    # runs with -m MEMORY whose output was not the one in memory's
declare -A cpuAt      # CPU of size n in round r, for the ratios within rounds
for n in "${sizes[@]}"; do
    makeBase "$n"
    bases[$n]=$base
done
# The sizes take turns within each round, so that the machine drifting between rounds falls
# on every size alike and the ratios to 10M within a round are the least disturbed.
for ((r = 0; r < runs; r++)); do
    for n in "${sizes[@]}"; do
        base=${bases[$n]}
        # Only this size's base in the page cache, where every run reads it from, as on the
        # machine of a user with one base: the others' bases (12 GB with 100M's) would take
        # the memory the run needs, and the kernel would reclaim it during the run.
        for m in "${sizes[@]}"; do
            [ "$m" = "$n" ] || dd if="${bases[$m]}" iflag=nocache count=0 status=none
        done
        cat "$base" >/dev/null
        for what in virudi cat ${MEMORY:+memory}; do
            rm -f "$data"/scaling-*.out
            sync
            if [ -n "${IDLE:-}" ]; then sleep "$IDLE"; fi
            if [ -n "${WARM:-}" ]; then "$bin/touchMemory" "$WARM"; fi
            s=$EPOCHREALTIME
            case $what in
                virudi)
                    /usr/bin/time -f '%U %S %M' -o "$data/scaling-time.txt" \
                        "$tool" -q -o "$data/scaling-virudi.out" "$base"
                    e=$EPOCHREALTIME
                    read -r user sys kb <"$data/scaling-time.txt"
                    W[$n]+=" $(awk -v s="$s" -v e="$e" 'BEGIN { print e - s }')"
                    cpuAt[$n,$r]=$(awk -v u="$user" -v y="$sys" 'BEGIN { print u + y }')
                    C[$n]+=" ${cpuAt[$n,$r]}"
                    Y[$n]+=" $sys"
                    P[$n]+=" $kb"
                    [ -z "${MEMORY:-}" ] || mv "$data/scaling-virudi.out" "$data/scaling-memory.kept"
                    ;;
                memory)
                    /usr/bin/time -f '%M' -o "$data/scaling-time.txt" \
                        "$tool" -q -m "$MEMORY" -o "$data/scaling-spill.out" "$base"
                    e=$EPOCHREALTIME
                    MW[$n]+=" $(awk -v s="$s" -v e="$e" 'BEGIN { print e - s }')"
                    MP[$n]+=" $(cat "$data/scaling-time.txt")"
                    cmp -s "$data/scaling-spill.out" "$data/scaling-memory.kept" || differ=$((differ + 1))
                    rm -f "$data/scaling-memory.kept"
                    ;;
                cat)
                    cat "$base" >"$data/scaling-cat.out"
                    e=$EPOCHREALTIME
                    K[$n]+=" $(awk -v s="$s" -v e="$e" 'BEGIN { print e - s }')"
                    ;;
            esac
        done
        rm -f "$data"/scaling-*.out
    done
done
declare -A wall cpu sys peak catWall within
ref=10000000
for n in "${sizes[@]}"; do
    wall[$n]=$(median ${W[$n]}) cpu[$n]=$(median ${C[$n]}) peak[$n]=$(median ${P[$n]})
    sys[$n]=$(median ${Y[$n]}) catWall[$n]=$(median ${K[$n]})
    echo "$n lines: virudi-dedup${W[$n]} s (CPU${C[$n]} s), cat${K[$n]} s" >&2
    if [ -n "${cpuAt[$ref,0]:-}" ]; then  # CPU per line against 10M's in the same round
        ratios=()
        for ((r = 0; r < runs; r++)); do
            ratios+=("$(awk -v c="${cpuAt[$n,$r]}" -v rc="${cpuAt[$ref,$r]}" -v n="$n" -v rn="$ref" \
                'BEGIN { print (c / n) / (rc / rn) }')")
        done
        within[$n]=$(median "${ratios[@]}")
    fi
done

before="a sync${IDLE:+, $IDLE s idle}${WARM:+, touchMemory $WARM}"
echo "$(basename "$tool") on the ${CP1251:+Windows-1251}${CP1251:-UTF-8} bases, medians of $runs rounds, each run after $before:"
echo "| lines | wall s | cat s | CPU s | CPU per line | x 10M | x 10M within rounds | system per line | peak MiB | peak per line | x 10M |"
echo "|---|---|---|---|---|---|---|---|---|---|---|"
for n in "${sizes[@]}"; do
    awk -v n="$n" -v w="${wall[$n]}" -v k="${catWall[$n]}" -v c="${cpu[$n]}" -v p="${peak[$n]}" -v y="${sys[$n]}" \
        -v rc="${cpu[$ref]:-0}" -v rp="${peak[$ref]:-0}" -v rn="$ref" -v wr="${within[$n]:-}" 'BEGIN {
        cl = c / n * 1e9; pl = p * 1024 / n
        cx = rc > 0 ? sprintf("%.2f", cl / (rc / rn * 1e9)) : "-"
        px = rp > 0 ? sprintf("%.2f", pl / (rp * 1024 / rn)) : "-"
        wx = wr != "" ? sprintf("%.2f", wr) : "-"
        printf "| %dM | %.3f | %.3f | %.2f | %.0f ns | %s | %s | %.0f ns | %.1f | %.1f B | %s |\n",
            n / 1e6, w, k, c, cl, cx, wx, y / n * 1e9, p / 1024, pl, px }'
done
if [ -n "${MEMORY:-}" ]; then
    echo
    echo "With -m $MEMORY (medians; $differ run(s) whose output differed from the one in memory):"
    echo "| lines | wall s | x in memory | peak MiB |"
    echo "|---|---|---|---|"
    for n in "${sizes[@]}"; do
        awk -v n="$n" -v w="$(median ${MW[$n]})" -v rw="${wall[$n]}" -v p="$(median ${MP[$n]})" \
            'BEGIN { printf "| %dM | %.3f | %.2f | %.1f |\n", n / 1e6, w, w / rw, p / 1024 }'
        echo "$n lines with -m $MEMORY:${MW[$n]} s" >&2
    done
fi
if [ -n "${wall[$ref]:-}" ]; then
    for n in "${sizes[@]}"; do
        ((n > ref)) || continue
        awk -v n="$n" -v w="${wall[$n]}" -v k="${catWall[$n]}" -v rw="${wall[$ref]}" -v rk="${catWall[$ref]}" \
            'BEGIN { printf "%dM against 10M: wall %.2fx (cat %.2fx) for %.0fx the lines\n", n / 1e6, w / rw, k / rk, n / 1e7 }'
    done
fi
