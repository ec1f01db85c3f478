#!/usr/bin/env bash
# Times virudi-dedup against its peers on generated bases, in one run, with a warm cache:
# the median of RUNS runs (3 unless set) and the peak memory of each, then the ratios.
#
#   bash bench/run.sh            # 1,000,000 and 10,000,000 lines
#   bash bench/run.sh --quick    # 1,000,000 lines only
#
# Bases are generated into $VIRUDI_BENCH_DATA (default /tmp/virudi-bench) and kept there for
# the next run; nothing is written into the repository.
set -euo pipefail
export LC_NUMERIC=C  # the elapsed times below are read with a decimal point
cd "$(dirname "$0")/.."
. scripts/packages.sh
bash scripts/deps.sh
ensure_packages mawk gawk time
cmake --preset default -DVIRUDI_BENCH=ON >/dev/null  # the default build, with the benchmarks
cmake --build --preset default >/dev/null

runs=${RUNS:-3}
sizes=(1000000 10000000)
[ "${1:-}" = --quick ] && sizes=(1000000)
data=${VIRUDI_BENCH_DATA:-/tmp/virudi-bench}
mkdir -p "$data"
bin=$PWD/build/bin
awkProgram='{ i = index($0, "|"); k = i ? tolower(substr($0, 1, i)) : ""; if (!(k in seen) || NR == 1) { seen[k] = 1; print } }'

median() { printf '%s\n' $1 | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

declare -A T M windowWait
for n in "${sizes[@]}"; do
    base="$data/base-$n.txt"
    [ -s "$base" ] || "$bin/genbase" "$n" 1 >"$base"
    # The same text in UTF-8 (Cyrillic two bytes a letter), for virudi-dedup and for the
    # peer that lower-cases Unicode: the awk idiom under gawk in a UTF-8 locale.
    utf8="$data/base-$n.utf8.txt"
    [ -s "$utf8" ] || iconv -f CP1251 -t UTF-8 "$base" >"$utf8"
    out="$data/out-$n"
    declare -A command=(
        [virudi]="'$bin/virudi-dedup' -q '$base'"
        [mawk]="mawk '$awkProgram' '$base' > '$out.mawk'"
        [sort]="LC_ALL=C sort -t'|' -k1,1 -f -u -s '$base' > '$out.sort'"
        [cat]="cat '$base' > '$out.cat'"
        [virudiUtf8]="'$bin/virudi-dedup' -q '$utf8'"
        [gawkUtf8]="LC_ALL=C.UTF-8 gawk '$awkProgram' '$utf8' > '$out.gawk'"
    )
    # The two builds of virudi-dedup and the window run one after the other, so that their
    # ratios are not skewed by what the peers before leave behind (dirty pages being written
    # out, say, or the gigabytes gawk has just given back, whose pages the next program to take
    # them finds slow on a virtual machine).
    tools=(virudi virudiUtf8 window mawk sort cat gawkUtf8)
    declare -A times=() peakKb=()
    # Runs interleaved, tool after tool, so that a slow spell of the machine falls on all.
    for ((r = 0; r < runs; r++)); do
        cat "$base" "$utf8" >/dev/null  # warm the cache
        for tool in "${tools[@]}"; do
            # What the tool before wrote is written out first, not during this one's time.
            sync
            if [ "$tool" = window ]; then
                # Start to message, the longest the window went without answering, its peak
                # memory up to the message.
                if [ -x "$bin/windowBench" ]; then
                    read -r wt wwait wpeak _ < <(QT_QPA_PLATFORM=offscreen "$bin/windowBench" "$base" 2>/dev/null)
                    times[window]+=" $wt"
                    ((wwait > ${windowWait[$n]:-0})) && windowWait[$n]=$wwait
                    peakKb[window]=$(awk -v m="$wpeak" -v k="${peakKb[window]:-0}" 'BEGIN { v = int(m * 1024); print (v > k ? v : k) }')
                fi
                continue
            fi
            # Elapsed time to the millisecond, taken by the shell around the command (time's
            # own %e has two decimals); peak memory from time.
            /usr/bin/time -f '%M' -o "$data/time.txt" bash -c \
                "s=\$EPOCHREALTIME; ${command[$tool]}; echo \$s \$EPOCHREALTIME >'$data/span.txt'" \
                >/dev/null
            t=$(awk '{ printf "%.3f", $2 - $1 }' "$data/span.txt")
            read -r kb <"$data/time.txt"
            times[$tool]+=" $t"
            ((kb > ${peakKb[$tool]:-0})) && peakKb[$tool]=$kb
        done
    done
    for tool in "${!times[@]}"; do
        T[$tool,$n]=$(median "${times[$tool]}")
        M[$tool,$n]=$(awk -v k="${peakKb[$tool]:-0}" 'BEGIN { if (k > 0) printf "%.1f", k / 1024; else print "-" }')
    done
    unset command times peakKb
    rm -f "$out".* "$base.out" "$utf8.out"
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
echo
echo "| tool | lines | median s | peak MiB | time vs virudi-dedup |"
echo "|---|---:|---:|---:|---:|"
for n in "${sizes[@]}"; do
    for tool in virudi mawk sort cat window virudiUtf8 gawkUtf8; do
        [ -n "${T[$tool,$n]:-}" ] || continue
        name=$tool
        case $tool in
            virudi) name='`virudi-dedup BASE`' ;;
            mawk) name='mawk idiom' ;;
            sort) name='`sort -f -u` (loses order)' ;;
            cat) name='`cat` (copy floor)' ;;
            window) name='window: Start to message' ;;
            virudiUtf8) name='`virudi-dedup BASE` on the UTF-8 base' ;;
            gawkUtf8) name='gawk idiom, UTF-8 locale, on the UTF-8 base' ;;
        esac
        echo "| $name | $n | ${T[$tool,$n]} | ${M[$tool,$n]} | $(ratio "${T[$tool,$n]}" "${T[virudi,$n]}") |"
    done
