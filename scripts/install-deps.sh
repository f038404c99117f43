#!/usr/bin/env bash
# Installs the Debian packages the build and the test suite need, only those
# that are missing. Safe to run again.
set -euo pipefail

packages=(
  cmake g++ make libgtest-dev   # build and unit tests
  clang lld binutils            # real ELF files made at test time, readelf to check them
  llvm                          # llvm-strip, for stripped files of every machine
  clang-14 libclang-rt-14-dev   # the fuzz build: libFuzzer and the sanitizer runtimes
  gcc-multilib                  # 32-bit x86 programs with the C library
  libc6-dev-armel-cross         # 32-bit ARM programs with the C library
  # 64-bit ARM and RISC-V programs with the C library: built by clang with
  # the GNU linker of each machine (or lld) and GCC's runtime files. GCC's
  # own cross compilers cannot be installed beside gcc-multilib.
  libc6-dev-arm64-cross libgcc-12-dev-arm64-cross binutils-aarch64-linux-gnu
  libc6-dev-riscv64-cross libgcc-12-dev-riscv64-cross binutils-riscv64-linux-gnu
  libc6-i386 libc6-armel-cross  # the distribution's own 32-bit libraries, reported on as they are
  qemu-user                     # to run those programs on this 64-bit machine
  elfutils                      # eu-elflint, to check hash tables the tool rebuilt
  patchelf                      # a file laid out as patchelf leaves it, for -rename's tests
  g++-mingw-w64-x86-64          # Quorvix.exe, cross-built for Windows
  wine wine64                   # to run Quorvix.exe in the end-to-end tests
  dpkg-dev lintian file         # the .deb: cpack's shlibdeps, lintian's checks
  groff-base mandoc man-db      # the man page: rendered and linted by two formatters
  unzip                         # the Windows zip, unpacked to test what it holds
)

"$(dirname "$0")/install-packages.sh" "${packages[@]}"
