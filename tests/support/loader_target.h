// Building small programs and libraries with a real C library for several
// machines, and running them under that machine's real dynamic linker on
// this one (natively, or through qemu-user): the proof that an edited file
// still loads.
//
// Needs gcc-multilib, clang, lld, the cross C libraries and GNU linkers of
// ARM, AArch64 and RISC-V 64 and qemu-user (see scripts/install-deps.sh); a
// missing tool fails the test that builds.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "support/fixture_cache.h"
#include "support/tool_runner.h"

namespace quorvix::test {

// How one target builds a shared library and a program with its C library,
// and how it runs the program on this machine.
struct Target {
    const char* name;
    Command compiler;
    Command library_extras;  // linked into each library
    Command program_before;  // before the program's sources
    Command program_after;   // after its libraries
    Command runner;          // put before the program's path
    Command bind_now;        // put after the runner to bind every symbol at start-up (LD_BIND_NOW)
};

extern const Target kI386;        // gcc -m32 and ld.bfd, the system's i386 glibc
extern const Target kArm;         // clang and lld, Debian's armel glibc
extern const Target kX86_64;      // gcc and ld.bfd, the system's glibc, run natively
extern const Target kX86_64Lld;   // clang and lld, the same
extern const Target kAarch64;     // clang and the AArch64 ld.bfd, Debian's arm64 glibc
extern const Target kAarch64Lld;  // clang and lld, the same
extern const Target kRiscv64;     // clang and the RISC-V ld.bfd, Debian's riscv64 glibc

// The file range [start, end) of the section called `name`, found through
// the section headers and the section-name table; {0, 0} when there is none.
std::pair<std::size_t, std::size_t> section_range(const Bytes& bytes, const std::string& name);

// Overwrites the dynamic-string-table entry that is exactly `old_name` with
// `new_name` of the same length, as a user editing the file by hand would;
// returns the offset of the edited string, or 0 when `old_name` is not there.
std::size_t edit_dynstr(Bytes& bytes, const std::string& old_name, const std::string& new_name);

}  // namespace quorvix::test
