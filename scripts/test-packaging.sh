#!/usr/bin/env bash
# The tool as people install it: with `cmake --install`, from the .deb, and
# from the Windows zip under Wine, each made as README's "Install" says (the
# presets "package" and "windows", which build no test). Each installed copy
# reports on the sample library and must give the build's own out.txt,
# console output and status, as the tested build (preset "default") does.
# Also: the man page renders without a warning, lintian passes the .deb, the
# packages hold what they should, the bash completion loads and completes,
# and a plain configure without the presets (BUILD_TESTING=OFF) builds the
# tool without a warning and without the tests. Uses build/windows as
# scripts/test-windows.sh left it, building what is missing. Every check that
# fails ends the script with status 1.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS

jobs=$(nproc 2>/dev/null || echo 2)
fail() {
  echo "packaging test failed: $*" >&2
  exit 1
}

scratch=$(mktemp -d)
wine_started=0
cleanup() {
  if [ "$wine_started" -eq 1 ]; then wineserver -k >/dev/null 2>&1 || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# no_test_targets BUILD: the build tree has no target of the test suite, the
# benchmark or the fuzzers, and looked for no GoogleTest.
no_test_targets() {
  local targets
  targets=$(cmake --build "$1" --target help)
  for target in quorvix_tests quorvix_fuzz_harnesses make_large_elf bench_baseline; do
    if grep -q "\b$target\b" <<<"$targets"; then fail "$1 has the target $target"; fi
  done
  if grep -qi 'gtest' "$1/CMakeCache.txt"; then fail "$1 looked for GoogleTest"; fi
}

echo "== packaging: the package build (cmake --preset package)"
cmake --preset package >/dev/null
no_test_targets build/package
cmake --build --preset package -j "$jobs"
build=$PWD/build/package
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "no project version in the build's cache (got '$version')"
arch=$(dpkg --print-architecture)

sample=$scratch/sample
scripts/sample-library.sh "$sample"

# run_on_sample DIR COMMAND...: runs COMMAND on a fresh copy of the sample
# library inside DIR, keeping its out.txt, stdout, stderr and status there.
run_on_sample() {
  local dir=$1
  shift
  mkdir -p "$dir"
  cp "$sample/libgreeting.so" "$dir/"
  (cd "$dir" && "$@" libgreeting.so >stdout 2>stderr && echo 0 >status || echo $? >status)
}

# same_run DIR [crlf]: DIR's run matches the build's own; with crlf, its
# text files must end every line in CR LF and match once the CRs are gone.
same_run() {
  local dir=$1 crlf=${2:-}
  [ -s "$dir/out.txt" ] || fail "$dir: no report written"
  for f in out.txt stdout stderr status; do
    if [ -n "$crlf" ] && [ "$f" != status ]; then
      if grep -qv $'\r$' "$dir/$f"; then fail "$dir/$f: a line does not end in CR LF"; fi
      tr -d '\r' <"$dir/$f" >"$dir/$f.lf"
      cmp "$dir/$f.lf" "$scratch/reference/$f" || fail "$dir/$f differs from the build's own run"
    else
      cmp "$dir/$f" "$scratch/reference/$f" || fail "$dir/$f differs from the build's own run"
    fi
  done
}

# same_files ROOT EXPECTED...: the regular files under ROOT are exactly these.
same_files() {
  local root=$1
  shift
  local found expected
  found=$(cd "$root" && find . -type f -printf '%P\n' | LC_ALL=C sort)
  expected=$(printf '%s\n' "$@" | LC_ALL=C sort)
  [ "$found" = "$expected" ] || fail "$root holds:"$'\n'"$found"$'\n'"expected:"$'\n'"$expected"
}

run_on_sample "$scratch/reference" "$build/quorvix"
[ "$(cat "$scratch/reference/status")" = 0 ] || fail "the build's own run on the sample failed"
grep -q '^Total [0-9]* sections! $' "$scratch/reference/out.txt" || fail "the reference report lists no sections"
# The packaged build runs as the tested one does.
cmake --preset default >/dev/null
cmake --build --preset default --target quorvix -j "$jobs"
run_on_sample "$scratch/tested" "$PWD/build/default/quorvix"
same_run "$scratch/tested"

echo "== packaging: man page"
man_page=$build/quorvix.1
warnings=$(groff -man -ww -z "$man_page" 2>&1)
[ -z "$warnings" ] || fail "groff warns on the man page:"$'\n'"$warnings"
warnings=$(mandoc -T lint "$man_page" 2>&1) || fail "mandoc -T lint fails on the man page:"$'\n'"$warnings"
[ -z "$warnings" ] || fail "mandoc warns on the man page:"$'\n'"$warnings"
grep -q "^\.TH QUORVIX 1 \"[0-9-]*\" \"quorvix $version\"" "$man_page" || fail "the man page does not carry version $version"
for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" DIAGNOSTICS FILES EXAMPLES "SEE ALSO"; do
  grep -qx "\.SH \"*$section\"*" "$man_page" || fail "the man page has no $section section"
done
# Every option the usage text names has its entry under OPTIONS.
usage=$("$build/quorvix" || true)
# (Each text is taken whole before grep -q reads it: grep ending at its
# first match must not make the writer's SIGPIPE fail the pipeline.)
options_section=$(sed -n '/^\.SH OPTIONS/,/^\.SH /p' "$man_page")
for option in $(grep -o -- ' -[a-z]*' <<<"$usage" | grep -v -- '-option'); do
  grep -q "^\.BI* \\\\$option\b" <<<"$options_section" || fail "the man page's OPTIONS lack $option"
done

# check_completion FILE: bash loads the completion FILE and it completes the
# commands, file names, and a file of pairs after -rename's '@' (which bash
# splits into a word of its own, or leaves in the word when told not to).
check_completion() {
  local file=$1 dir=$scratch/completion
  bash -c 'source "$1" && complete -p quorvix' _ "$file" >/dev/null || fail "bash cannot load $file"
  mkdir -p "$dir"
  touch "$dir/libgreet.so" "$dir/pairs.map"
  offered() {
    (cd "$dir" && bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _quorvix
      printf "%s\n" "${COMPREPLY[@]}"' _ "$file" "$@") | sed '/^$/d' | LC_ALL=C sort | paste -sd ' ' -
  }
  local cases=(
    "quorvix -|--help --version -check -gnuhash -hash -r -rename"
    "quorvix -gn|-gnuhash"
    "quorvix li|libgreet.so"
    "quorvix -GNUHASH l|libgreet.so"
    "quorvix -check |libgreet.so pairs.map"
    "quorvix -rename libgreet.so @|libgreet.so pairs.map"
    "quorvix -rename libgreet.so @ pa|pairs.map"
    "quorvix -rename libgreet.so @pa|@pairs.map"
    "quorvix -rename libgreet.so hel|"
    "quorvix -hash libgreet.so pa|"
  )
  local c words expected got
  for c in "${cases[@]}"; do
    words=${c%%|*} expected=${c#*|}
    # The words before the last, split on purpose; the last may be empty.
    # shellcheck disable=SC2086
    got=$(offered ${words% *} "${words##* }")
    [ "$got" = "$expected" ] || fail "completing '$words' offers '$got', not '$expected'"
  done
}

echo "== packaging: cmake --install"
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
same_files "$prefix" bin/quorvix share/man/man1/quorvix.1 share/doc/quorvix/README.md share/doc/quorvix/LICENSE \
  share/bash-completion/completions/quorvix
cmp README.md "$prefix/share/doc/quorvix/README.md"
cmp LICENSE "$prefix/share/doc/quorvix/LICENSE"
cmp "$man_page" "$prefix/share/man/man1/quorvix.1"
cmp packaging/quorvix-completion.bash "$prefix/share/bash-completion/completions/quorvix"
check_completion "$prefix/share/bash-completion/completions/quorvix"
run_on_sample "$scratch/installed" "$prefix/bin/quorvix"
same_run "$scratch/installed"
# `man quorvix` finds the installed page.
shown=$(MANWIDTH=80 man -M "$prefix/share/man" quorvix 2>&1 || true)
grep -q "^quorvix $version " <<<"$shown" || fail "man -M PREFIX/share/man quorvix does not show the page"

echo "== packaging: .deb"
# cpack_quietly BUILD GENERATOR OUTDIR: a warning while packaging fails the test.
cpack_quietly() {
  local log
  log=$(cd "$1" && cpack -G "$2" -B "$3" 2>&1) || fail "cpack -G $2 failed:"$'\n'"$log"
  if grep -qi 'warning' <<<"$log"; then fail "cpack -G $2 warns:"$'\n'"$log"; fi
}
cpack_quietly "$build" DEB "$scratch/deb"
deb=$scratch/deb/quorvix_${version}_${arch}.deb
[ -f "$deb" ] || fail "cpack made no $(basename "$deb"): $(ls "$scratch/deb")"
# lintian warns when run as root; that line is about this run, not the package.
lintian --fail-on error,warning "$deb" 2> >(grep -v '^running with root privileges is not recommended!$' >&2) ||
  fail "lintian finds errors or warnings in the .deb"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = quorvix ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), not $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[ "$(field Section)" = devel ] || fail "Section: $(field Section)"
[[ $(field Maintainer) =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "Maintainer: $(field Maintainer)"
# shlibdeps found every shared library the packaged binary needs (the C
# library; the C++ runtime is linked into the binary).
dpkg-deb -x "$deb" "$scratch/unpacked"
needed=$(objdump -p "$scratch/unpacked/usr/bin/quorvix" | awk '$1 == "NEEDED" { print $2 }')
[ -n "$needed" ] || fail "the packaged binary needs no shared library at all"
for soname in $needed; do
  case $soname in
    libc.so.6 | libm.so.6 | ld-linux*.so.*) library=libc6 ;;
    libstdc++.so.6) library=libstdc++6 ;;
    libgcc_s.so.1) library=libgcc-s1 ;;
    *) fail "the packaged binary needs $soname, which this test knows no package for" ;;
  esac
  [[ ", $(field Depends)" == *", $library (>= "[0-9]* ]] || fail "Depends lacks $library for $soname: $(field Depends)"
