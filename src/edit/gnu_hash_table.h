// The pieces of a GNU hash table rebuild, each generic over the class: the
// symbols' hashes, the check that the table in the file already finds every
// symbol, the new order of the hashed symbols (by bucket), and the stores
// that follow from that order: the symbols and their parallel arrays
// reordered, every relocation renumbered, the table's words. As a linker
// lays such a table out, the order is settled first and the contents are
// written from it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "edit/dynamic_symbols.h"
#include "elf/edit_set.h"
#include "elf/image.h"
#include "hash/elf_hash.h"
#include "hash/gnu_hash.h"

namespace quorvix {

// The hashed symbols (from symoffset on) by their position among them.
struct HashedSymbols {
    std::uint32_t first = 0;             // symoffset: the symbols below keep their index
    std::vector<std::uint32_t> hashes;   // of symbol first + i
    std::vector<std::uint32_t> buckets;  // hashes[i] % nbuckets

    std::uint32_t count() const { return static_cast<std::uint32_t>(hashes.size()); }
};

// The GNU hashes of names[symoffset...]: names holds every dynamic symbol's
// name by index, as it is to be after the edit.
template <class E>
HashedSymbols hash_symbols(const GnuHashLayout<E>& gnu, std::span<const std::string_view> names);

// Whether a loader's lookup through the GNU table in `image` finds each
// hashed symbol by its name. A lookup tests the two bloom bits of the
// name's hash in the bloom word of the class's width, takes the first
// symbol of the hash's bucket (0: none), and walks on over consecutive
// indices, comparing each chain word with the hash (all but the low bit)
// and then the symbol's name, up to the word whose low bit ends the bucket.
// The walk for a symbol's own name finds it when it reaches its index with
// a matching chain word; that is decided for every symbol in one pass over
// the chain words, without a walk each, so a table whose walks overlap or
// run long costs no more than a sound one. A bucket that starts below
// symoffset finds none of its symbols.
template <class E>
class GnuLookups {
public:
    // `gnu` as read_dynamic_symbols found it, its words in `image`, with
    // `count` hashed symbols.
    GnuLookups(const Image& image, const GnuHashLayout<E>& gnu, std::uint32_t count);

    // A hint that the lookup of a name of hash `h` comes soon.
    QUORVIX_ALWAYS_INLINE void prefetch(std::uint32_t h) const {
        buckets_.prefetch(bucket_of_(h));
        bloom_.prefetch(bloom_index(h));
    }
    // Whether the lookup of the name of hash `h` finds hashed position
    // `position`; the positions are asked for in turn, from 0.
    bool finds(std::uint32_t position, std::uint32_t h) {
        if (position >= chain_.size()) return false;
        const std::uint32_t word = chain_[position];
        const std::uint32_t start = buckets_[bucket_of_(h)];
        const auto bits = gnu_.bloom_bits(h);
        const bool in_bloom = (typename E::Uint{bloom_[bloom_index(h)]} & bits) == bits;
        // A walk from position s reaches this one when s <= position and no
        // chain word in [s, position) ends a bucket: when s lies in
        // [run_start_, position], with run_start_ the position after the
        // last word before this one that ends a bucket. (A start below
        // symoffset wraps to a position beyond every hashed symbol.)
        const std::uint32_t from = start - gnu_.symoffset;
        const bool reached = (from >= run_start_) & (from <= position);
        run_start_ = (word & 1) != 0 ? position + 1 : run_start_;
        // Judged with no branch: names a table misses come in no order.
        return in_bloom & reached & (((word ^ h) >> 1) == 0);
    }

private:
    // The bloom word count is a power of two (read_dynamic_symbols refuses
    // others): the remainder is a mask.
    std::uint64_t bloom_index(std::uint32_t h) const {
        return (h / GnuHashLayout<E>::kBloomBits) & (gnu_.bloom_size - 1);
    }

    GnuHashLayout<E> gnu_;
    BucketOf bucket_of_;
    RecordSpan<typename E::Word> bloom_;
    RecordSpan<ul32> buckets_;
    RecordSpan<ul32> chain_;
    std::uint32_t run_start_ = 0;
};

// How many hashed symbols' names a loader's lookup through the table in
// `image` does not find (GnuLookups).
template <class E>
std::uint32_t gnu_lookup_misses(const Image& image, const GnuHashLayout<E>& gnu, const HashedSymbols& hashed);

// The new order of the hashed symbols: by bucket, and within a bucket as
// before. Positions count from `first`.
struct SymbolOrder {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    std::uint32_t moved = 0;                  // positions whose symbol changes
    std::unique_ptr<std::uint32_t[]> old_of;  // new position -> old position
    std::unique_ptr<std::uint32_t[]> new_of;  // old position -> new position
    // Bucket b's symbols take positions [bucket_start[b], bucket_start[b + 1]).
    std::vector<std::uint32_t> bucket_start;

    // The symbol index that index `old_index` has in the new order.
    std::uint32_t new_index(std::uint32_t old_index) const {
        return old_index < first ? old_index : first + new_of[old_index - first];
    }
};

SymbolOrder order_by_bucket(const HashedSymbols& hashed, std::uint32_t nbuckets);

// `names` (one per dynamic symbol) in the new order.
std::vector<std::string_view> reordered_names(std::span<const std::string_view> names, const SymbolOrder& order);

// The stores, each of only what differs from `image`:
// the symbols from symoffset on, in the new order, those of `moved_names`
// (by old index) with the st_name given there;
template <class E>
void store_reordered_symbols(EditSet& edits, const Image& image, const DynamicSymbols<E>& view,
                             const SymbolOrder& order, std::span<const NameOffset> moved_names);
// the arrays parallel to them (DT_VERSYM, DT_SYMTAB_SHNDX) likewise;
template <class E>
void store_reordered_parallel_arrays(EditSet& edits, const Image& image, const DynamicSymbols<E>& view,
                                     const SymbolOrder& order);
// every relocation (REL or RELA) with its symbol index moved along, so that
// it names the symbol it named;
template <class E>
void store_renumbered_relocations(EditSet& edits, const Image& image, const DynamicSymbols<E>& view,
                                  const SymbolOrder& order);
// and the table under its own header: bloom words of the class's width,
// buckets and chain words.
template <class E>
void store_gnu_table_words(EditSet& edits, const Image& image, const GnuHashLayout<E>& gnu, const HashedSymbols& hashed,
                           const SymbolOrder& order);

}  // namespace quorvix
