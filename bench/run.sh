#!/usr/bin/env bash
# Times quorvix against readelf and llvm-readelf on large generated shared
# objects and prints the median ratios, the peak memory, and how the time
# grows with the size. Every comparison is one hyperfine run, so that both
# sides see the same load on the machine:
#   - per size: quorvix report mode, `readelf -a -W` and `llvm-readelf-14 -a`,
#     `quorvix -hash` (on a copy) and `readelf --dyn-syms -W`, on the same file;
#   - across sizes: quorvix report and -hash on every size.
#
#   bench/run.sh [SCALE...]      default scales: 0.5 1 2 (1 = the default file:
#                                200,000 dynamic symbols, 500,000 symbols,
#                                100,000 REL entries, 1,000 sections)
#
# Environment: QUORVIX_BUILD (build directory, default build/default),
# BENCH_RUNS (timed runs per command, default 10), BENCH_WARMUP (default 1),
# BENCH_GROWTH_RUNS (runs per command of the growth run, default 30: those
# commands are quick, and the ratio of two medians needs steady medians).
# Needs the optimised build (cmake --preset default && cmake --build --preset
# default) and the tools that bench/install-deps.sh installs. llvm-readelf-14
# takes 5 to 25 seconds a run on these files, so a run of the default scales
# takes about a quarter of an hour.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUORVIX_BUILD:-$root/build/default}
tool=$build/quorvix
generator=$build/make_large_elf
runs=${BENCH_RUNS:-10}
warmup=${BENCH_WARMUP:-1}
growth_runs=${BENCH_GROWTH_RUNS:-30}
scales=("$@")
[ ${#scales[@]} -gt 0 ] || scales=(0.5 1 2)

for program in "$tool" "$generator"; do
    [ -x "$program" ] || { echo "missing $program: build the default preset first" >&2; exit 1; }
done
for program in hyperfine readelf llvm-readelf-14 /usr/bin/time; do
    command -v "$program" >/dev/null || { echo "missing $program: run bench/install-deps.sh" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/quorvix-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

# median_of CSV NAME: the median in seconds of the command named NAME.
median_of() { awk -F, -v name="$2" 'NR > 1 && $1 == name { print $4 }' "$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# peak_kib COMMAND...: the maximum resident set size of one run, in KiB.
peak_kib() { /usr/bin/time -f '%M' -o "$work/peak" "$@" >/dev/null 2>&1; cat "$work/peak"; }
# bench RUNS CSV ARGS...: one hyperfine run; its own notes (outliers, a slow
# first run) go to a log beside the CSV, shown only when a command fails.
# Each run starts after a sync, so that no run pays for the disk writes of
# the report files that earlier runs left behind.
bench() {
    local count=$1 csv=$2
    shift 2
    if ! hyperfine -N --style basic --prepare sync --warmup "$warmup" --runs "$count" --export-csv "$csv" "$@" \
        >"$csv.log" 2>&1; then
        cat "$csv.log" >&2
        exit 1
    fi
}

failures=0
check() {  # check DESCRIPTION CONDITION (an awk expression)
    if awk "BEGIN { exit !($2) }"; then echo "  ok    $1"; else echo "  FAIL  $1"; failures=$((failures + 1)); fi
}

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg); $(hyperfine --version);" \
     "$(readelf --version | head -1); $(llvm-readelf-14 --version | grep -i 'llvm version' | sed 's/^ *//')"

for scale in "${scales[@]}"; do
    mkdir -p "$work/$scale"
    "$generator" "$work/$scale/lib.so" "$scale" >"$work/$scale/shape"
    cp "$work/$scale/lib.so" "$work/$scale/rebuilt.so"  # -hash writes in place: it gets its own copy
done

for scale in "${scales[@]}"; do
    cd "$work/$scale"
    echo "== scale $scale: $(sed 's/^[^ ]* //' shape)"
    bench "$runs" times.csv \
        -n "quorvix report" "$tool lib.so" \
        -n "readelf -a -W" "readelf -a -W lib.so" \
        -n "llvm-readelf-14 -a" "llvm-readelf-14 -a lib.so" \
        -n "quorvix -hash" "$tool -hash rebuilt.so" \
        -n "readelf --dyn-syms -W" "readelf --dyn-syms -W lib.so"
    cmp -s lib.so rebuilt.so || { echo "the rebuild changed the generated file" >&2; exit 1; }

    report=$(median_of times.csv "quorvix report")
    hash=$(median_of times.csv "quorvix -hash")
    readelf_all=$(median_of times.csv "readelf -a -W")
    llvm_all=$(median_of times.csv "llvm-readelf-14 -a")
    readelf_dynsyms=$(median_of times.csv "readelf --dyn-syms -W")
    printf '  %-24s %8.3f s\n' "quorvix report" "$report"
    printf '  %-24s %8.3f s   %sx the time of quorvix report\n' "readelf -a -W" "$readelf_all" "$(ratio "$readelf_all" "$report")"
    printf '  %-24s %8.3f s   %sx the time of quorvix report\n' "llvm-readelf-14 -a" "$llvm_all" "$(ratio "$llvm_all" "$report")"
    printf '  %-24s %8.3f s\n' "quorvix -hash" "$hash"
    printf '  %-24s %8.3f s   %sx the time of quorvix -hash\n' "readelf --dyn-syms -W" "$readelf_dynsyms" "$(ratio "$readelf_dynsyms" "$hash")"

    size=$(stat -c %s lib.so)
    report_peak=$(peak_kib "$tool" lib.so)
    hash_peak=$(peak_kib "$tool" -hash rebuilt.so)
    limit=$(( size / 1024 + 32 * 1024 ))
    printf '  peak memory: report %d KiB, -hash %d KiB; file + 32 MiB = %d KiB\n' "$report_peak" "$hash_peak" "$limit"

    if [ "$scale" = 1 ]; then
        check "report at least 2x faster than readelf -a -W" "$readelf_all / $report >= 2"
        check "-hash at least 4x faster than readelf --dyn-syms -W" "$readelf_dynsyms / $hash >= 4"
    fi
    check "peak memory within the file size + 32 MiB" "$report_peak <= $limit && $hash_peak <= $limit"
done

# Growth with the size, all sizes in one run: doubling the symbols may at
# most double the time (+10%).
if [ ${#scales[@]} -gt 1 ]; then
    echo "== growth with the size (one run, all sizes)"
    commands=()
    for scale in "${scales[@]}"; do
        commands+=(-n "report $scale" "$tool $work/$scale/lib.so" -n "hash $scale" "$tool -hash $work/$scale/rebuilt.so")
    done
    cd "$work"
    bench "$growth_runs" growth.csv "${commands[@]}"
    for ((i = 1; i < ${#scales[@]}; i++)); do
        small=${scales[i - 1]} large=${scales[i]}
        growth=$(ratio "$large" "$small")
        report_growth=$(ratio "$(median_of growth.csv "report $large")" "$(median_of growth.csv "report $small")")
        hash_growth=$(ratio "$(median_of growth.csv "hash $large")" "$(median_of growth.csv "hash $small")")
        echo "  scale $small -> $large (symbols x$growth): report time x$report_growth, -hash time x$hash_growth"
        check "report time grows at most in proportion (+10%)" "$report_growth <= $growth * 1.1"
        check "-hash time grows at most in proportion (+10%)" "$hash_growth <= $growth * 1.1"
    done
fi

exit $(( failures > 0 ))
