// The dynamic symbols' name offsets, for lookups in report order.
//
// The relocation report and the hash report show dynamic symbols' names in
// orders of their own (relocation order, chain order). Looked up there, each
// name costs two reads that miss the caches: the 16-byte symbol record, for
// its 4-byte name offset, and then the name. The records are checked once,
// as one span, and a report prefetches a record a batch before it reads it,
// and the name as soon as it has the offset (prefetch_dynamic_name), so
// that the misses overlap instead of coming in turn. The offsets are not copied out: a copy of a large library's
// offsets would be megabytes of memory touched for the first time, which costs more than the misses it saves.
//
// It only speeds lookups up: what it gives is what the symbol record gives,
// and a symbol past its end is looked up directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "elf/image.h"
#include "elf/records.h"

namespace quorvix {

struct ImageContext;
struct ReportContext;

class DynamicNames {
public:
    DynamicNames() = default;

    // The first symbols of `ctx`'s dynamic symbol table: as many as the SysV
    // table's nchain or the SHT_DYNSYM section's size claim (the larger), as
    // far as their records lie in the file, and at most a few million.
    static DynamicNames read(const ImageContext& ctx);

    // Symbols below this have their name offset here.
    std::uint32_t size() const { return static_cast<std::uint32_t>(symbols_.size()); }

    // A hint that symbol `index`'s name offset will be asked for soon: its
    // record is prefetched; nothing is read.
    void prefetch(std::uint32_t index) const {
        if (index < symbols_.size()) symbols_.prefetch(index);
    }

    // For `index` < size(): the symbol's st_name.
    std::uint32_t st_name(std::uint32_t index) const { return symbols_[index].st_name; }

private:
    RecordSpan<Elf32_Sym> symbols_;
};

// The name offset (st_name) of dynamic symbol `index`, from `names` where
// it holds it, else from the symbol record (absent where that lies outside
// the file); and a hint that the name itself will be read soon, so that its
// cache miss overlaps with other work.
std::optional<std::uint32_t> prefetch_dynamic_name(const ImageContext& ctx, const DynamicNames& names,
                                                   std::uint32_t index);

// `ctx`'s dynamic names, read the first time they are asked for.
const DynamicNames& dynamic_names(ReportContext& ctx);

}  // namespace quorvix
