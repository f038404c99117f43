// The dynamic table: the scan that fills the context, and single lookups.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "elf/byte_range.h"
#include "elf/context.h"
#include "elf/image.h"
#include "elf/records.h"

namespace quorvix {

enum class WalkEnd {
    terminated,  // reached the DT_NULL entry
    left_image,  // the next entry does not lie inside the image
};

// Visits the entries of the dynamic table at `table` up to, not including,
// its DT_NULL entry. Every step moves one entry (8 or 16 bytes) forward and
// an entry outside the image ends the walk, so the walk always ends.
template <class E = ELF32LE, class Visit>
WalkEnd walk_dynamic_entries(const Image& image, FileOffset table, Visit&& visit) {
    for (FileOffset offset = table;; offset += sizeof(ElfDyn<E>)) {
        auto entry = image.read<ElfDyn<E>>(offset);
        if (!entry) return WalkEnd::left_image;
        if (entry->d_tag == DT_NULL) return WalkEnd::terminated;
        visit(*entry);
    }
}

// The first PT_DYNAMIC segment's table, read once: its entries before
// DT_NULL (or before the end of the file) and where it lies.
template <class E = ELF32LE>
class DynamicTable {
public:
    using Value = typename E::Uint;

    // Absent when the file has no PT_DYNAMIC segment.
    static std::optional<DynamicTable> read(const Image& image);

    // The value of the last entry with `tag`, as the loader takes it.
    std::optional<Value> last(std::int32_t tag) const;
    bool has(std::int32_t tag) const { return last(tag).has_value(); }
    const std::vector<ElfDyn<E>>& entries() const { return entries_; }

    // Where the value (d_val) of each entry with `tag` lies in the file.
    std::vector<FileOffset> value_offsets(std::int32_t tag) const;

    // The bytes of the table, its DT_NULL entry included.
    ByteRange bytes() const { return {offset_, offset_ + sizeof(ElfDyn<E>) * (entries_.size() + 1)}; }
    bool terminated() const { return end_ == WalkEnd::terminated; }

private:
    FileOffset offset_ = 0;
    WalkEnd end_ = WalkEnd::left_image;
    std::vector<ElfDyn<E>> entries_;
};

// Reads the first PT_DYNAMIC segment's table into dyn_strtab, dyn_symtab,
// dyn_rel, dyn_relsz and dyn_relent. The last occurrence of a tag wins, and
// pointer values are taken as file offsets, untranslated.
void scan_dynamic_table(ImageContext& ctx);

// Where the name of dynamic symbol `index` (of the table DT_SYMTAB names)
// starts in the dynamic string table: its st_name. Absent when there is no
// such table or the symbol does not lie in the file.
std::optional<std::uint32_t> dynamic_symbol_name_offset(const ImageContext& ctx, std::uint32_t index);

// The value of the first entry with `tag` in the table at `entries`, or
// absent when no entry before DT_NULL has it. With `translate` the value is
// an address turned into a file offset through the first PT_LOAD segment
// (d_val - p_vaddr + p_offset, in 32-bit arithmetic); without a PT_LOAD
// segment there is no such mapping and the result is absent.
std::optional<std::uint32_t> dynamic_value(const Image& image, std::int32_t tag, FileOffset entries, bool translate);

}  // namespace quorvix