done
description=$(field Description)
[ "$(head -n 1 <<<"$description")" = "$(sed -n 's/^CMAKE_PROJECT_DESCRIPTION:STATIC=//p' "$build/CMakeCache.txt")" ] ||
  fail "the description's first line is not the project's description"
[ "$(wc -l <<<"$description")" -ge 5 ] || fail "the description has no real extended text"
root=$scratch/deb-root
dpkg-deb -x "$deb" "$root"
same_files "$root" usr/bin/quorvix usr/share/man/man1/quorvix.1.gz usr/share/doc/quorvix/README.md \
  usr/share/doc/quorvix/LICENSE usr/share/doc/quorvix/copyright usr/share/doc/quorvix/changelog.gz \
  usr/share/bash-completion/completions/quorvix
check_completion "$root/usr/share/bash-completion/completions/quorvix"
zcat "$root/usr/share/man/man1/quorvix.1.gz" | cmp - "$man_page" || fail "the .deb's man page is not the build's"
warnings=$(zcat "$root/usr/share/man/man1/quorvix.1.gz" | groff -man -ww -z 2>&1)
[ -z "$warnings" ] || fail "groff warns on the .deb's man page:"$'\n'"$warnings"
changelog=$(zcat "$root/usr/share/doc/quorvix/changelog.gz")
grep -q "^quorvix ($version) " <<<"${changelog%%$'\n'*}" ||
  fail "the .deb's changelog does not start with version $version"
