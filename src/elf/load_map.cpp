#include "elf/load_map.h"

#include <algorithm>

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

namespace {

// The segment of `loads` whose file-backed part begins where `segment`'s
// ends, in the file and in memory, when `segment` has no zero-filled part.
template <class E>
const ElfPhdr<E>* next_without_gap(const std::vector<ElfPhdr<E>>& loads, const ElfPhdr<E>& segment) {
    if (segment.p_memsz != segment.p_filesz) return nullptr;
    const std::uint64_t file_end = std::uint64_t{segment.p_offset} + segment.p_filesz;
    const std::uint64_t memory_end = std::uint64_t{segment.p_vaddr} + segment.p_filesz;
    for (const ElfPhdr<E>& next : loads) {
        if (&next != &segment && next.p_offset == file_end && next.p_vaddr == memory_end && next.p_filesz > 0) {
            return &next;
        }
    }
    return nullptr;
}

}  // namespace

template <class E>
std::optional<FileOffset> LoadMap<E>::file_offset(typename E::Uint address, std::uint64_t length) const {
    // No file holds more bytes than it has (so that no sum below can wrap).
    if (length > image_->size()) return std::nullopt;
    for (const ElfPhdr<E>& segment : loads_) {
        const std::uint64_t start = segment.p_vaddr;
        if (address < start) continue;
        const std::uint64_t into = address - start;
        const std::uint64_t filesz = segment.p_filesz;
        if (into > filesz) continue;
        // A 64-bit offset near the top of the range would wrap: not in the file.
        const FileOffset offset = FileOffset{segment.p_offset} + into;
        if (offset < into) continue;
        // The bytes past this segment's end must lie in the segments that
        // follow it without a gap; every step takes another segment, so the
        // walk ends.
        std::uint64_t covered = filesz - into;
        const ElfPhdr<E>* last = &segment;
        for (std::size_t steps = 0; covered < length && steps < loads_.size(); ++steps) {
            last = next_without_gap(loads_, *last);
            if (last == nullptr) break;
            covered += std::min<std::uint64_t>(last->p_filesz, length);
        }
        if (covered < length) continue;
        if (!image_->contains(offset, length)) return std::nullopt;
        return offset;
    }
    return std::nullopt;
}

template class LoadMap<ELF32LE>;
template class LoadMap<ELF64LE>;

}  // namespace quorvix
