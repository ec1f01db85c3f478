#!/usr/bin/env bash
# A base past a memory budget, in one run: virudi-dedup in memory, virudi-dedup -m MEMORY
# (its keys on disk past it), `sort -f -u -S MEMORY` on the key (which loses the input order;
# for reference) and DuckDB with memory_limit = MEMORY (bench/duckdb, its npm package), each
# after a `sync`, with its wall time and peak memory. The output of -m MEMORY is compared with
# the one in memory byte for byte, DuckDB's (LF endings) by its lines.
#
#   SIZE=100000000  the base's lines (the generator's UTF-8 quiz base; CP1251=1: Windows-1251)
#   MEMORY=1G       the budget
#   TOOLS="memory budget sort duckdb"   which to run (memory: virudi-dedup without a budget)
#   RUNS=1          rounds
#
# The base is made in $VIRUDI_BENCH_DATA (default /tmp/virudi-bench) and kept; temporary
# files go to $TMPDIR (default /tmp). 100M lines are about 8.7 GB of UTF-8 text.
set -euo pipefail
export LC_NUMERIC=C
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages time
command -v npm >/dev/null || ensure_packages nodejs npm
cmake --preset default -DVIRUDI_BENCH=ON >/dev/null
cmake --build --preset default >/dev/null
bin=$PWD/build/bin
n=${SIZE:-100000000}
memory=${MEMORY:-1G}
runs=${RUNS:-1}
tools=(${TOOLS:-memory budget sort duckdb})
data=${VIRUDI_BENCH_DATA:-/tmp/virudi-bench}
temp=${TMPDIR:-/tmp}
mkdir -p "$data"
if [[ " ${tools[*]} " == *" duckdb "* ]] && [ ! -d bench/duckdb/node_modules/@duckdb/node-api ]; then
    (cd bench/duckdb && npm install --no-audit --no-fund --silent)
fi

plain=$data/base-$n.txt base=$data/base-$n.utf8.txt
[ -z "${CP1251:-}" ] || base=$plain
if [ ! -s "$base" ]; then
    [ -s "$plain" ] || "$bin/genbase" "$n" 1 >"$plain"
    [ -n "${CP1251:-}" ] || iconv -f CP1251 -t UTF-8 "$plain" >"$base"
fi
out=$data/beyond
cleanup() { rm -f "$out".* "$data/beyond-time.txt"; }
trap cleanup EXIT
duckLimit=$(awk -v m="$memory" 'BEGIN { u = toupper(substr(m, length(m))); v = substr(m, 1, length(m) - 1)
    if (u ~ /[KMGT]/) print v u "iB"; else print m "B" }')

declare -A W P failed
for ((r = 0; r < runs; r++)); do
    for tool in "${tools[@]}"; do
        rm -f "$out.$tool"
        sync
        case $tool in
            memory) command=("$bin/virudi-dedup" -q -m 12G -o "$out.$tool" "$base") ;;
            budget) command=("$bin/virudi-dedup" -q -m "$memory" -o "$out.$tool" "$base") ;;
            sort) command=(sh -c "LC_ALL=C sort -t'|' -k1,1 -f -u -S '$memory' -T '$temp' '$base' >'$out.$tool'") ;;
            duckdb) command=(node bench/duckdb/dedup.mjs "$base" "$out.$tool" "$duckLimit") ;;
        esac
        s=$EPOCHREALTIME
        if /usr/bin/time -f '%M' -o "$data/beyond-time.txt" "${command[@]}" 2>"$out.err"; then
            e=$EPOCHREALTIME
            W[$tool]+=" $(awk -v s="$s" -v e="$e" 'BEGIN { print e - s }')"
            P[$tool]+=" $(tail -n 1 "$data/beyond-time.txt")"
        else  # a peer that gives up within the budget: said so, with its words
            e=$EPOCHREALTIME
            failed[$tool]="failed after $(awk -v s="$s" -v e="$e" 'BEGIN { printf "%.1f", e - s }') s: $(grep -m 1 -i 'error' "$out.err" | cut -c 1-160)"
        fi
        echo "$tool: wall${W[$tool]:-} s, peak${P[$tool]:-} KiB ${failed[$tool]:-}" >&2
    done
    if [ -s "$out.memory" ] && [ -s "$out.budget" ]; then
        cmp "$out.memory" "$out.budget" && echo "round $r: -m $memory wrote the same bytes as the run in memory" >&2
    fi
    if [ -s "$out.memory" ] && [ -s "$out.duckdb" ]; then
        echo "round $r: lines in memory $(wc -l <"$out.memory"), DuckDB $(wc -l <"$out.duckdb")" >&2
    fi
done
median() { printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
echo "$((n / 1000000))M lines ($(du -h "$base" | cut -f1)), budget $memory, medians of $runs round(s), each run after a sync:"
echo "| program | wall s | x virudi-dedup in memory | peak MiB |"
echo "|---|---:|---:|---:|"
ref=$(median ${W[memory]:-0})
for tool in "${tools[@]}"; do
    case $tool in
        memory) name='virudi-dedup, in memory' ;;
        budget) name="virudi-dedup -m $memory" ;;
        sort) name="sort -t'|' -k1,1 -f -u -S $memory (order lost)" ;;
        duckdb) name="DuckDB, memory_limit '$duckLimit'" ;;
    esac
    if [ -z "${W[$tool]:-}" ]; then
        echo "| $name | ${failed[$tool]} | | |"
        continue
    fi
    awk -v name="$name" -v w="$(median ${W[$tool]})" -v rw="$ref" -v p="$(median ${P[$tool]})" \
        'BEGIN { printf "| %s | %.1f | %s | %.0f |\n", name, w, (rw > 0 ? sprintf("%.2f", w / rw) : "-"), p / 1024 }'
done
