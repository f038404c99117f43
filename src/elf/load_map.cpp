#include "elf/load_map.h"

#include "elf/lookup.h"

namespace quorvix {

LoadMap::LoadMap(const Image& image) : image_(&image) {
    const Elf32_Ehdr header = elf_header(image);
    for (std::uint32_t i = 0; i < header.e_phnum; ++i) {
        const auto segment = image.read<Elf32_Phdr>(program_header_table_entry(header, i));
        if (!segment) break;
        if (segment->p_type == PT_LOAD) loads_.push_back(*segment);
    }
}

std::optional<FileOffset> LoadMap::file_offset(std::uint32_t address, std::uint64_t length) const {
    for (const Elf32_Phdr& segment : loads_) {
        const std::uint64_t start = segment.p_vaddr;
        if (address < start) continue;
        const std::uint64_t into = address - start;
        if (into > segment.p_filesz || length > segment.p_filesz - into) continue;
        const FileOffset offset = FileOffset{segment.p_offset} + into;
        if (!image_->contains(offset, length)) return std::nullopt;
        return offset;
    }
    return std::nullopt;
}

}  // namespace quorvix
