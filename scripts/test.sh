#!/usr/bin/env bash
# Installs what the tests need, then builds and runs the whole suite twice:
# an optimised build, and a debug build under AddressSanitizer and UBSan;
# then cross-builds Quorvix.exe and runs the end-to-end tests against it
# under Wine; then runs clang-tidy on the tool's sources (scripts/tidy.sh);
# then installs the tool with cmake --install, as a .deb and from
# the Windows zip and checks each copy (scripts/test-packaging.sh); then a
# short fuzzing run of the report and the hash rebuild. Prints the time each
# stage took at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

times=()
stage_started=$SECONDS
# stage_done NAME: the time since the last stage ended goes to NAME.
stage_done() {
  times+=("$(printf '%-16s %5d s' "$1" $((SECONDS - stage_started)))")
  stage_started=$SECONDS
}

scripts/install-deps.sh
stage_done deps

jobs=$(nproc 2>/dev/null || echo 2)
# The files the default run's tests write for the tool are the fuzzers'
# seeds: saved here as the suite runs, they spare scripts/fuzz.sh a run of
# the whole suite of its own to make them.
test_seeds=$PWD/build/fuzz-run/test-seeds
rm -rf "$test_seeds"
mkdir -p "$test_seeds"
for preset in default sanitize; do
  echo "== $preset build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  stage_done "$preset build"
  echo "== $preset tests"
  if [ "$preset" = default ]; then
    QUORVIX_FUZZ_SEED_DIR=$test_seeds ctest --preset "$preset" -j "$jobs"
  else
    ctest --preset "$preset" -j "$jobs"
  fi
  stage_done "$preset tests"
done

scripts/test-windows.sh
stage_done windows

# After the Windows build: its compile commands let tidy check the Windows
# platform file too.
echo "== clang-tidy"
scripts/tidy.sh
stage_done tidy

scripts/test-packaging.sh
stage_done packaging

echo "== fuzz smoke run"
QUORVIX_FUZZ_TEST_SEEDS=$test_seeds scripts/fuzz.sh 75
stage_done fuzz

echo "== all passed; time per stage:"
printf '%s\n' "${times[@]}"
