// The run-wide record through which every step shares the mapped file and
// the tables located in it. Tables are kept as file offsets into
// `image`; an empty optional means the table is absent.
#pragma once

#include <cstdint>
#include <optional>

#include "elf/image.h"

namespace quorvix {

struct ImageContext {
    Image image;

    std::optional<FileOffset> hash_table;     // first SHT_HASH section's contents
    std::optional<FileOffset> section_names;  // section-name string table
    std::uint32_t abbrev_offset = 0;          // ".debug_abbrev" contents
    std::uint32_t abbrev_size = 0;

    // From the PT_DYNAMIC table; values taken as file offsets.
    std::optional<FileOffset> dyn_strtab;
    std::optional<FileOffset> dyn_symtab;
    std::optional<FileOffset> dyn_rel;
    std::uint32_t dyn_relsz = 0;
    std::uint32_t dyn_relent = 0;

    std::optional<FileOffset> symbol_names;  // string table of the symbol report
};

}  // namespace quorvix
