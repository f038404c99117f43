/*
 * Reads the first PT_DYNAMIC segment's entries into a DynamicTable once, then answers tag lookups
 * and value locations from that copy. scan_dynamic_table copies five tags from it into the
 * context. dynamic_value instead walks the table at a given offset directly, with no copy.
 */
#include "elf/dynamic.h"

#include <cstddef>

#include "elf/lookup.h"

namespace quorvix {

template <class E>
std::optional<DynamicTable<E>> DynamicTable<E>::read(const Image& image) {
    const auto segment = find_segment_by_type<E>(image, PT_DYNAMIC);
    if (!segment) return std::nullopt;
    DynamicTable table;
    table.offset_ = segment->p_offset;
    // The walk stops at DT_NULL or when the next entry would leave the image. end_ records which
    // one happened, so terminated() tells callers whether DT_NULL was seen; entries_ never holds
    // the DT_NULL entry.
    table.end_ = walk_dynamic_entries<E>(image, table.offset_,
                                         [&table](const ElfDyn<E>& entry) { table.entries_.push_back(entry); });
    return table;
}

template <class E>
std::optional<typename DynamicTable<E>::Value> DynamicTable<E>::last(std::int32_t tag) const {
    // Scanning from the back makes the last entry with the tag win, as the loader takes it.
    for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
        if (entry->d_tag == tag) return Value{entry->d_val};
    }
    return std::nullopt;
}

template <class E>
std::vector<FileOffset> DynamicTable<E>::value_offsets(std::int32_t tag) const {
    std::vector<FileOffset> offsets;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        // For example, in ELF64 each entry is 16 bytes with d_val at offset 8, so entry 3 of a
        // table at 0x2000 has its value at 0x2000 + 48 + 8 = 0x2038.
        if (entries_[i].d_tag == tag) offsets.push_back(offset_ + sizeof(ElfDyn<E>) * i + offsetof(ElfDyn<E>, d_val));
    }
    return offsets;
}

template class DynamicTable<ELF32LE>;
template class DynamicTable<ELF64LE>;

void scan_dynamic_table(ImageContext& ctx) {
    const auto table = DynamicTable<>::read(ctx.image);
    if (!table) return;
    // DynamicTable<> is the ELF32LE table, so entries are Elf32_Dyn. A later entry overwrites an
    // earlier one with the same tag.
    for (const Elf32_Dyn& entry : table->entries()) {
        const std::uint32_t value = entry.d_val;
        switch (entry.d_tag) {
            case DT_STRTAB: ctx.dyn_strtab = value; break;
            case DT_SYMTAB: ctx.dyn_symtab = value; break;
            case DT_REL: ctx.dyn_rel = value; break;
            case DT_RELSZ: ctx.dyn_relsz = value; break;
            case DT_RELENT: ctx.dyn_relent = value; break;
            default: break;
        }
    }
}

std::optional<std::uint32_t> dynamic_symbol_name_offset(const ImageContext& ctx, std::uint32_t index) {
    if (!ctx.dyn_symtab) return std::nullopt;
    const auto symbol = ctx.image.read_entry<Elf32_Sym>(*ctx.dyn_symtab, index);
    if (!symbol) return std::nullopt;
    return std::uint32_t{symbol->st_name};
}

std::optional<std::uint32_t> dynamic_value(const Image& image, std::int32_t tag, FileOffset entries, bool translate) {
    std::uint32_t bias = 0;
    if (translate) {
        auto load = find_segment_by_type(image, PT_LOAD);
        if (!load) return std::nullopt;
        // This is 32-bit arithmetic, and the subtraction below wraps back. For example, p_vaddr
        // 0x8048000 with p_offset 0 gives bias 0x8048000, so d_val 0x8048200 becomes offset 0x200.
        bias = load->p_vaddr - load->p_offset;
    }
    std::optional<std::uint32_t> found;
    walk_dynamic_entries(image, entries, [&](const Elf32_Dyn& entry) {
        // Checking !found keeps the first match; the walk still runs on to DT_NULL.
        if (!found && entry.d_tag == tag) found = entry.d_val - bias;
    });
    return found;
}

}  // namespace quorvix
