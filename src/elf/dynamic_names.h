// Where the dynamic symbols' names start, gathered once in index order.
//
// The relocation report and the hash report show dynamic symbols' names in
// orders of their own (relocation order, chain order). Looked up there, each
// name costs two reads that miss the caches: the 16-byte symbol record, for
// its 4-byte name offset, and then the name. The records of a large library
// span megabytes; their name offsets alone, gathered in one pass in index
// order (which the hardware prefetches well), take a quarter of that and
// stay in the cache, so a lookup in report order misses only on the name,
// and that miss can be started ahead (send_for_dynamic_name).
//
// It only speeds lookups up: what it gives is what the symbol record gives,
// and a symbol past its end is looked up directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "elf/image.h"

namespace quorvix {

struct ImageContext;

class DynamicNames {
public:
    DynamicNames() = default;

    // The name offsets of the first symbols of `ctx`'s dynamic symbol table:
    // as many as the SysV table's nchain or the SHT_DYNSYM section's size
    // claim (the larger), as far as their records lie in the file, and at
    // most a few million.
    static DynamicNames read(const ImageContext& ctx);

    // Symbols below this have their name offset here.
    std::uint32_t size() const { return static_cast<std::uint32_t>(st_names_.size()); }

    // A hint that symbol `index`'s name offset will be asked for soon.
    void prefetch(std::uint32_t index) const {
        if (index < st_names_.size()) __builtin_prefetch(st_names_.data() + index);
    }

    // For `index` < size(): the symbol's st_name.
    std::uint32_t st_name(std::uint32_t index) const { return st_names_[index]; }

private:
    std::vector<std::uint32_t> st_names_;
};

// The name offset (st_name) of dynamic symbol `index`, from `names` where
// it holds it, else from the symbol record (absent where that lies outside
// the file); and a hint that the name itself will be read soon, so that its
// cache miss overlaps with other work.
std::optional<std::uint32_t> send_for_dynamic_name(const ImageContext& ctx, const DynamicNames& names,
                                                   std::uint32_t index);

// `ctx`'s dynamic names, read the first time they are asked for.
const DynamicNames& dynamic_names(ImageContext& ctx);

}  // namespace quorvix
