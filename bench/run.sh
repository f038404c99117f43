#!/usr/bin/env bash
# Times quorvix against the baseline (the work no run can avoid), readelf and
# llvm-readelf on large generated shared objects, and prints the ratios, the
# peak memory and how the time grows with the size. Per size:
#   - CPU time (user + system) in paired runs, each tool run next to a baseline
#     run: report mode against bench_baseline copy (reads the file once with
#     read(), writes as many bytes as out.txt has to a file in the same
#     directory), -hash against bench_baseline tables (reads every word of the
#     hash table, .dynsym and .dynstr), on a file whose SysV table is right
#     and on one whose names were edited so the table must be rewritten
#     (each run of the tool and of the baseline on a copy of it made just
#     before, so that both read a freshly written file);
#   - wall time in one hyperfine run: quorvix report, `readelf -a -W` and
#     `llvm-readelf-14 -a` (all writing to a file in the same directory),
#     `quorvix -hash` and `readelf --dyn-syms -W`, and `quorvix -gnuhash` on
#     a fresh copy of a file with a stale GNU table (so it has to regroup the
#     symbols and replace the file) next to `readelf --dyn-syms -W` on it,
#     and the same on an ELF64 x86-64 file (RELA relocations) with one name
#     edited, as a user renaming one function by hand leaves it;
#   - -rename on a fresh copy of a file with both hash tables: one rename
#     (its names of one length, written in place), 100 such renames in one
#     run from a map file, and 100 that prefix the names (so the string
#     table grows into a new segment), each next to the others;
#   - across sizes, the growth: wall time of each command at each size, the
#     sizes taking turns run by run.
#
#   bench/run.sh [SCALE...]      default scales: 0.5 1 2 (1 = the default file:
#                                200,000 dynamic symbols, 500,000 symbols,
#                                100,000 REL entries, 1,000 sections)
#
# Environment: QUORVIX_BUILD (build directory, default build/default),
# BENCH_RUNS (timed runs per command, default 10), BENCH_PAIRS (paired CPU
# runs, default 15), BENCH_WARMUP (default 1), BENCH_GROWTH_RUNS (rounds of
# the growth run, default 30: those commands are quick, and the ratio of two
# medians needs steady medians). Needs the optimised build
# (cmake --preset default && cmake --build --preset default) and the tools
# that bench/install-deps.sh installs. llvm-readelf-14 takes 5 to 25 seconds
# a run on these files, so a run of the default scales takes about a quarter
# of an hour.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUORVIX_BUILD:-$root/build/default}
tool=$build/quorvix
generator=$build/make_large_elf
baseline=$build/bench_baseline
cpu_time=$build/bench_cpu_time
runs=${BENCH_RUNS:-10}
pairs=${BENCH_PAIRS:-15}
warmup=${BENCH_WARMUP:-1}
growth_runs=${BENCH_GROWTH_RUNS:-30}
scales=("$@")
[ ${#scales[@]} -gt 0 ] || scales=(0.5 1 2)

for program in "$tool" "$generator" "$baseline" "$cpu_time"; do
    [ -x "$program" ] || { echo "missing $program: build the default preset first" >&2; exit 1; }
done
for program in hyperfine readelf llvm-readelf-14; do
    command -v "$program" >/dev/null || { echo "missing $program: run bench/install-deps.sh" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/quorvix-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

# median_of CSV NAME: the median in seconds of the command named NAME.
median_of() { awk -F, -v name="$2" 'NR > 1 && $1 == name { print $4 }' "$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# bench RUNS CSV ARGS...: one hyperfine run; its own notes (outliers, a slow
# first run) go to a log beside the CSV, shown only when a command fails.
# Every command's output goes to a file in the directory, as out.txt does.
bench() {
    local count=$1 csv=$2
    shift 2
    if ! hyperfine -N --style basic --output=./stdout.txt --warmup "$warmup" --runs "$count" --export-csv "$csv" \
        "$@" >"$csv.log" 2>&1; then
        cat "$csv.log" >&2
        exit 1
    fi
}
# Every timed run starts after a sync, so that no run pays for the disk
# writes that earlier runs left behind; a run that rewrites its file gets a
# fresh copy first.
fresh_copy() { echo "sh -c 'cp $1 $2 && sync'"; }

# cpu RESULTS PREPARE COMMAND...: one run of COMMAND after PREPARE (a shell
# command); appends "user system wall peak" to RESULTS.
cpu() {
    local results=$1 prepare=$2
    shift 2
    sh -c "$prepare"
    "$cpu_time" -o stdout.txt "$@" >>"$results"
}
# pair_summary TOOL BASELINE: "tool_ms baseline_ms ratio": the medians of the CPU
# times (user + system) and the median of the per-pair ratios.
pair_summary() {
    paste -d' ' "$1" "$2" | awk '
        { tool[NR] = ($1 + $2) / 1000; baseline[NR] = ($5 + $6) / 1000; ratio[NR] = tool[NR] / baseline[NR] }
        function median(a, n,   i, j, t, b) {
            for (i = 1; i <= n; i++) b[i] = a[i]
            for (i = 2; i <= n; i++) for (j = i; j > 1 && b[j - 1] > b[j]; j--) { t = b[j]; b[j] = b[j - 1]; b[j - 1] = t }
            return n % 2 ? b[(n + 1) / 2] : (b[n / 2] + b[n / 2 + 1]) / 2
        }
        END { printf "%.1f %.1f %.2f", median(tool, NR), median(baseline, NR), median(ratio, NR) }'
}
peak_of() { awk '{ if ($4 > m) m = $4 } END { print m }' "$1"; }

failures=0
check() {  # check DESCRIPTION CONDITION (an awk expression)
    if awk "BEGIN { exit !($2) }"; then echo "  ok    $1"; else echo "  FAIL  $1"; failures=$((failures + 1)); fi
}

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg); $(hyperfine --version);" \
     "$(readelf --version | head -1); $(llvm-readelf-14 --version | grep -i 'llvm version' | sed 's/^ *//')"

for scale in "${scales[@]}"; do
    mkdir -p "$work/$scale"
    "$generator" "$work/$scale/lib.so" "$scale" >"$work/$scale/shape"
    "$generator" "$work/$scale/stale.so" "$scale" sysv-stale >/dev/null
    "$generator" "$work/$scale/gnu-stale.so" "$scale" gnu-stale >/dev/null
    "$generator" "$work/$scale/both.so" "$scale" both >/dev/null
    "$generator" "$work/$scale/gnu64-one.so" "$scale" gnu-one elf64 >/dev/null
    cp "$work/$scale/lib.so" "$work/$scale/rebuilt.so"  # -hash writes in place: it gets its own copy
    # 100 exported names spread over the table: renamed to the same name
    # with the first letter in upper case (no export starts with one), or
    # prefixed.
    readelf --dyn-syms -W "$work/$scale/both.so" | awk '$7 != "UND" && $8 ~ /^[a-z]/ { sub(/@.*/, "", $8); print $8 }' |
        awk 'NR % 997 == 1' | head -100 >"$work/$scale/names"
    awk '{ print $1, toupper(substr($1, 1, 1)) substr($1, 2) }' "$work/$scale/names" >"$work/$scale/same-length.map"
    head -1 "$work/$scale/same-length.map" >"$work/$scale/one.map"
    awk '{ print $1, "mylib_" $1 }' "$work/$scale/names" >"$work/$scale/prefixed.map"
    [ "$(wc -l <"$work/$scale/same-length.map")" -eq 100 ] || { echo "fewer than 100 names to rename" >&2; exit 1; }
done

for scale in "${scales[@]}"; do
    cd "$work/$scale"
    echo "== scale $scale: $(sed 's/^[^ ]* //' shape)"
    "$tool" lib.so >/dev/null
    report_bytes=$(stat -c %s out.txt)
    size=$(stat -c %s lib.so)

    # CPU time, paired with the baseline.
    rm -f ./*.cpu
    for ((i = 0; i < pairs; i++)); do
        cpu report.cpu sync "$tool" lib.so
        cpu report-baseline.cpu sync "$baseline" copy lib.so baseline.txt "$report_bytes"
        cpu hash.cpu sync "$tool" -hash rebuilt.so
        cpu hash-baseline.cpu sync "$baseline" tables rebuilt.so
        cpu hash-stale.cpu "cp stale.so hash-copy.so && sync" "$tool" -hash hash-copy.so
        cpu hash-stale-baseline.cpu "cp stale.so baseline-copy.so && sync" "$baseline" tables baseline-copy.so
        cpu gnuhash.cpu "cp gnu-stale.so gnu-copy.so && sync" "$tool" -gnuhash gnu-copy.so
        cpu gnuhash64.cpu "cp gnu64-one.so gnu64-copy.so && sync" "$tool" -gnuhash gnu64-copy.so
    done
    cmp -s gnu64-one.so gnu64-copy.so && { echo "-gnuhash left the edited ELF64 file as it was" >&2; exit 1; }
    cmp -s lib.so rebuilt.so || { echo "the rebuild changed the generated file" >&2; exit 1; }
    cmp -s stale.so hash-copy.so && { echo "the rebuild left the stale table as it was" >&2; exit 1; }
    read -r report_cpu report_baseline report_ratio <<<"$(pair_summary report.cpu report-baseline.cpu)"
    read -r hash_cpu hash_baseline hash_ratio <<<"$(pair_summary hash.cpu hash-baseline.cpu)"
    read -r stale_cpu stale_baseline stale_ratio <<<"$(pair_summary hash-stale.cpu hash-stale-baseline.cpu)"
    echo "  CPU time (user + system), medians of $pairs paired runs; ratio = median of the pairs' ratios"
    printf '  %-36s %7.1f ms   baseline %6.1f ms   %sx the baseline\n' "quorvix report ($((report_bytes / 1000000)) MB out.txt)" \
        "$report_cpu" "$report_baseline" "$report_ratio"
    printf '  %-36s %7.1f ms   baseline %6.1f ms   %sx the baseline\n' "quorvix -hash (table right)" "$hash_cpu" "$hash_baseline" "$hash_ratio"
    printf '  %-36s %7.1f ms   baseline %6.1f ms   %sx the baseline\n' "quorvix -hash (table rewritten)" "$stale_cpu" "$stale_baseline" "$stale_ratio"

    # Wall time against the readelfs.
    bench "$runs" times.csv \
        -p sync -n "quorvix report" "$tool lib.so" \
        -p sync -n "readelf -a -W" "readelf -a -W lib.so" \
        -p sync -n "llvm-readelf-14 -a" "llvm-readelf-14 -a lib.so" \
        -p sync -n "quorvix -hash" "$tool -hash rebuilt.so" \
        -p sync -n "readelf --dyn-syms -W" "readelf --dyn-syms -W lib.so" \
        -p "$(fresh_copy gnu-stale.so gnu-copy.so)" -n "quorvix -gnuhash" "$tool -gnuhash gnu-copy.so" \
        -p sync -n "readelf --dyn-syms -W (GNU)" "readelf --dyn-syms -W gnu-stale.so" \
        -p "$(fresh_copy gnu64-one.so gnu64-copy.so)" -n "quorvix -gnuhash (ELF64)" "$tool -gnuhash gnu64-copy.so" \
        -p sync -n "readelf --dyn-syms -W (ELF64)" "readelf --dyn-syms -W gnu64-one.so"
    report=$(median_of times.csv "quorvix report")
    hash=$(median_of times.csv "quorvix -hash")
    gnuhash=$(median_of times.csv "quorvix -gnuhash")
    readelf_all=$(median_of times.csv "readelf -a -W")
    llvm_all=$(median_of times.csv "llvm-readelf-14 -a")
    readelf_dynsyms=$(median_of times.csv "readelf --dyn-syms -W")
    readelf_gnu=$(median_of times.csv "readelf --dyn-syms -W (GNU)")
    gnuhash64=$(median_of times.csv "quorvix -gnuhash (ELF64)")
    readelf64=$(median_of times.csv "readelf --dyn-syms -W (ELF64)")
    echo "  wall time, medians of $runs runs (every output to a file in the same directory)"
    printf '  %-28s %8.3f s\n' "quorvix report" "$report"
    printf '  %-28s %8.3f s   %sx the time of quorvix report\n' "readelf -a -W" "$readelf_all" "$(ratio "$readelf_all" "$report")"
    printf '  %-28s %8.3f s   %sx the time of quorvix report\n' "llvm-readelf-14 -a" "$llvm_all" "$(ratio "$llvm_all" "$report")"
    printf '  %-28s %8.3f s\n' "quorvix -hash" "$hash"
    printf '  %-28s %8.3f s   %sx the time of quorvix -hash\n' "readelf --dyn-syms -W" "$readelf_dynsyms" "$(ratio "$readelf_dynsyms" "$hash")"
    printf '  %-28s %8.3f s   (stale GNU table: regroups and replaces the file)\n' "quorvix -gnuhash" "$gnuhash"
    printf '  %-28s %8.3f s   %sx the time of quorvix -gnuhash\n' "readelf --dyn-syms -W" "$readelf_gnu" "$(ratio "$readelf_gnu" "$gnuhash")"
    printf '  %-28s %8.3f s   (ELF64 x86-64, %d MB, one name edited)\n' "quorvix -gnuhash" "$gnuhash64" \
        $(($(stat -c %s gnu64-one.so) / 1000000))
    printf '  %-28s %8.3f s   %sx the time of quorvix -gnuhash\n' "readelf --dyn-syms -W" "$readelf64" "$(ratio "$readelf64" "$gnuhash64")"

    # -rename: one pair against 100 in one run.
    bench "$runs" rename.csv \
        -p "$(fresh_copy both.so rename-copy.so)" -n "quorvix -rename (1 pair)" "$tool -rename rename-copy.so @one.map" \
        -p "$(fresh_copy both.so rename-copy.so)" -n "quorvix -rename (100 pairs)" \
        "$tool -rename rename-copy.so @same-length.map" \
        -p "$(fresh_copy both.so rename-copy.so)" -n "quorvix -rename (100 prefixed)" \
        "$tool -rename rename-copy.so @prefixed.map"
    rename_one=$(median_of rename.csv "quorvix -rename (1 pair)")
    rename_batch=$(median_of rename.csv "quorvix -rename (100 pairs)")
    rename_grown=$(median_of rename.csv "quorvix -rename (100 prefixed)")
    printf '  %-28s %8.3f s   (both hash tables, the names in place)\n' "quorvix -rename, 1 pair" "$rename_one"
    printf '  %-28s %8.3f s   %sx the time of 1 pair\n' "quorvix -rename, 100 pairs" "$rename_batch" \
        "$(ratio "$rename_batch" "$rename_one")"
    printf '  %-28s %8.3f s   %sx the time of 1 pair (the string table grows)\n' "  100 prefixed" "$rename_grown" \
        "$(ratio "$rename_grown" "$rename_one")"

    report_peak=$(peak_of report.cpu)
    hash_peak=$(( $(peak_of hash.cpu) > $(peak_of hash-stale.cpu) ? $(peak_of hash.cpu) : $(peak_of hash-stale.cpu) ))
    gnuhash_peak=$(peak_of gnuhash.cpu)
    gnuhash64_peak=$(peak_of gnuhash64.cpu)
    limit=$(( size / 1024 + 32 * 1024 ))
    gnu_limit=$(( 2 * $(stat -c %s gnu-stale.so) / 1024 + 32 * 1024 ))
    gnu64_limit=$(( $(stat -c %s gnu64-one.so) / 1024 + 32 * 1024 ))
    printf '  peak memory: report %d KiB, -hash %d KiB (file + 32 MiB = %d KiB); -gnuhash %d KiB (2 x file + 32 MiB = %d KiB)\n' \
        "$report_peak" "$hash_peak" "$limit" "$gnuhash_peak" "$gnu_limit"
    printf '  peak memory: -gnuhash on the ELF64 file %d KiB (file + 32 MiB = %d KiB)\n' "$gnuhash64_peak" "$gnu64_limit"

    if [ "$scale" = 1 ]; then
        check "report at most 2.2x its baseline in CPU time" "$report_ratio <= 2.2"
        check "-hash at most 2.5x its baseline in CPU time (table right)" "$hash_ratio <= 2.5"
        check "-hash at most 2.5x its baseline in CPU time (table rewritten)" "$stale_ratio <= 2.5"
        check "report at least 5x faster than readelf -a -W" "$readelf_all / $report >= 5"
        check "-hash at least 6x faster than readelf --dyn-syms -W" "$readelf_dynsyms / $hash >= 6"
        check "100 renames in one run at most 2x the time of 1" "$rename_batch / $rename_one <= 2"
    fi
    check "peak memory within the file size + 32 MiB" "$report_peak <= $limit && $hash_peak <= $limit"
    check "-gnuhash peak memory within twice the file size + 32 MiB" "$gnuhash_peak <= $gnu_limit"
    check "-gnuhash on the ELF64 file faster than readelf --dyn-syms -W on it" "$gnuhash64 < $readelf64"
    check "-gnuhash on the ELF64 file within its size + 32 MiB of memory" "$gnuhash64_peak <= $gnu64_limit"
done

# Growth with the size: doubling the symbols may at most double the time
# (+10%). Wall time of every command at every size, the sizes taking turns:
# a round runs each command once at each size (each in its size's own
# directory, after the same preparation as above), and the medians are
# taken over the rounds. On a shared machine the speed drifts over the
# minutes a run takes; timed in blocks (all runs at one size, minutes later
# all at the next), the same build's growth moved between 1.87x and 2.49x
# from one full run to the next. Taking turns, a drift falls on every size
# alike. Round 0 warms up and is not counted.
if [ ${#scales[@]} -gt 1 ]; then
    echo "== growth with the size (wall time, medians of $growth_runs rounds, the sizes taking turns)"
    walls=$work/growth.wall
    : >"$walls"
    for ((round = 0; round <= growth_runs; round++)); do
        for scale in "${scales[@]}"; do
            cd "$work/$scale"
            sync
            report_line=$("$cpu_time" -o stdout.txt "$tool" lib.so)
            sync
            hash_line=$("$cpu_time" -o stdout.txt "$tool" -hash rebuilt.so)
            cp gnu-stale.so gnu-copy.so && sync
            gnuhash_line=$("$cpu_time" -o stdout.txt "$tool" -gnuhash gnu-copy.so)
            if [ "$round" -gt 0 ]; then
                printf '%s %s\n' "report $scale" "$report_line" "hash $scale" "$hash_line" \
                    "gnuhash $scale" "$gnuhash_line" >>"$walls"
            fi
        done
    done
    # wall_median WHAT SCALE: the median wall time in seconds ("user system
    # wall peak" follow the command and size on each line; wall in us).
    wall_median() {
        awk -v what="$1" -v scale="$2" '$1 == what && $2 == scale { print $5 / 1e6 }' "$walls" | sort -g |
            awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
    }
    for ((i = 1; i < ${#scales[@]}; i++)); do
        small=${scales[i - 1]} large=${scales[i]}
        growth=$(ratio "$large" "$small")
        for what in report hash gnuhash; do
            small_time=$(wall_median "$what" "$small")
            large_time=$(wall_median "$what" "$large")
            grown=$(ratio "$large_time" "$small_time")
            printf '  scale %s -> %s (symbols x%s): %s time x%s (%.3f s -> %.3f s)\n' "$small" "$large" "$growth" \
                "$what" "$grown" "$small_time" "$large_time"
            check "$what time grows at most in proportion (+10%)" "$grown <= $growth * 1.1"
        done
    done
fi

exit $(( failures > 0 ))
