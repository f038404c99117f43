// -gnuhash: the hash tables rebuilt so that the loader finds every dynamic
// symbol by its present name, through the GNU table and the SysV table alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "edit/dynamic_symbols.h"
#include "elf/edit_set.h"
#include "elf/image.h"

namespace quorvix {

// One planning step: a refusal (one line, without a prefix) or the stores
// to make, none when that part of the file is already right.
struct EditPlan {
    std::optional<std::string> refusal;
    EditSet edits;
    std::uint32_t moved = 0;   // hashed symbols given another index
    std::uint32_t hashed = 0;  // symbols the GNU table covers

    static EditPlan refused(std::string reason) {
        EditPlan plan;
        plan.refusal = std::move(reason);
        return plan;
    }
};

// Regroups the hashed symbols by GNU bucket (stable), moves every reference
// to a symbol index along with them, and recomputes the GNU table under its
// own header. No stores when every hashed symbol is already found through
// the table by its name, or the file has no GNU table.
EditPlan plan_gnu_hash_rebuild(const Image& image, const DynamicSymbols& view);

// Recomputes the SysV table (DT_HASH) of the symbols as they stand in
// `image`; of `view` only the places of the tables are used. No stores when
// every named symbol is already found through it, or there is none.
EditPlan plan_sysv_hash_rebuild(const Image& image, const DynamicSymbols& view);

struct HashTablesOutcome {
    std::optional<std::string> refusal;
    bool gnu_rebuilt = false;
    bool sysv_rebuilt = false;
    std::uint32_t moved = 0;
    std::uint32_t hashed = 0;

    bool changed() const { return gnu_rebuilt || sysv_rebuilt; }
    static HashTablesOutcome refused(std::string reason) {
        HashTablesOutcome outcome;
        outcome.refusal = std::move(reason);
        return outcome;
    }
    // "Rebuilt the GNU and SysV hash tables; 3 of 40 hashed symbols moved."
    std::string summary() const;
    // "the GNU and SysV hash tables", for a line that says more.
    std::string tables_rebuilt() const;
};

// Plans and applies both steps in turn to `copy`, a copy of the file in
// memory, the SysV step planned on the symbols as the GNU step left them.
// On a refusal the copy may be half-changed and is to be dropped.
HashTablesOutcome rebuild_hash_tables(EditedCopy& copy);

}  // namespace quorvix
