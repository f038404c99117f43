#!/usr/bin/env bash
# Builds the tool, compiles a small ARM shared library, and reports on it.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset default >/dev/null
cmake --build --preset default --target quorvix -j "$(nproc 2>/dev/null || echo 2)"

sample=build/sample
scripts/sample-library.sh "$sample"

cd "$sample"
../default/quorvix libgreeting.so
echo "--- first lines of $sample/out.txt:"
head -n 40 out.txt
