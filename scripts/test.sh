#!/usr/bin/env bash
# Installs what the tests need, then builds and runs the whole suite twice:
# an optimised build, and a debug build under AddressSanitizer and UBSan;
# then cross-builds Quorvix.exe and runs the end-to-end tests against it
# under Wine; then installs the tool with cmake --install, as a .deb and from
# the Windows zip and checks each copy (scripts/test-packaging.sh); then a
# short fuzzing run of the report and the hash rebuild.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
for preset in default sanitize; do
  echo "== $preset build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset tests"
  ctest --preset "$preset" -j "$jobs"
done

scripts/test-windows.sh

scripts/test-packaging.sh

echo "== fuzz smoke run"
scripts/fuzz.sh 75
