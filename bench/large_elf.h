// Large, well-formed shared objects for measuring the tool: ELF32 ARM with
// REL relocations, or ELF64 x86-64 with RELA relocations (elf64).
//
// The file is laid out the way the libraries the tool serves are: the first
// PT_LOAD segment starts at offset 0 with p_vaddr equal to p_offset (so
// DT_SYMTAB, DT_STRTAB and DT_REL are file offsets too), the SysV hash table
// is consistent with the dynamic names and its chains ascend (so a rebuild
// writes back exactly the same words), and the non-allocated sections
// (.symtab, .strtab, .debug_*) follow the loaded ones.
//
// A GNU hash table is laid out as lld lays one: every symbol but the null
// one hashed (symoffset 1), a bucket per four symbols, bloom words for about
// 12 bits per symbol rounded up to a power of two, shift 26, and the
// symbols grouped by bucket in ascending bucket order, each group in the
// order the symbols were made in.
#pragma once

#include <cstdint>
#include <vector>

namespace quorvix::bench {

enum class HashStyle { sysv, gnu, both };

struct LargeElfShape {
    std::uint32_t dynamic_symbols = 200'000;  // .dynsym entries, the null symbol included
    std::uint32_t symbols = 500'000;          // .symtab entries, the null symbol included
    std::uint32_t relocations = 100'000;      // .rel.dyn entries
    std::uint32_t sections = 1'000;           // section headers, the null header included
    std::uint32_t debug_units = 2'000;        // compilation units in .debug_info
    HashStyle hash_style = HashStyle::sysv;   // DT_HASH, DT_GNU_HASH or both
    // The names were edited after the hash tables were built: every second
    // dynamic name has its first byte changed in .dynstr (keeping all names
    // distinct), while the tables still place the names as they were. A
    // rebuild then has work to do on about half of the symbols.
    bool stale_names = false;
    // One name edited so: the one of the symbol made in the middle, as a
    // user renaming one function by hand leaves the file.
    bool one_name_edited = false;
    // An ELF64 x86-64 file (RELA relocations, 64-bit bloom words) instead
    // of an ELF32 ARM one.
    bool elf64 = false;

    // The default shape with every count but the section count multiplied
    // by `factor`, so that the work per symbol can be compared across sizes.
    static LargeElfShape scaled(double factor);
};

// The sections the file has besides the .text.* ones: 13, and one more for
// a file with both hash tables.
std::uint32_t fixed_section_count(HashStyle style);

std::vector<std::uint8_t> make_large_elf(const LargeElfShape& shape);

}  // namespace quorvix::bench
