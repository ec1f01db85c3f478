#!/usr/bin/env bash
# virudi-dedup against the peers that keep the first line of each key in input order, each at
# its default threads on this machine, on one UTF-8 base, in one run: RUNS rounds (5 unless
# set), each running every tool once, the order turned round from round to round. Printed for
# each peer: the median of its time over virudi-dedup's within each round. The peers:
#   python  a dict of the keys, str.casefold (bench/peers.py)
#   duckdb  row_number() over the lower-cased key, in input order (bench/duckdb, npm)
#   gawk    the awk idiom, tolower in a UTF-8 locale
#   sort    sort -f -u on the key (loses the order: a reference, not a peer)
# The outputs of python and duckdb must be virudi-dedup's lines (its CR LF read as LF).
#
#   RUNS=5 bash bench/peers.sh build/bin/virudi-dedup /tmp/virudi-bench/base-1000000.utf8.txt
set -euo pipefail
export LC_NUMERIC=C
cd "$(dirname "$0")/.."
[ $# -eq 2 ] || { echo "usage: bench/peers.sh VIRUDI-DEDUP BASE" >&2; exit 2; }
tool=$1 base=$2 runs=${RUNS:-5}
. scripts/packages.sh
ensure_packages gawk python3
command -v npm >/dev/null || ensure_packages nodejs npm
if [ ! -d bench/duckdb/node_modules/@duckdb/node-api ]; then
    (cd bench/duckdb && npm install --no-audit --no-fund --silent)
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
awkProgram='{ i = index($0, "|"); k = tolower(i ? substr($0, 1, i) : ""); if (!(k in seen)) { seen[k]; print } }'
declare -A command=(
    [virudi]="'$tool' -q -o '$work/virudi' '$base'"
    [python]="python3 bench/peers.py '$base' '$work/python'"
    [duckdb]="node bench/duckdb/dedup.mjs '$base' '$work/duckdb' 16GB"
    [gawk]="LC_ALL=C.UTF-8 gawk '$awkProgram' '$base' > '$work/gawk'"
    [sort]="LC_ALL=C.UTF-8 sort -t'|' -k1,1 -f -u -s '$base' > '$work/sort'"
)
tools=(virudi python duckdb gawk sort)
declare -A t
for ((r = 0; r < runs; r++)); do
    for ((j = 0; j < ${#tools[@]}; j++)); do
        name=${tools[(j + r) % ${#tools[@]}]}
        s=$EPOCHREALTIME
        bash -c "${command[$name]}"
        t[$r,$name]=$(awk -v s="$s" -v e="$EPOCHREALTIME" 'BEGIN { print (e - s) * 1000 }')
    done
    echo "round $r: $(for name in "${tools[@]}"; do printf '%s %.0f ms  ' "$name" "${t[$r,$name]}"; done)" >&2
done
tr -d '\r' <"$work/virudi" >"$work/virudi.lf"
for peer in python duckdb; do
    cmp -s "$work/virudi.lf" "$work/$peer" || echo "the lines of $peer are not virudi-dedup's" >&2
done
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
printf '%s on %d cores: virudi-dedup %.0f ms (median)\n' "$(basename "$base")" "$(nproc)" \
    "$(for ((r = 0; r < runs; r++)); do echo "${t[$r,virudi]}"; done | median)"
for peer in python duckdb gawk sort; do
    printf '%s: %.1fx virudi-dedup\n' "$peer" "$(for ((r = 0; r < runs; r++)); do
        awk -v a="${t[$r,$peer]}" -v b="${t[$r,virudi]}" 'BEGIN { print a / b }'
    done | median)"
done
