// Rebuild mode: recomputes the buckets and chains of the SysV hash table from
// the dynamic symbol and string tables and writes them over the old arrays.
#pragma once

#include <optional>
#include <string>

#include "elf/context.h"

namespace quorvix {

struct RebuildOutcome {
    // Set when the table was left as it was; one line saying why.
    std::optional<std::string> refusal;
    // The table was rebuilt, but the file also has a GNU hash table, which
    // stays as it was.
    bool gnu_hash_table_left = false;
    // The span of the file that the rebuild changed: `changed_size` bytes
    // from `changed_from`; none (0 bytes) when every word already held its
    // new value.
    FileOffset changed_from = 0;
    std::uint64_t changed_size = 0;
};

inline constexpr char kGnuHashLeftNote[] =
    "Note: the GNU hash table (DT_GNU_HASH) was left as it is; loaders that prefer it may still not find "
    "renamed symbols.";

// Every check and the whole new table are done before the first store, and
// only the bucket and chain words of the first SHT_HASH section are written,
// and of those only the ones whose value changes.
// A file without that section is left alone (no refusal).
RebuildOutcome rebuild_hash_table(ImageContext& ctx);

// True when the PT_DYNAMIC table has a DT_GNU_HASH entry.
bool has_gnu_hash_table(const Image& image);

}  // namespace quorvix
