#include "elf/lookup.h"

namespace quorvix {

Elf32_Ehdr elf_header(const Image& image) { return image.read<Elf32_Ehdr>(0).value_or(Elf32_Ehdr{}); }

bool is_elf32_image(const Image& image) {
    if (image.is_null()) return false;
    auto ident = image.bytes_at(0, 16);
    if (!ident) return false;
    return ident->substr(0, 4) == std::string_view(
                                      "\x7f"
                                      "ELF",
                                      4) &&
           (*ident)[4] == 1 && (*ident)[6] == 1;
}

std::optional<Elf32_Shdr> find_section_by_type(const Image& image, std::uint32_t type) {
    const Elf32_Ehdr header = elf_header(image);
    for (std::uint32_t i = 0; i < header.e_shnum; ++i) {
        auto section = image.read<Elf32_Shdr>(section_header_table_entry(header, i));
        if (!section) return std::nullopt;
        if (section->sh_type == type) return section;
    }
    return std::nullopt;
}

std::optional<Elf32_Phdr> find_segment_by_type(const Image& image, std::uint32_t type) {
    const Elf32_Ehdr header = elf_header(image);
    for (std::uint32_t i = 0; i < header.e_phnum; ++i) {
        auto segment = image.read<Elf32_Phdr>(program_header_table_entry(header, i));
        if (!segment) return std::nullopt;
        if (segment->p_type == type) return segment;
    }
    return std::nullopt;
}

FileOffset section_header_offset(const Image& image, std::uint32_t index) {
    return section_header_offset(elf_header(image), index);
}

std::optional<Elf32_Shdr> section_header_at(const Image& image, std::uint32_t index) {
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
