#!/usr/bin/env bash
# clang-tidy 14 with the tree's .clang-tidy on every source file of the tool
# (src/), each compiled as the default build compiles it (its
# compile_commands.json; configured here when missing), and the Windows
# platform file as the Windows build compiles it when build/windows is
# configured (scripts/test-windows.sh, or cmake --preset windows). A finding
# in a source file or in one of the tool's headers fails the run, and so
# does a NOLINT that names no check of the configuration.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)
started=$SECONDS
[ -f build/default/compile_commands.json ] || cmake --preset default >/dev/null

# Every NOLINT names checks of the configuration: a bare one hides any
# finding, and one that names a check not run here hides nothing.
enabled=$(clang-tidy-14 --list-checks -p build/default src/driver/main.cpp | sed -n 's/^ \+//p')
faults=()
while IFS= read -r hit; do
  location=${hit%:NOLINT*}
  marker=${hit#"$location":}
  if [[ $marker != *"("* ]]; then
    faults+=("$location: $marker names no check")
    continue
  fi
  names=${marker#*(}
  for name in ${names%)}; do
    grep -qxF "$name" <<<"$enabled" || faults+=("$location: $marker names $name, a check not run")
  done
done < <(grep -rnoE 'NOLINT(NEXTLINE|BEGIN|END)?(\([^)]*\))?' src | tr ',' ' ')
if [ ${#faults[@]} -gt 0 ]; then
  printf '%s\n' "${faults[@]}" >&2
  exit 1
fi

log=$(mktemp)
trap 'rm -f "$log"' EXIT
# tidy FILE BUILD [ARG...]: clang-tidy's findings on FILE. It also counts the
# warnings it made and suppressed (those of system headers) on stderr, even
# with --quiet; only findings are kept.
tidy() {
  local file=$1 build=$2
  shift 2
  set -o pipefail
  clang-tidy-14 --quiet -p "$build" "$@" "$file" 2>&1 | { grep -v '^[0-9]* warnings\( and [0-9]* errors\?\)\? generated\.$' || true; }
}
export -f tidy

status=0
find src -name '*.cpp' ! -name 'platform_win32.cpp' | LC_ALL=C sort |
  xargs -P "$jobs" -I {} bash -c 'tidy "$1" build/default' _ {} >"$log" || status=$?
files=$(find src -name '*.cpp' ! -name 'platform_win32.cpp' | wc -l)

if [ -f build/windows/compile_commands.json ]; then
  # clang finds the mingw-w64 headers by itself but not its C++ library:
  # the cross compiler names those folders.
  windows_args=()
  while IFS= read -r dir; do
    windows_args+=("--extra-arg=-isystem$dir")
  done < <(x86_64-w64-mingw32-g++ -std=c++20 -E -x c++ -v /dev/null 2>&1 |
    sed -n '/^#include <\.\.\.> search starts here:$/,/^End of search list\.$/s|^ \(.*/include/c++.*\)$|\1|p')
  tidy src/driver/platform_win32.cpp build/windows --extra-arg=--target=x86_64-w64-mingw32 "${windows_args[@]}" \
    >>"$log" || status=1
  files=$((files + 1))
else
  echo "tidy: build/windows is not configured: src/driver/platform_win32.cpp not checked" >&2
fi

if [ -s "$log" ] || [ "$status" -ne 0 ]; then
  cat "$log"
  echo "tidy: findings above" >&2
  exit 1
fi
echo "tidy: $files files, no findings, $((SECONDS - started)) s"
