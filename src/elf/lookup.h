// Identity check and the table lookups every report builds on.
#pragma once

#include <cstdint>
#include <optional>

#include "elf/image.h"
#include "elf/records.h"

namespace quorvix {

enum class ElfClass { elf32, elf64 };
enum class ByteOrder { little, big };

// What the identity bytes say about how the rest of the file is to be read.
struct ElfIdentity {
    ElfClass elf_class;
    // Big only when EI_DATA says so (ELFDATA2MSB); any other value is read
    // little-endian, as the tool always has.
    ByteOrder byte_order;
};

// The class and byte order of an ELF file: absent unless the file starts
// with the ELF magic, its EI_CLASS is ELFCLASS32 or ELFCLASS64 and its
// EI_VERSION is 1.
std::optional<ElfIdentity> elf_identity(const Image& image);

// The files report mode and -hash accept: an ELF identity of class ELF32
// (of either byte order: both are read little-endian).
bool is_elf32_image(const Image& image);

// The file header. The driver guarantees the view holds at least 52 bytes
// (an ELF32 header); a shorter view reads as all zeros (no tables).
template <class E = ELF32LE>
ElfEhdr<E> elf_header(const Image& image) {
    return image.read<ElfEhdr<E>>(0).value_or(ElfEhdr<E>{});
}

template <class E>
FileOffset section_header_table_entry(const ElfEhdr<E>& header, std::uint32_t index) {
    return static_cast<FileOffset>(header.e_shoff) + FileOffset{sizeof(ElfShdr<E>)} * index;
}
template <class E>
FileOffset program_header_table_entry(const ElfEhdr<E>& header, std::uint32_t index) {
    return static_cast<FileOffset>(header.e_phoff) + FileOffset{sizeof(ElfPhdr<E>)} * index;
}

// Tables are walked in steps of the record size, never e_shentsize or
// e_phentsize. A header that does not lie inside the image ends the walk:
// the table is taken to stop there.
template <class E = ELF32LE>
std::optional<ElfShdr<E>> find_section_by_type(const Image& image, std::uint32_t type);
template <class E = ELF32LE>
std::optional<ElfPhdr<E>> find_segment_by_type(const Image& image, std::uint32_t type);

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

}  // namespace quorvix