grep -q '^License: Expat$' "$root/usr/share/doc/quorvix/copyright" || fail "the copyright file names no licence"
run_on_sample "$scratch/from-deb" "$root/usr/bin/quorvix"
same_run "$scratch/from-deb"

echo "== packaging: Windows zip"
cmake --preset windows >/dev/null
no_test_targets build/windows
cmake --build --preset windows -j "$jobs"
cpack_quietly build/windows ZIP "$scratch/zip"
zip_name=quorvix-$version-win64
zip=$scratch/zip/$zip_name.zip
[ -f "$zip" ] || fail "cpack made no $(basename "$zip"): $(ls "$scratch/zip")"
unzip -q "$zip" -d "$scratch/unzipped"
same_files "$scratch/unzipped" "$zip_name/Quorvix.exe" "$zip_name/README.txt" "$zip_name/LICENSE.txt"
for pair in README.md:README.txt LICENSE:LICENSE.txt; do
  text=$scratch/unzipped/$zip_name/${pair#*:}
  if grep -qv $'\r$' "$text"; then fail "${pair#*:}: a line does not end in CR LF"; fi
  tr -d '\r' <"$text" | cmp - "${pair%%:*}" || fail "${pair#*:} is not ${pair%%:*}"
done
# A throwaway Wine prefix, as in scripts/test-windows.sh; TMPDIR too: the
# wineserver keeps its socket in a directory made there.
export WINEPREFIX="$scratch/wine-prefix" TMPDIR="$scratch" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
wine_started=1
wineboot --init >/dev/null 2>&1
run_on_sample "$scratch/from-zip" wine "$scratch/unzipped/$zip_name/Quorvix.exe"
same_run "$scratch/from-zip" crlf

echo "== packaging: plain configure, no presets, BUILD_TESTING=OFF"
plain=$scratch/plain
# No GoogleTest lookup and no test target; QUORVIX_WERROR is off here, so
# any warning would pass unnoticed: the log must not hold one.
cmake -S . -B "$plain" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >"$scratch/plain.log" 2>&1
if grep -qi 'gtest' "$plain/CMakeCache.txt"; then fail "a build without tests looked for GoogleTest"; fi
targets=$(cmake --build "$plain" --target help)
if grep -q quorvix_tests <<<"$targets"; then fail "BUILD_TESTING=OFF still has the test target"; fi
cmake --build "$plain" -j "$jobs" >>"$scratch/plain.log" 2>&1 || { cat "$scratch/plain.log"; fail "the plain build failed"; }
if grep -q 'warning:' "$scratch/plain.log"; then cat "$scratch/plain.log"; fail "the plain build warns"; fi
run_on_sample "$scratch/plain-run" "$plain/quorvix"
same_run "$scratch/plain-run"

echo "== packaging tests passed in $((SECONDS - started)) s"
