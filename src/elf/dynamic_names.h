// The dynamic symbols' names, looked up once in index order.
//
// The relocation report and the hash report show dynamic symbols' names in
// orders of their own (relocation order, chain order), in which the symbol
// records and the names lie scattered over megabytes: looked up there,
// nearly every record and every name misses the caches, and the hash report
// scanned each name twice, once for its end and once for its hash. One pass
// in index order reads the records and the names front to back, which the
// hardware prefetches well, finds each name's end and its SysV hash in the
// same scan, and keeps them in an array that later lookups find in the cache.
//
// It only speeds lookups up: a name it holds is the one the symbol record
// and string_in_table give, and a symbol past its end is looked up directly.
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

    // The names of the first symbols of `ctx`'s dynamic symbol table: as many
    // as the SysV table's nchain or the SHT_DYNSYM section's size suggest, as
    // far as their records lie in the file. A damaged table cannot make the
    // pass expensive: it stops early rather than scan more than about twice
    // the file's bytes in all, and it holds at most a few million names.
    // `with_hashes`: also the SysV hash of every name.
    static DynamicNames read(const ImageContext& ctx, bool with_hashes);

    // Symbols below this have their name here.
    std::uint32_t size() const { return static_cast<std::uint32_t>(entries_.size()); }

    // For `index` < size(): the name (absent where the symbol's name lies
    // outside the file or runs to its end unterminated) and its hash (0
    // unless read with hashes, or when the name is absent).
    std::optional<std::string_view> name(std::uint32_t index) const {
        const Entry& entry = entries_[index];
        if (entry.length == kAbsent) return std::nullopt;
        return std::string_view(names_.data() + entry.offset, entry.length);
    }
    std::uint32_t hash(std::uint32_t index) const { return entries_[index].hash; }
    bool has_hashes() const { return with_hashes_; }

    // A hint that the name of `index` (< size()) will be copied soon.
    void prefetch_name(std::uint32_t index) const {
        const Entry& entry = entries_[index];
        if (entry.length != kAbsent) __builtin_prefetch(names_.data() + entry.offset);
    }

private:
    static constexpr std::uint32_t kAbsent = UINT32_MAX;

    struct Entry {
        std::uint32_t offset = 0;        // st_name: where the name starts in names_
        std::uint32_t length = kAbsent;  // kAbsent: no name in the file
        std::uint32_t hash = 0;
    };

    std::string_view names_;  // the file from the dynamic string table on
    std::vector<Entry> entries_;
    bool with_hashes_ = false;
};

// The name of dynamic symbol `index`, from `names` where it holds it, else
// from the symbol record and the dynamic string table.
std::optional<std::string_view> dynamic_symbol_name(const ImageContext& ctx, const DynamicNames& names,
                                                    std::uint32_t index);

// `ctx`'s dynamic names, read (with hashes where the file has a SysV hash
// table) the first time they are asked for.
const DynamicNames& dynamic_names(ImageContext& ctx);

}  // namespace quorvix
