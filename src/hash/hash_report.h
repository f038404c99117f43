#pragma once

#include <cstdint>
#include <optional>

#include "elf/image.h"
#include "report/report_context.h"

namespace quorvix {

// What the report's walks of the SysV chains found, for the lookups the
// report's note makes to take over (hash_check.h): each bucket's walk, from
// its first symbol along the chain words, finds the symbols on it whose
// names hash to that bucket.
struct SysvChainWalks {
    FileOffset table = 0;               // the table walked: the first SHT_HASH section's contents
    std::optional<FileOffset> symbols;  // where the names were read: the dynamic table's
    std::optional<FileOffset> names;    // DT_SYMTAB and DT_STRTAB, taken as file offsets
    std::uint32_t nbucket = 0;
    std::uint32_t nchain = 0;
    // Every bucket walked, and every walk ended at index 0 without coming
    // to an index of nchain or more, or to the damage marker.
    bool complete = false;
    // The symbol steps whose name is not empty and hashes to the walk's
    // bucket (no "Changed." mark).
    std::uint64_t own_bucket = 0;
};

// The SysV hash table bucket by bucket: one line per non-empty bucket with
// the names along its chain, each name that does not hash to that bucket
// followed by "Changed.\t". Writes nothing when the file has no SHT_HASH
// section. What the walks found goes to `walks` when it is given.
void report_hash_table(ReportContext& ctx, SysvChainWalks* walks = nullptr);

}  // namespace quorvix
