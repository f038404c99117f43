// Large, well-formed ELF32 ARM shared objects for measuring the tool.
//
// The file is laid out the way the libraries the tool serves are: the first
// PT_LOAD segment starts at offset 0 with p_vaddr equal to p_offset (so
// DT_SYMTAB, DT_STRTAB and DT_REL are file offsets too), the SysV hash table
// is consistent with the dynamic names and its chains ascend (so a rebuild
// writes back exactly the same words), and the non-allocated sections
// (.symtab, .strtab, .debug_*) follow the loaded ones.
#pragma once

#include <cstdint>
#include <vector>

namespace quorvix::bench {

struct LargeElfShape {
    std::uint32_t dynamic_symbols = 200'000;  // .dynsym entries, the null symbol included
    std::uint32_t symbols = 500'000;          // .symtab entries, the null symbol included
    std::uint32_t relocations = 100'000;      // .rel.dyn entries
    std::uint32_t sections = 1'000;           // section headers, the null header included
    std::uint32_t debug_units = 2'000;        // compilation units in .debug_info

    // The default shape with every count but the section count multiplied
    // by `factor`, so that the work per symbol can be compared across sizes.
    static LargeElfShape scaled(double factor);
};

// The sections the file always has besides the .text.* ones.
inline constexpr std::uint32_t kFixedSectionCount = 13;

std::vector<std::uint8_t> make_large_elf(const LargeElfShape& shape);

}  // namespace quorvix::bench
