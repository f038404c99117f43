// Rebuild mode: recomputes the buckets and chains of the SysV hash table from
// the dynamic symbol and string tables and writes them over the old arrays.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "elf/context.h"
#include "elf/edit_set.h"
#include "hash/hash_table.h"

namespace quorvix {

// The words a SysV rebuild computes, in the order the section holds them
// after its two counts: each bucket's first symbol, then each symbol's
// successor on its chain.
struct SysvArrays {
    std::vector<std::uint32_t> words;
};

// Where the rebuild reads the symbols and their names.
struct SymbolSource {
    FileOffset symtab = 0;
    FileOffset strtab = 0;
};

// The arrays for the table `table`, from the first nchain symbols of
// `symbols`: every named symbol on the chain of the bucket its name hashes
// to, chains ascending. Absent arrays come with the reason (a symbol or name
// outside the file or inside the arrays, a name on symbol 0, nbucket 0 with a
// named symbol).
std::optional<std::string> compute_sysv_arrays(const Image& image, const HashTableLayout& table,
                                               const SymbolSource& symbols, SysvArrays& out);

// The stores that turn the file's arrays into `arrays`: the words that
// change, gathered in a few pieces (EditSet::store_changed_words).
EditSet sysv_edits(const Image& image, const HashTableLayout& table, SysvArrays arrays);

// True when every named symbol below nchain is reached from the bucket its
// name hashes to, whatever the order of the chains.
bool sysv_table_finds_every_symbol(const Image& image, const HashTableLayout& table, const SymbolSource& symbols);

// What -hash will do to the file: refuse (one line saying why), or the
// stores to make (none when the table is already right).
struct HashRebuildPlan {
    std::optional<std::string> refusal;
    EditSet edits;
    // The file also has a GNU hash table, which stays as it was.
    bool gnu_hash_table_left = false;
};

// Every check and the whole new table are done on the unchanged file; only
// the bucket and chain words of the first SHT_HASH section are planned, and
// of those only the ones whose value changes. A file without that section
// is left alone (no refusal).
HashRebuildPlan plan_hash_rebuild(const ImageContext& ctx);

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
    "renamed symbols. Use -gnuhash to rebuild it.";

// Plans the rebuild and applies it to ctx.image.
RebuildOutcome rebuild_hash_table(ImageContext& ctx);

// True when the PT_DYNAMIC table has a DT_GNU_HASH entry.
bool has_gnu_hash_table(const Image& image);

}  // namespace quorvix
