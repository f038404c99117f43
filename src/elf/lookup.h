// Identity check and the table lookups every report builds on.
#pragma once

#include <cstdint>
#include <optional>

#include "elf/image.h"
#include "elf/records.h"

namespace quorvix {

// The file header. The driver guarantees the view holds at least its 52
// bytes; a shorter view reads as all zeros (no tables).
Elf32_Ehdr elf_header(const Image& image);

bool is_elf32_image(const Image& image);

// Tables are walked in steps of the record size, never e_shentsize or
// e_phentsize. A header that does not lie inside the image ends the walk:
// the table is taken to stop there.
std::optional<Elf32_Shdr> find_section_by_type(const Image& image, std::uint32_t type);
std::optional<Elf32_Phdr> find_segment_by_type(const Image& image, std::uint32_t type);

// Where section header `index` would lie: e_shoff + 40 * index, in 32-bit
// arithmetic, with no test against e_shnum.
FileOffset section_header_offset(const Image& image, std::uint32_t index);
// The same from a file header already read, for callers that ask per symbol.
inline FileOffset section_header_offset(const Elf32_Ehdr& header, std::uint32_t index) {
    return static_cast<std::uint32_t>(header.e_shoff + 40u * index);
}

// The header at that place; absent only when it does not lie in the image.
std::optional<Elf32_Shdr> section_header_at(const Image& image, std::uint32_t index);

// sh_name values that stand for "no name" rather than a name-table offset.
bool is_special_section_name(std::uint32_t sh_name);

inline FileOffset section_header_table_entry(const Elf32_Ehdr& header, std::uint32_t index) {
    return static_cast<FileOffset>(header.e_shoff) + FileOffset{40} * index;
}
inline FileOffset program_header_table_entry(const Elf32_Ehdr& header, std::uint32_t index) {
    return static_cast<FileOffset>(header.e_phoff) + FileOffset{32} * index;
}

}  // namespace quorvix
