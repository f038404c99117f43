#!/usr/bin/env bash
# Installs the Debian packages the benchmark (bench/run.sh) needs, only those
# that are missing. The test suite does not need them.
set -euo pipefail

packages=(
  cmake g++ make    # to build the tool, the generator and the baseline
  hyperfine         # side-by-side timing
  binutils          # readelf
  llvm-14           # llvm-readelf-14
)

"$(dirname "$0")/../scripts/install-packages.sh" "${packages[@]}"
