#!/usr/bin/env bash
# Coverage-guided fuzzing of the report and the hash rebuild under ASan and
# UBSan (libFuzzer, clang 14). Both harnesses run at once, one process each.
#
#   scripts/fuzz.sh              smoke run: 75 seconds per harness (part of scripts/test.sh)
#   scripts/fuzz.sh 1800         long run: 30 minutes per harness
#
# The corpus grows in build/fuzz-run/corpus/<harness>/ and is kept between
# runs. Seeds are made afresh each run: the test suite's fixture files, small
# ARM, i386, x86-64 and AArch64 files made by clang and lld (the rebuild
# harness judges both classes), and the regression inputs. The
# fixture files come from a run of the test binary, or from the folder
# QUORVIX_FUZZ_TEST_SEEDS names, where a run of the suite that just passed
# saved them (scripts/test.sh: QUORVIX_FUZZ_SEED_DIR for its ctest run). An input
# that crashes, trips a sanitizer, leaks, runs over a second, or breaks the
# rebuild's guarantee is a finding: it is saved under
# build/fuzz-run/findings/<harness>/ and the run fails. Once the fault is
# fixed, the input goes into tests/fuzz-regressions/<harness>/, which the
# normal test suite replays.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-75}
jobs=$(nproc 2>/dev/null || echo 2)
work=build/fuzz-run
seeds=$work/seeds

echo "== fuzz build"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"

echo "== seeds"
rm -rf "$seeds"
mkdir -p "$seeds/compiled"
# The fixture files of every test, as the tests build them.
if [ -n "${QUORVIX_FUZZ_TEST_SEEDS:-}" ]; then
  cp -r "$QUORVIX_FUZZ_TEST_SEEDS/." "$seeds/"
  [ -n "$(find "$seeds" -maxdepth 1 -name 'fixture-*' -print -quit)" ] || {
    echo "no fixture files in $QUORVIX_FUZZ_TEST_SEEDS" >&2
    exit 1
  }
else
  cmake --preset default >/dev/null
  cmake --build --preset default -j "$jobs" --target quorvix_tests
  QUORVIX_FUZZ_SEED_DIR="$PWD/$seeds" build/default/tests/quorvix_tests --gtest_filter=-FuzzRegressions.* \
    >"$work/seed-tests.log" 2>&1 || {
    tail -n 30 "$work/seed-tests.log"
    exit 1
  }
fi

cat >"$seeds/compiled/lib.c" <<'C'
extern int puts(const char *);
int shared_counter = 3;
static const char *greeting = "hello";
struct point { int x, y; };
int add_points(struct point a, struct point b) { return a.x + b.x + a.y + b.y; }
int hello_world(void) { shared_counter++; return puts(greeting); }
C
cat >"$seeds/compiled/lib.map" <<'C'
V1 { global: hello_world; shared_counter; local: *; };
V2 { global: add_points; } V1;
C
cat >"$seeds/compiled/main.c" <<'C'
extern int hello_world(void);
int main(void) { return hello_world(); }
C
for target in armv7a-linux-gnueabi i386-linux-gnu x86_64-linux-gnu aarch64-linux-gnu; do
  compile=(clang --target="$target" -fPIC -gdwarf-2)
  link=("${compile[@]}" -nostdlib -fuse-ld=lld)
  out=$seeds/compiled/$target
  "${link[@]}" -shared -Wl,--hash-style=sysv -Wl,-soname,libhello.so -o "$out-sysv.so" "$seeds/compiled/lib.c"
  "${link[@]}" -shared -Wl,--hash-style=both -o "$out-both.so" "$seeds/compiled/lib.c"
  "${link[@]}" -shared -Wl,--hash-style=gnu -Wl,--version-script="$seeds/compiled/lib.map" -o "$out-gnu.so" \
    "$seeds/compiled/lib.c"
  "${link[@]}" -Wl,--hash-style=sysv -Wl,--dynamic-linker=/lib/ld-linux.so.3 -Wl,-e,main -Wl,--allow-shlib-undefined \
    -o "$out-program" "$seeds/compiled/main.c" "$out-sysv.so"
  "${compile[@]}" -c -o "$out.o" "$seeds/compiled/lib.c"
done
rm "$seeds/compiled/"*.c "$seeds/compiled/lib.map"
echo "$(find "$seeds" -type f | wc -l) seed files"

run_harness() {
  local harness=$1
  mkdir -p "$work/corpus/$harness" "$work/findings/$harness"
  # -timeout=1: an input that takes more than a second is a hang, a finding.
  build/fuzz/fuzz/quorvix_fuzz_"$harness" "$work/corpus/$harness" "$seeds" tests/fuzz-regressions/"$harness" \
    -dict=fuzz/elf.dict -max_len=65536 -timeout=1 -rss_limit_mb=2048 -max_total_time="$seconds" \
    -print_final_stats=1 -artifact_prefix="$work/findings/$harness/" >"$work/$harness.log" 2>&1
}

echo "== fuzzing each harness for $seconds s"
run_harness report &
report_pid=$!
run_harness rebuild &
rebuild_pid=$!
status=0
for harness in report rebuild; do
  pid_var=${harness}_pid
  if wait "${!pid_var}"; then
    echo "-- $harness: no findings"
    grep -E '^#[0-9]+[[:space:]]+DONE' "$work/$harness.log" | tail -n 1
    grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$work/$harness.log"
  else
    status=1
    echo "-- $harness: FINDING (log: $work/$harness.log, input under $work/findings/$harness/)"
    grep -E -A 30 '^(==[0-9]+==ERROR|quorvix .* harness:|.*runtime error:|ALARM|MS: )' "$work/$harness.log" | head -n 60
  fi
done
exit $status
