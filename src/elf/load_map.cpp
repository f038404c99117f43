#include "elf/load_map.h"

#include <algorithm>
#include <map>
#include <utility>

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
    // Found once, through a map: a file may hold tens of thousands of
    // segments, and lookups follow these links again and again.
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::size_t> by_start;  // (offset, address) -> first
    for (std::size_t i = 0; i < loads_.size(); ++i) {
        if (loads_[i].p_filesz > 0) by_start.try_emplace({loads_[i].p_offset, loads_[i].p_vaddr}, i);
    }
    next_.assign(loads_.size(), kNone);
    for (std::size_t i = 0; i < loads_.size(); ++i) {
        const ElfPhdr<E>& segment = loads_[i];
        if (segment.p_memsz != segment.p_filesz) continue;
        const auto next = by_start.find(
            {std::uint64_t{segment.p_offset} + segment.p_filesz, std::uint64_t{segment.p_vaddr} + segment.p_filesz});
        if (next != by_start.end() && next->second != i) next_[i] = next->second;
    }
}

template <class E>
std::optional<FileOffset> LoadMap<E>::file_offset(typename E::Uint address, std::uint64_t length) const {
    // No file holds more bytes than it has (so that no sum below can wrap).
    if (length > image_->size()) return std::nullopt;
    // The walks along segments that follow one another take, all together,
    // at most one step a segment: a crafted file cannot make a lookup slow.
    std::size_t steps = 0;
    for (std::size_t i = 0; i < loads_.size(); ++i) {
        const ElfPhdr<E>& segment = loads_[i];
        const std::uint64_t start = segment.p_vaddr;
        if (address < start) continue;
        const std::uint64_t into = address - start;
        const std::uint64_t filesz = segment.p_filesz;
        if (into > filesz) continue;
        // A 64-bit offset near the top of the range would wrap: not in the file.
        const FileOffset offset = FileOffset{segment.p_offset} + into;
        if (offset < into) continue;
        // The bytes past this segment's end must lie in the segments that
        // follow it without a gap.
        std::uint64_t covered = filesz - into;
        for (std::size_t last = i; covered < length && steps < loads_.size(); ++steps) {
            last = next_[last];
            if (last == kNone) break;
            covered += std::min<std::uint64_t>(loads_[last].p_filesz, length);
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
