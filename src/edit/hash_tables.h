// -gnuhash: the hash tables rebuilt so that the loader finds every dynamic
// symbol by its present name, through the GNU table and the SysV table alike.
// The same step follows every edit that changes names (-rename).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "edit/dynamic_symbols.h"
#include "elf/edit_set.h"
#include "elf/image.h"

namespace quorvix {

// "the GNU and SysV hash tables", "the GNU hash table" or "the SysV hash
// table", for lines that name one or both.
std::string_view hash_table_names(bool gnu, bool sysv);

// What the hash tables step planned, for the line that reports it.
struct HashTablesStep {
    bool gnu_rebuilt = false;
    bool sysv_rebuilt = false;
    std::uint32_t moved = 0;   // hashed symbols given another index
    std::uint32_t hashed = 0;  // symbols the GNU table covers

    bool changed() const { return gnu_rebuilt || sysv_rebuilt; }
    // "Rebuilt the GNU and SysV hash tables; 3 of 40 hashed symbols moved."
    std::string summary() const;
    // "the GNU and SysV hash tables", for a line that says more.
    std::string tables_rebuilt() const;
};

// Plans both tables for the symbols of `view` named `names` (one per
// dynamic symbol, by index: the file's names, or the names an edit gives
// them) and adds the stores to `edits`. The GNU step regroups the hashed
// symbols by bucket (stable), moves every reference to a symbol index along
// with them and recomputes the table under its own header; the SysV step
// recomputes DT_HASH for the symbols in their new order. Either step stores
// nothing when its table already finds every symbol by its name, or the file
// has no such table. A GNU table with no bucket in use stays as it is while
// every symbol it would hash is an import (undefined). The symbols of
// `moved_names` get the st_name given there, wherever they end up. The
// refusal is one line without a prefix.
template <class E>
std::variant<HashTablesStep, std::string> plan_hash_tables(const Image& image, const DynamicSymbols<E>& view,
                                                           std::span<const std::string_view> names, EditSet& edits,
                                                           std::span<const NameOffset> moved_names = {});

// -gnuhash on the file `image` holds: the refusal ("Hash tables not
// rebuilt: ..."), or the stores with the line that reports them.
EditOutcome plan_gnu_hash_rebuild(const Image& image);

}  // namespace quorvix
