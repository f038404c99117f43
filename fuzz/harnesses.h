// The two fuzz harnesses: each runs one arbitrary input through the same
// code, and the same image layer, as the tool, then checks what the tool
// promises about it. The libFuzzer entry points and the regression test that
// replays past findings share them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace quorvix::fuzz {

// Report mode over an in-memory image of exactly the input's size (so ASan
// sees any read past its end), report and console text kept in memory. The
// one promise checked besides "no crash": report mode leaves the file as it
// was (the tool maps it read-only). Returns what went wrong, or nothing.
std::optional<std::string> fuzz_report(const std::uint8_t* data, std::size_t size);

// Rebuild mode on a private copy of the input, then the rebuild's guarantee:
// either the copy is byte-for-byte unchanged, or no byte outside the bucket
// and chain arrays changed and, read back from the rebuilt file as the tool
// reads it, every named symbol below nchain is reachable from its own bucket.
// The same input also goes through -gnuhash on another private copy (an
// ELF32 or ELF64 input alike: -hash takes ELF32 only): left unchanged, or
// every hashed symbol found by a GNU lookup of its name (with bloom words of
// the file's class; a GNU table with no bucket in use stays so), every
// named symbol by a SysV lookup, every relocation naming the same symbol as
// before, and nothing left to do for a second run. Then -rename on a third
// copy, with a batch drawn from the file's own names (one made longer, so
// that the string table grows, two swapped): refused, or the grown file
// read back as a loader reads it, every symbol named as the batch says and
// else as before, both tables finding them, DT_STRTAB and DT_STRSZ naming a
// table that starts with the old one's bytes, every relocation naming the
// same symbol. Returns the broken promise, or nothing.
std::optional<std::string> fuzz_rebuild(const std::uint8_t* data, std::size_t size);

}  // namespace quorvix::fuzz
