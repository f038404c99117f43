#!/usr/bin/env bash
# Cross-builds Quorvix.exe with mingw-w64 (preset "windows") and runs the
# end-to-end tests against it under Wine: every test of the Linux test binary
# that runs the tool goes through Quorvix.exe instead, and the WindowsBuild*
# tests compare it with the Linux build run by run. Uses the test binary of
# the default preset, building it when missing. Nothing is skipped: a skipped
# test fails this script.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)

echo "== windows build (mingw-w64, static)"
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"
exe=$PWD/build/windows/Quorvix.exe

# Statically linked: nothing imported beyond what every Windows has.
imports=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u | xargs)
if [ "$imports" != "kernel32.dll msvcrt.dll" ]; then
  echo "Quorvix.exe imports more than the system DLLs: $imports" >&2
  exit 1
fi

tests=$PWD/build/default/tests/quorvix_tests
if [ ! -x "$tests" ]; then
  cmake --preset default >/dev/null
  cmake --build --preset default --target quorvix_tests -j "$jobs"
fi

# Tests that cannot hold for the Windows build, each with its reason.
excluded=()
if [ "$(id -u)" -eq 0 ]; then
  # Runs the tool under another user id so that a read-only file is really
  # unwritable for it. Wine runs only as the owner of its prefix, and Wine
  # running as root opens a read-only file for writing. The Windows way to
  # refuse the open, a file held without write sharing, is tested by
  # WindowsBuildFileSharing.FileHeldWithoutWriteSharingFailsToOpen.
  excluded+=(Driver.ReadOnlyFileFailsToOpenInBothModes)
  # The same for a file the user may not read at all.
  excluded+=(HashCheckTool.FileTheUserMayNotReadFails)
fi
# Owner, mode and symbolic links are the POSIX file system's: Wine's file
# replacement keeps neither, and the test changes the owner with chown.
excluded+=(GnuHashReplacement.LinkStaysALinkAndTheTargetKeepsModeAndOwner)
# The same for the execute bit: the file Quorvix.exe puts in place of an
# executable is made by Wine with its default mode, without the execute bit
# that Windows has no notion of, so qemu can no longer start the program.
# The Linux build's run of these tests proves the executables themselves.
excluded+=("Executables/GnuHashExecutable.*")
# Likewise the executables -rename grows (and the patched one whose string
# table runs across two segments).
excluded+=("Programs/GrownExecutable.*")
excluded+=(RenameFormerlyRefused.AStringTableAcrossTwoAdjacentSegments)
# Wine started with standard input closed, or with two of the standard
# descriptors closed, places its own (its working directory, the server
# socket and request pipe) on them and hangs before the program runs. The
# cases with only standard output or only standard error closed do run.
excluded+=(HonestFailures.EveryStandardStreamClosed)
# The failed -hash, -gnuhash and -rename writes are made with a file size
# limit (RLIMIT_FSIZE), a POSIX limit Windows does not have; Wine, limited
# so, is ended by its signal (SIGXFSZ) inside WriteFile, which no Windows
# program can see to.
excluded+=(HashRebuildWrites.AWriteTheSystemRefusesIsReported)
excluded+=(GnuHashReplacement.FileSizeLimitIsReportedAndLeavesTheOriginal)
excluded+=(RenameGrowthLoader.AGrowthThatCannotBeWrittenLeavesTheOriginal)
# The Windows build writes the new file whole from memory; failing the
# kernel's copy between files (copy_file_range, through a seccomp filter) is
# a Linux matter. (The case where the copy is not offered does run.)
excluded+=(GnuHashReplacement.FailedCopyBetweenFilesIsReportedAndLeavesTheOriginal)
# The commit path's defences against other programs and the surroundings
# are the POSIX ones: the lock (flock) that a second run waits for, system
# calls stopped or failed through seccomp, /proc/self/fd, signals, extended
# attributes and owners set as root or run under another user id, a mount
# namespace without /proc, and a file name that a Windows path of MAX_PATH
# characters cannot hold. The Windows build takes no lock (a file must be
# closed before it can be replaced, so a lock could not cover the
# replacement) and compares the file's identity, size and write time before
# it replaces it.
excluded+=("EditIntegrity.*")
# A part-written table is made with a file size limit, as above.
excluded+=(HashRebuildWrites.APartWrittenTableIsSaidAndRepairedByRunningAgain)
filter="*"
if [ ${#excluded[@]} -gt 0 ]; then
  filter="-$(IFS=:; echo "${excluded[*]}")"
fi

# A throwaway Wine prefix for this run only, initialised once, with one
# wineserver kept alive across the many short runs of the tool.
scratch=$(mktemp -d)
# TMPDIR too: the wineserver keeps its socket in a directory made there.
export WINEPREFIX="$scratch/wine-prefix" TMPDIR="$scratch" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$scratch"
}
trap cleanup EXIT

echo "== wine prefix"
wineboot --init >/dev/null 2>&1
wineserver -w
wineserver -p

echo "== end-to-end tests against Quorvix.exe under wine"
log="$scratch/tests.log"
run_tests() {
  QUORVIX_BINARY="$exe" QUORVIX_LAUNCHER=wine QUORVIX_WINDOWS_HELPERS="$PWD/build/windows/test-helpers" \
    timeout 3600 "$tests" --gtest_filter="$1" 2>&1 | tee "$log"
}
status=0
run_tests "$filter" || status=$?
if grep -q '^\[  SKIPPED \]' "$log"; then
  echo "Tests were skipped in the Windows run; every test must run." >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  # Now and then a Windows-build run under Wine ends with its standard error
  # lost (seen in two of some ten full passes, never in 168 repeats of the
  # same tests). A failed test is run once more, by name, and the run fails
  # unless it then passes; the names are printed either way.
  failed=$(sed -n 's/^\[  FAILED  \] \([^ ,]*\).*/\1/p' "$log" | grep -F . | sort -u | paste -sd: -)
  [ -n "$failed" ] || exit "$status"
  echo "== failed under wine, run once more: $failed"
  run_tests "$failed"
  echo "== passed when run again under wine: $failed"
fi
