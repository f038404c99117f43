#include "elf/load_map.h"

#include "elf/lookup.h"

namespace quorvix {

template <class E>
LoadMap<E>::LoadMap(const Image& image) : image_(&image) {
    const ElfEhdr<E> header = elf_header<E>(image);
    for (std::uint32_t i = 0; i < header.e_phnum; ++i) {
        const auto segment = image.read<ElfPhdr<E>>(program_header_table_entry(header, i));
        if (!segment) break;
        if (segment->p_type == PT_LOAD) loads_.push_back(*segment);
    }
}

template <class E>
std::optional<FileOffset> LoadMap<E>::file_offset(typename E::Uint address, std::uint64_t length) const {
    for (const ElfPhdr<E>& segment : loads_) {
        const std::uint64_t start = segment.p_vaddr;
        if (address < start) continue;
        const std::uint64_t into = address - start;
        const std::uint64_t filesz = segment.p_filesz;
        if (into > filesz || length > filesz - into) continue;
        // A 64-bit offset near the top of the range would wrap: not in the file.
        const FileOffset offset = FileOffset{segment.p_offset} + into;
        if (offset < into || !image_->contains(offset, length)) return std::nullopt;
        return offset;
    }
    return std::nullopt;
}

template class LoadMap<ELF32LE>;
template class LoadMap<ELF64LE>;

}  // namespace quorvix
