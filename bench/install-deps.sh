#!/usr/bin/env bash
# Installs the Debian packages the benchmark (bench/run.sh) needs, only those
# that are missing. The test suite does not need them.
set -euo pipefail

packages=(
  cmake g++ make    # to build the tool and the generator
  hyperfine         # side-by-side timing
  time              # /usr/bin/time, for peak memory
  binutils          # readelf
  llvm-14           # llvm-readelf-14
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
