/*
 * Reads the ELF identity bytes and walks the section and program header tables for the first entry
 * of a given type, in the 32- and 64-bit little-endian layouts instantiated below. Each walk stops
 * at the first header that does not lie wholly in the file. So a header count larger than the
 * table holds answers absent rather than reading past the end or skipping ahead.
 */
#include "elf/lookup.h"

namespace quorvix {

std::optional<ElfIdentity> elf_identity(const Image& image) {
    if (image.is_null()) return std::nullopt;
    auto ident = image.bytes_at(0, 16);
    if (!ident) return std::nullopt;
    constexpr std::string_view kMagic(
        "\x7f"
        "ELF",
        4);
    // Byte 6 of the identity is its version, and only 1 is accepted. A file shorter than 16 bytes
    // was already turned away above.
    if (ident->substr(0, 4) != kMagic || (*ident)[6] != 1) return std::nullopt;
    const auto elf_class = static_cast<std::uint8_t>((*ident)[4]);
    if (elf_class != ELFCLASS32 && elf_class != ELFCLASS64) return std::nullopt;
    // Byte 5 picks the byte order: any value but ELFDATA2MSB, including an invalid one, is taken
    // as little-endian.
    return ElfIdentity{elf_class == ELFCLASS64 ? ElfClass::elf64 : ElfClass::elf32,
                       static_cast<std::uint8_t>((*ident)[5]) == ELFDATA2MSB ? ByteOrder::big : ByteOrder::little};
}

bool is_elf32_image(const Image& image) {
    const auto identity = elf_identity(image);
    return identity && identity->elf_class == ElfClass::elf32;
}

template <class E>
std::optional<ElfShdr<E>> find_section_by_type(const Image& image, std::uint32_t type) {
    const ElfEhdr<E> header = elf_header<E>(image);
    for (std::uint32_t i = 0; i < header.e_shnum; ++i) {
        auto section = image.read<ElfShdr<E>>(section_header_table_entry(header, i));
        if (!section) return std::nullopt;
        if (section->sh_type == type) return section;
    }
    return std::nullopt;
}

template <class E>
std::optional<ElfPhdr<E>> find_segment_by_type(const Image& image, std::uint32_t type) {
    const ElfEhdr<E> header = elf_header<E>(image);
    for (std::uint32_t i = 0; i < header.e_phnum; ++i) {
        auto segment = image.read<ElfPhdr<E>>(program_header_table_entry(header, i));
        if (!segment) return std::nullopt;
        if (segment->p_type == type) return segment;
    }
    return std::nullopt;
}

// The templates are defined only in this file, so these two layouts are the only ones that link.
template std::optional<ElfShdr<ELF32LE>> find_section_by_type<ELF32LE>(const Image&, std::uint32_t);
template std::optional<ElfShdr<ELF64LE>> find_section_by_type<ELF64LE>(const Image&, std::uint32_t);
template std::optional<ElfPhdr<ELF32LE>> find_segment_by_type<ELF32LE>(const Image&, std::uint32_t);
template std::optional<ElfPhdr<ELF64LE>> find_segment_by_type<ELF64LE>(const Image&, std::uint32_t);

FileOffset section_header_offset(const Image& image, std::uint32_t index) {
    return section_header_offset(elf_header(image), index);
}

std::optional<Elf32_Shdr> section_header_at(const Image& image, std::uint32_t index) {
    // Reads the entry as a 32-bit section header whatever the file's class. It is absent when the
    // entry does not lie wholly in the file.
    return image.read<Elf32_Shdr>(section_header_offset(image, index));
}

bool is_special_section_name(std::uint32_t sh_name) {
    switch (sh_name) {
        case 0:
        case 0xff00:
        case 0xff1f:
        case 0xff20:
        case 0xff3f:
        case 0xfff1:
        case 0xfff2:
        case 0xffff: return true;
        default: return false;
    }
}

}  // namespace quorvix