done
echo
n=${sizes[0]}
echo "mawk / virudi-dedup: $(ratio "${T[mawk,$n]}" "${T[virudi,$n]}")x (target >= 18)"
echo "virudi-dedup / cat: $(ratio "${T[virudi,$n]}" "${T[cat,$n]}")x (target <= 4.5)"
echo "peak memory virudi-dedup / mawk: $(ratio "${M[virudi,$n]}" "${M[mawk,$n]}") (target <= 0.5)"
if [ -n "${T[window,$n]:-}" ]; then
    echo "window / virudi-dedup: $(ratio "${T[window,$n]}" "${T[virudi,$n]}")x (target <= 1.5)"
    echo "window: longest time without answering during a build: ${windowWait[$n]} ms (target <= 250)"
fi
echo "UTF-8 / Windows-1251 build of the same text: $(ratio "${T[virudiUtf8,$n]}" "${T[virudi,$n]}")x (target <= 1.5)"
echo "peak memory UTF-8 / Windows-1251: $(ratio "${M[virudiUtf8,$n]}" "${M[virudi,$n]}") (target <= 1.2)"
echo "gawk (UTF-8) / virudi-dedup (UTF-8): $(ratio "${T[gawkUtf8,$n]}" "${T[virudiUtf8,$n]}")x"
if ((${#sizes[@]} > 1)); then
    m=${sizes[1]}
    echo "10M: mawk / virudi-dedup: $(ratio "${T[mawk,$m]}" "${T[virudi,$m]}")x (target >= 20)"
    echo "10M: peak memory virudi-dedup / mawk: $(ratio "${M[virudi,$m]}" "${M[mawk,$m]}") (target <= 0.5)"
    if [ -n "${T[window,$m]:-}" ]; then
        echo "10M: window / virudi-dedup: $(ratio "${T[window,$m]}" "${T[virudi,$m]}")x (target <= 1.5)"
        echo "10M: window peak memory: ${M[window,$m]} MiB (target <= 2 x ${M[virudi,$m]} + 150)"
        echo "10M: window: longest time without answering during a build: ${windowWait[$m]} ms (target <= 250)"
    fi
    # Growth is judged against the floor's own in the same run: on a virtual machine whose
    # host takes idle memory back, the 10M runs (after longer syncs) pay for new memory that
    # the 1M runs mostly do not, cat included (bench/scaling.sh times runs that start alike).
    growth=$(ratio "${T[virudi,$m]}" "${T[virudi,$n]}")
    catGrowth=$(ratio "${T[cat,$m]}" "${T[cat,$n]}")
    echo "10M / 1M time: ${growth}x; of cat: ${catGrowth}x"
    echo "10M / 1M growth, virudi-dedup / cat: $(ratio "$growth" "$catGrowth") (target <= 1.15)"
fi
