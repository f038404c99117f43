/*
 * Rebuilds the contents of a GNU hash table for the symbols from symoffset on. hash_symbols hashes
 * the names as they will stand after the edit, and gnu_lookup_misses checks in one pass whether
 * the table already in the file finds each of them. order_by_bucket then settles a new order that
 * groups the symbols by bucket and keeps their old order within each bucket. Every store function
 * works from that one SymbolOrder: the symbol entries, the versym and shndx arrays, each
 * relocation's symbol index, and the bloom, bucket and chain words. The HashedSymbols and the
 * SymbolOrder must come from the same names and the same nbuckets.
 */
#include "edit/gnu_hash_table.h"

#include <utility>

#include "hash/elf_hash.h"

namespace quorvix {
namespace {

// The entries of a relocation table with every symbol index from `first`
// on turned from its old position to its new one. (The view found the
// table inside the file.) Each entry is copied whole and its index then
// changed where it lies in the new array: changed in a copy on the stack
// first, its bytes would be stored one by one and read back at once as a
// whole, which stalls on every entry.
template <class Relocation, class E>
std::vector<Relocation> renumbered(const Image& image, const RelocationTable<E>& table, const SymbolOrder& order) {
    const RecordSpan<Relocation> old_entries = image.records_at<Relocation>(table.offset, table.count);
    std::vector<Relocation> entries;
    entries.reserve(old_entries.size());
    for (std::size_t i = 0; i < old_entries.size(); ++i) {
        entries.push_back(old_entries[i]);
        Relocation& entry = entries.back();
        const std::uint32_t symbol = entry.r_sym;
        // Indices below first keep their number. With first 3 and new_of[2] == 0, index 5 becomes
        // 3.
        if (symbol >= order.first) entry.r_sym = order.new_index(symbol);
    }
    return entries;
}

}  // namespace

template <class E>
HashedSymbols hash_symbols(const GnuHashLayout<E>& gnu, std::span<const std::string_view> names) {
    HashedSymbols hashed;
    hashed.first = gnu.symoffset;
    // names holds every dynamic symbol, so its size is at least symoffset. For example, 10 names
    // with symoffset 4 give 6 hashes, for symbols 4 to 9.
    const auto count = static_cast<std::uint32_t>(names.size() - gnu.symoffset);
    // Arrays of a large table are filled in order rather than zeroed first:
    // for a few hundred thousand symbols the zeroing alone costs as much as
    // the hashing.
    hashed.hashes.reserve(count);
    hashed.buckets.reserve(count);
    // A linker orders the symbols by bucket, not as their names lie in the
    // string table: each name is asked for a stretch of symbols ahead, so
    // that its cache miss overlaps with the hashing meanwhile.
    constexpr std::uint32_t kAhead = 16;
    const BucketOf bucket_of(gnu.nbuckets);
    for (std::uint32_t i = 0; i < count; ++i) {
        // The prefetch only runs while the name kAhead positions on is still among the hashed
        // names, so it never reads past the end of names.
        if (i + kAhead < count) __builtin_prefetch(names[gnu.symoffset + i + kAhead].data());
        const std::uint32_t h = gnu_hash(names[gnu.symoffset + i]);
        hashed.hashes.push_back(h);
        hashed.buckets.push_back(bucket_of(h));
    }
    return hashed;
}

// With no buckets, the divisor falls back to 1 so that working out a bucket never divides by zero.
// chain_ starts at the chain word of symoffset, so position 0 in it is symbol symoffset.
template <class E>
GnuLookups<E>::GnuLookups(const Image& image, const GnuHashLayout<E>& gnu, std::uint32_t count)
    : gnu_(gnu),
      bucket_of_(gnu.nbuckets != 0 ? gnu.nbuckets : 1),
      bloom_(image.records_at<typename E::Word>(gnu.bloom_word(0), gnu.bloom_size)),
      buckets_(image.records_at<ul32>(gnu.bucket_word(0), gnu.nbuckets)),
      chain_(image.records_at<ul32>(gnu.chain_word(gnu.symoffset), count)) {
    // A table not wholly in the file (never one read_dynamic_symbols
    // accepts) finds nothing.
    if (buckets_.size() < gnu.nbuckets || bloom_.size() < gnu.bloom_size) chain_ = {};
}

template <class E>
std::uint32_t gnu_lookup_misses(const Image& image, const GnuHashLayout<E>& gnu, const HashedSymbols& hashed) {
    std::uint32_t misses = 0;
    const std::uint32_t count = hashed.count();
    GnuLookups<E> lookups(image, gnu, count);
    // finds carries run_start_ from one call to the next, so the positions are asked for in turn
    // from 0, as this loop does.
    for (std::uint32_t i = 0; i < count; ++i) misses += lookups.finds(i, hashed.hashes[i]) ? 0 : 1;
    return misses;
}

SymbolOrder order_by_bucket(const HashedSymbols& hashed, std::uint32_t nbuckets) {
    SymbolOrder order;
    order.first = hashed.first;
    order.count = hashed.count();
    // This is a counting sort. For example, buckets [1, 0, 1] with 2 buckets count to bucket_start
    // [0, 1, 2], and the prefix sums below make it [0, 1, 3]. Every bucket must be below nbuckets.
    order.bucket_start.assign(nbuckets + std::size_t{1}, 0);
    for (const std::uint32_t bucket : hashed.buckets) ++order.bucket_start[bucket + std::size_t{1}];
    for (std::uint32_t b = 0; b < nbuckets; ++b) order.bucket_start[b + std::size_t{1}] += order.bucket_start[b];
    // Every entry of both is set below (the positions are a permutation).
    order.old_of = std::make_unique_for_overwrite<std::uint32_t[]>(order.count);
    order.new_of = std::make_unique_for_overwrite<std::uint32_t[]>(order.count);
    // next holds the next free position of each bucket, here [0, 1]. Symbol 0 takes position 1,
    // symbol 1 takes 0 and symbol 2 takes 2, so old_of and new_of are both [1, 0, 2] and moved is
    // 2. Symbols keep their old order within a bucket.
    std::vector<std::uint32_t> next(order.bucket_start.begin(), order.bucket_start.end() - 1);
    for (std::uint32_t i = 0; i < order.count; ++i) {
        const std::uint32_t position = next[hashed.buckets[i]]++;
        order.old_of[position] = i;
        order.new_of[i] = position;
        if (position != i) ++order.moved;
    }
    return order;
}

std::vector<std::string_view> reordered_names(std::span<const std::string_view> names, const SymbolOrder& order) {
    std::vector<std::string_view> reordered;
    reordered.reserve(names.size());
    // The symbols below first keep their place, so their names are copied as they are.
    reordered.insert(reordered.end(), names.begin(), names.begin() + order.first);
    for (std::uint32_t position = 0; position < order.count; ++position) {
        // Position p takes the name of the symbol whose old position is old_of[p].
        reordered.push_back(names[order.first + order.old_of[position]]);
    }
    return reordered;
}

template <class E>
void store_reordered_symbols(EditSet& edits, const Image& image, const DynamicSymbols<E>& view,
                             const SymbolOrder& order, std::span<const NameOffset> moved_names) {
    std::vector<ElfSym<E>> symbols;
    symbols.reserve(order.count);
    for (std::uint32_t position = 0; position < order.count; ++position) {
        symbols.push_back(view.symbols[order.first + order.old_of[position]]);
    }
    for (const NameOffset& moved : moved_names) {
        // moved.index is an old index, and new_of finds where that symbol now stands. Names of
        // symbols below first are not stored here.
        if (moved.index >= order.first) symbols[order.new_of[moved.index - order.first]].st_name = moved.st_name;
    }
    // The records go back at the entry of symbol first. The symbols below it are never rewritten
    // here.
    edits.store_changed_records(image, view.symtab + sizeof(ElfSym<E>) * std::uint64_t{order.first},
                                std::move(symbols));
}

template <class E>
void store_reordered_parallel_arrays(EditSet& edits, const Image& image, const DynamicSymbols<E>& view,
                                     const SymbolOrder& order) {
    if (view.versym) {
        // Each version entry takes 2 bytes. at points at the first hashed symbol's entry, so the
        // old positions count from it.
        const FileOffset at = *view.versym + 2 * std::uint64_t{order.first};
        std::vector<ul16> versions;
        versions.reserve(order.count);
        for (std::uint32_t position = 0; position < order.count; ++position) {
            versions.push_back(*image.half_at(at + 2 * std::uint64_t{order.old_of[position]}));
        }
        edits.store_changed_records(image, at, std::move(versions));
    }
    if (view.shndx) {
        // The section index array is reordered the same way, at 4 bytes per entry.
        const FileOffset at = *view.shndx + 4 * std::uint64_t{order.first};
        std::vector<std::uint32_t> indices;
        indices.reserve(order.count);
        for (std::uint32_t position = 0; position < order.count; ++position) {
            indices.push_back(*image.word_at(at + 4 * std::uint64_t{order.old_of[position]}));
        }
        edits.store_changed_words(image, at, std::move(indices));
    }
}

template <class E>
void store_renumbered_relocations(EditSet& edits, const Image& image, const DynamicSymbols<E>& view,
                                  const SymbolOrder& order) {
    // The view merged any overlapping tables, so each entry is renumbered once. A second pass over
    // the same bytes would move its index again.
    for (const RelocationTable<E>& table : view.relocations) {
        if (table.rela) {
            edits.store_changed_records(image, table.offset, renumbered<ElfRela<E>>(image, table, order));
        } else {
            edits.store_changed_records(image, table.offset, renumbered<ElfRel<E>>(image, table, order));
        }
    }
}

template <class E>
void store_gnu_table_words(EditSet& edits, const Image& image, const GnuHashLayout<E>& gnu, const HashedSymbols& hashed,
                           const SymbolOrder& order) {
    // The bloom words start at zero, so only bits of the new hashes are set. Each hashed symbol
    // sets the two bits of its own hash.
    std::vector<typename E::Uint> bloom(gnu.bloom_size, 0);
    for (const std::uint32_t h : hashed.hashes) bloom[gnu.bloom_index(h)] |= gnu.bloom_bits(h);
    edits.store_changed_words(image, gnu.bloom_word(0), std::move(bloom));
    std::vector<std::uint32_t> buckets(gnu.nbuckets);
    for (std::uint32_t b = 0; b < gnu.nbuckets; ++b) {
        const bool empty = order.bucket_start[b] == order.bucket_start[b + std::size_t{1}];
        // A bucket holds the symbol index of its first symbol, or 0 when it is empty. With first 5
        // and bucket_start [0, 1, 3], bucket 0 holds 5 and bucket 1 holds 6.
        buckets[b] = empty ? 0 : order.first + order.bucket_start[b];
    }
    edits.store_changed_words(image, gnu.bucket_word(0), std::move(buckets));
    std::vector<std::uint32_t> chain;
    chain.reserve(order.count);
    for (std::uint32_t position = 0; position < order.count; ++position) {
        const std::uint32_t from = order.old_of[position];
        // A symbol ends its bucket when it is the last one, or when the next position's symbol
        // hashes to another bucket.
        const bool last_of_bucket =
            position + 1 == order.count || hashed.buckets[order.old_of[position + 1]] != hashed.buckets[from];
        // The low bit of the hash is replaced by the end mark. For example, hash 0x1235 is stored
        // as 0x1235 when it ends its bucket and as 0x1234 when it does not.
        chain.push_back((hashed.hashes[from] & ~1u) | (last_of_bucket ? 1u : 0u));
    }
    // Chain word i belongs to symbol symoffset + i, so the words are stored from the chain word of
    // first.
    edits.store_changed_words(image, gnu.chain_word(order.first), std::move(chain));
}

// The templates are defined in this file, so each one is instantiated here for both classes the
// view reads.
#define QUORVIX_GNU_HASH_TABLE(E)                                                                                  \
    template class GnuLookups<E>;                                                                                  \
    template HashedSymbols hash_symbols<E>(const GnuHashLayout<E>&, std::span<const std::string_view>);            \
    template std::uint32_t gnu_lookup_misses<E>(const Image&, const GnuHashLayout<E>&, const HashedSymbols&);      \
    template void store_reordered_symbols<E>(EditSet&, const Image&, const DynamicSymbols<E>&, const SymbolOrder&, \
                                             std::span<const NameOffset>);                                         \
    template void store_reordered_parallel_arrays<E>(EditSet&, const Image&, const DynamicSymbols<E>&,             \
                                                     const SymbolOrder&);                                          \
    template void store_renumbered_relocations<E>(EditSet&, const Image&, const DynamicSymbols<E>&,                \
                                                  const SymbolOrder&);                                             \
    template void store_gnu_table_words<E>(EditSet&, const Image&, const GnuHashLayout<E>&, const HashedSymbols&,  \
                                           const SymbolOrder&);
QUORVIX_GNU_HASH_TABLE(ELF32LE)
QUORVIX_GNU_HASH_TABLE(ELF64LE)
#undef QUORVIX_GNU_HASH_TABLE

}  // namespace quorvix
