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

// A loader's lookups through the SysV table in `image`, one name at a time,
// for a table whose chains provably neither meet nor loop: no symbol index
// is entered from two of its words (a bucket word or a chain word). Every
// walk then ends within its own chain, and finds what look_up_sysv_names
// finds for the same names, which never refuses such a table. A walk for
// each name takes as many steps as its chain has before the name, so that
// a table of a few long chains would cost the square of its size: the
// lookups give up once they have taken more than a few steps a bucket and
// symbol, and look_up_sysv_names decides.
class SysvNameLookups {
public:
    // Absent when the table does not lie in `image` or two of its words
    // enter one symbol.
    static std::optional<SysvNameLookups> of(const Image& image, const HashTableLayout& table);

    // A lookup in three steps, each given time for its words to arrive: a
    // hint that bucket `bucket` is looked in soon; its first symbol (0: none),
    // with a hint that the walk goes on from there unless that is the
    // symbol looked for; and whether the walk from that first symbol comes
    // to symbol `index` (false once given up).
    QUORVIX_ALWAYS_INLINE void prefetch(std::uint32_t bucket) const { buckets_.prefetch(bucket); }
    std::uint32_t first(std::uint32_t bucket, std::uint32_t index) const {
        if (bucket >= buckets_.size()) return 0;
        const std::uint32_t at = buckets_[bucket];
        if (at != index && at < chains_.size()) chains_.prefetch(at);
        return at;
    }
    bool finds(std::uint32_t index, std::uint32_t first) {
        for (std::uint32_t at = first; at != 0 && at < chains_.size(); at = chains_[at]) {
            if (at == index) return true;
            if (!step()) return false;
        }
        return false;
    }
    // Many lookups at once, each walk taken a step further in turn, so that
    // the chain words the walks wait for are read side by side: whether the
    // walk from firsts[i] comes to symbol indices[i], into found[i], for the
    // `count` (at most kMostAtOnce) lookups.
    static constexpr std::size_t kMostAtOnce = 64;
    void find_all(const std::uint32_t* indices, const std::uint32_t* firsts, bool* found, std::size_t count) {
        std::uint32_t walks[kMostAtOnce];  // of the walks going on: which lookup, and where it is
        std::uint32_t at[kMostAtOnce];
        std::size_t live = 0;
        for (std::size_t i = 0; i < count; ++i) {
            found[i] = firsts[i] == indices[i];
            if (found[i] || firsts[i] == 0 || firsts[i] >= chains_.size()) continue;
            walks[live] = static_cast<std::uint32_t>(i);
            at[live++] = firsts[i];
        }
        while (live > 0) {
            std::size_t still = 0;
            for (std::size_t w = 0; w < live; ++w) {
                if (!step()) return;
                const std::uint32_t next = chains_[at[w]];
                const std::uint32_t i = walks[w];
                found[i] = next == indices[i];
                if (found[i] || next == 0 || next >= chains_.size()) continue;
                walks[still] = i;
                at[still++] = next;
            }
            live = still;
        }
    }
    bool given_up() const { return given_up_; }

private:
    // One more step of a walk; false (given up) when none is left.
    bool step() {
        if (steps_left_ == 0) {
            given_up_ = true;
            return false;
        }
        --steps_left_;
        return true;
    }

    SysvNameLookups(RecordSpan<ul32> buckets, RecordSpan<ul32> chains, std::uint64_t steps)
        : buckets_(buckets), chains_(chains), steps_left_(steps) {}

    RecordSpan<ul32> buckets_;
    RecordSpan<ul32> chains_;
    std::uint64_t steps_left_;
    bool given_up_ = false;
};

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
