// Rebuild mode (-hash): recomputes the buckets and chains of the SysV hash
// table from the dynamic symbol and string tables and writes them over the
// old arrays. The pieces that compute and judge the arrays also serve the
// edit commands, which give the names from memory.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "elf/context.h"
#include "elf/edit_set.h"
#include "elf/image.h"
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

// The bucket of a table of `nbucket` buckets (1 taken for 0) that each of
// `names` hashes to, symbol k's at names[k]: views into `image`, or held
// elsewhere. An unnamed symbol joins no bucket (kNoBucket).
inline constexpr std::uint32_t kNoBucket = 0xffffffff;
std::vector<std::uint32_t> sysv_buckets_of(const Image& image, std::span<const std::string_view> names,
                                           std::uint32_t nbucket);

// The arrays for `nbucket` buckets and one chain word per entry of
// `buckets` (from sysv_buckets_of), as compute_sysv_arrays makes them.
// Absent arrays come with the reason (a name on symbol 0, nbucket 0 with a
// named symbol).
std::optional<std::string> compute_sysv_arrays(std::vector<std::uint32_t> buckets, std::uint32_t nbucket,
                                               SysvArrays& out);

// Adds to `edits` the stores that turn the file's arrays into `arrays`: the
// words that change, gathered in a few pieces (EditSet::store_changed_words).
void store_sysv_arrays(EditSet& edits, const Image& image, const HashTableLayout& table, SysvArrays arrays);

// What a loader's lookups find through the SysV table in `image`: a lookup
// walks the chain of the bucket its name hashes to, comparing each symbol's
// name with its own, until index 0. Symbol k hashes to buckets[k] (from
// sysv_buckets_of for the table's nbucket; kNoBucket: unnamed, not looked
// up); the lookup of its name finds it when that walk reaches index k.
// Chains are judged whatever their order; a walk also ends at an index
// beyond the table or where it comes back to a symbol it has passed (a
// loader would loop there).
struct SysvLookups {
    std::uint32_t misses = 0;           // the named symbols not found
    std::vector<std::uint32_t> missed;  // which, ascending, when asked for
    // False when the chains cross so often that following every walk to its
    // end would cost more than twice a sound table's walks (each symbol on one
    // chain): `missed` then tells nothing. Only a damaged table does that.
    bool followed = true;

    bool all_found() const { return followed && misses == 0; }
};
SysvLookups look_up_sysv_names(const Image& image, const HashTableLayout& table, std::span<const std::uint32_t> buckets,
                               bool list_missed = false);

inline constexpr char kGnuHashLeftNote[] =
    "Note: the GNU hash table (DT_GNU_HASH) was left as it is; loaders that prefer it may still not find "
    "renamed symbols. Use -gnuhash to rebuild it.";

// What -hash will do to the file: the refusal line ("Hash table not
// rebuilt: ..."), or the stores to make (none when the table is already
// right) with kGnuHashLeftNote when the file also has a GNU hash table, which
// stays as it was. Every check and the whole new table are done on the
// unchanged file; only the bucket and chain words of the first SHT_HASH
// section are planned, and of those only the ones whose value changes. A
// file without that section is left alone (no refusal).
EditOutcome plan_hash_rebuild(const ImageContext& ctx);

}  // namespace quorvix
