#include "edit/hash_tables.h"

#include <memory>
#include <new>
#include <utility>
#include <variant>
#include <vector>

#include "edit/dynamic_symbols.h"
#include "hash/gnu_hash.h"
#include "hash/hash_rebuild.h"

namespace quorvix {
namespace {

struct HashedSymbols {
    std::uint32_t first = 0;             // symoffset
    std::vector<std::uint32_t> hashes;   // of symbol first + i
    std::vector<std::uint32_t> buckets;  // hashes[i] % nbuckets
};

HashedSymbols hash_symbols(const DynamicSymbols& view) {
    const GnuHashLayout& gnu = *view.gnu;
    HashedSymbols hashed;
    hashed.first = gnu.symoffset;
    const std::uint32_t count = view.count - gnu.symoffset;
    // Arrays of a large table are filled in order rather than zeroed first:
    // for a few hundred thousand symbols the zeroing alone costs as much as
    // the hashing.
    hashed.hashes.reserve(count);
    hashed.buckets.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t h = gnu_hash(view.names[gnu.symoffset + i]);
        hashed.hashes.push_back(h);
        hashed.buckets.push_back(h % gnu.nbuckets);
    }
    return hashed;
}

// A lookup of a symbol's name: its two bloom bits must be set, and the walk
// from its bucket's first symbol over consecutive indices, up to the word
// whose low bit ends the bucket, must reach the symbol with a chain word that
// matches its hash. Walks that overlap or run on are judged broken, within a
// budget of one step per symbol and bucket.
bool gnu_table_finds_every_symbol(const Image& image, const DynamicSymbols& view, const HashedSymbols& hashed) {
    const GnuHashLayout& gnu = *view.gnu;
    const std::uint32_t count = static_cast<std::uint32_t>(hashed.hashes.size());
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t h = hashed.hashes[i];
        const std::uint32_t bits = gnu.bloom_bits(h);
        if ((*image.word_at(gnu.bloom_word(gnu.bloom_index(h))) & bits) != bits) return false;
    }
    std::vector<bool> found(count, false);
    std::uint64_t steps_left = std::uint64_t{count} + gnu.nbuckets;
    for (std::uint32_t bucket = 0; bucket < gnu.nbuckets; ++bucket) {
        const std::uint32_t start = *image.word_at(gnu.bucket_word(bucket));
        if (start == 0) continue;
        if (start < gnu.symoffset) return false;
        for (std::uint32_t i = start - gnu.symoffset;; ++i) {
            if (i >= count || steps_left-- == 0) return false;
            const std::uint32_t word = *image.word_at(gnu.chain_word(gnu.symoffset + std::uint64_t{i}));
            if (hashed.buckets[i] == bucket && ((word ^ hashed.hashes[i]) >> 1) == 0) found[i] = true;
            if (word & 1) break;
        }
    }
    for (const bool symbol_found : found) {
        if (!symbol_found) return false;
    }
    return true;
}

// The entries of a relocation table with every symbol index from `first`
// on turned from its old position to its new one.
template <class Relocation>
std::vector<Relocation> renumbered(const Image& image, const RelocationTable& table, std::uint32_t first,
                                   const std::uint32_t* new_of) {
    std::vector<Relocation> entries;
    entries.reserve(table.count);
    for (std::uint64_t i = 0; i < table.count; ++i) {
        Relocation entry = *image.read_entry<Relocation>(table.offset, i);
        const std::uint32_t symbol = entry.symbol_index();
        if (symbol >= first) entry.set_symbol_index(first + new_of[symbol - first]);
        entries.push_back(entry);
    }
    return entries;
}

std::optional<std::string> check_stands_apart(const std::vector<NamedRange>& tables, std::string_view what,
                                              const ByteRange& written) {
    if (const auto other = overlap_with_other_tables(written, tables)) {
        return std::string(what) + ", to be rewritten, overlaps " + std::string(*other) + ".";
    }
    return std::nullopt;
}

}  // namespace

EditPlan plan_gnu_hash_rebuild(const Image& image, const DynamicSymbols& view) {
    if (!view.gnu) return {};
    const GnuHashLayout& gnu = *view.gnu;
    const HashedSymbols hashed = hash_symbols(view);
    const std::uint32_t count = static_cast<std::uint32_t>(hashed.hashes.size());
    EditPlan plan;
    plan.hashed = count;
    if (gnu_table_finds_every_symbol(image, view, hashed)) return plan;

    // Everything a reorder or the new table writes must stand apart from
    // every table it is planned from.
    const std::vector<NamedRange> tables = view.tables(image);
    std::vector<NamedRange> written = view.tables_moved_with_symbols();
    written.push_back({"the GNU hash table", view.gnu_bytes()});
    for (const NamedRange& place : written) {
        if (auto refused = check_stands_apart(tables, place.what, place.range)) return EditPlan::refused(*refused);
    }

    // The new order: by bucket, and within a bucket as before.
    std::vector<std::uint32_t> bucket_start(gnu.nbuckets + std::size_t{1}, 0);
    for (const std::uint32_t bucket : hashed.buckets) ++bucket_start[bucket + std::size_t{1}];
    for (std::uint32_t b = 0; b < gnu.nbuckets; ++b) bucket_start[b + std::size_t{1}] += bucket_start[b];
    // Every entry of both is set below (the positions are a permutation).
    const auto old_of = std::make_unique_for_overwrite<std::uint32_t[]>(count);  // new position -> old position
    const auto new_of = std::make_unique_for_overwrite<std::uint32_t[]>(count);  // old position -> new position
    {
        std::vector<std::uint32_t> next(bucket_start.begin(), bucket_start.end() - 1);
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint32_t position = next[hashed.buckets[i]]++;
            old_of[position] = i;
            new_of[i] = position;
        }
    }
    const std::uint32_t first = gnu.symoffset;

    // The symbols and the arrays parallel to them, each rewritten whole from
    // symoffset on; only what differs is stored.
    std::vector<Elf32_Sym> symbols;
    symbols.reserve(count);
    for (std::uint32_t position = 0; position < count; ++position) {
        const std::uint32_t from = old_of[position];
        if (from != position) ++plan.moved;
        symbols.push_back(view.symbols[first + from]);
    }
    plan.edits.store_changed_records(image, view.symtab + sizeof(Elf32_Sym) * std::uint64_t{first}, std::move(symbols));
    if (view.versym) {
        const FileOffset at = *view.versym + 2 * std::uint64_t{first};
        std::vector<ul16> versions;
        versions.reserve(count);
        for (std::uint32_t position = 0; position < count; ++position) {
            versions.push_back(*image.half_at(at + 2 * std::uint64_t{old_of[position]}));
        }
        plan.edits.store_changed_records(image, at, std::move(versions));
    }
    if (view.shndx) {
        const FileOffset at = *view.shndx + 4 * std::uint64_t{first};
        std::vector<std::uint32_t> indices;
        indices.reserve(count);
        for (std::uint32_t position = 0; position < count; ++position) {
            indices.push_back(*image.word_at(at + 4 * std::uint64_t{old_of[position]}));
        }
        plan.edits.store_changed_words(image, at, std::move(indices));
    }
    // Every relocation keeps naming the symbol it named.
    if (plan.moved > 0) {
        for (const RelocationTable& table : view.relocations) {
            if (table.rela) {
                plan.edits.store_changed_records(image, table.offset,
                                                 renumbered<Elf32_Rela>(image, table, first, new_of.get()));
            } else {
                plan.edits.store_changed_records(image, table.offset,
                                                 renumbered<Elf32_Rel>(image, table, first, new_of.get()));
            }
        }
    }

    // The table itself, under its own header.
    std::vector<std::uint32_t> bloom(gnu.bloom_size, 0);
    for (const std::uint32_t h : hashed.hashes) bloom[gnu.bloom_index(h)] |= gnu.bloom_bits(h);
    plan.edits.store_changed_words(image, gnu.bloom_word(0), std::move(bloom));
    std::vector<std::uint32_t> buckets(gnu.nbuckets);
    for (std::uint32_t b = 0; b < gnu.nbuckets; ++b) {
        const bool empty = bucket_start[b] == bucket_start[b + std::size_t{1}];
        buckets[b] = empty ? 0 : first + bucket_start[b];
    }
    plan.edits.store_changed_words(image, gnu.bucket_word(0), std::move(buckets));
    std::vector<std::uint32_t> chain;
    chain.reserve(count);
    for (std::uint32_t position = 0; position < count; ++position) {
        const std::uint32_t from = old_of[position];
        const bool last_of_bucket =
            position + 1 == count || hashed.buckets[old_of[position + 1]] != hashed.buckets[from];
        chain.push_back((hashed.hashes[from] & ~1u) | (last_of_bucket ? 1u : 0u));
    }
    plan.edits.store_changed_words(image, gnu.chain_word(first), std::move(chain));
    return plan;
}

EditPlan plan_sysv_hash_rebuild(const Image& image, const DynamicSymbols& view) {
    if (!view.sysv) return {};
    const SymbolSource symbols{view.symtab, view.strtab};
    if (sysv_table_finds_every_symbol(image, *view.sysv, symbols)) return {};
    if (auto refused = check_stands_apart(view.tables(image), "the SysV hash table", view.sysv_bytes())) {
        return EditPlan::refused(*refused);
    }
    EditPlan plan;
    SysvArrays arrays;
    if (auto refused = compute_sysv_arrays(image, *view.sysv, symbols, arrays)) return EditPlan::refused(*refused);
    plan.edits = sysv_edits(image, *view.sysv, std::move(arrays));
    return plan;
}

std::string HashTablesOutcome::tables_rebuilt() const {
    if (gnu_rebuilt && sysv_rebuilt) return "the GNU and SysV hash tables";
    return gnu_rebuilt ? "the GNU hash table" : "the SysV hash table";
}

std::string HashTablesOutcome::summary() const {
    if (!changed()) return "Hash tables already correct, nothing written.";
    std::string line = "Rebuilt " + tables_rebuilt();
    if (gnu_rebuilt) line += "; " + std::to_string(moved) + " of " + std::to_string(hashed) + " hashed symbols moved";
    return line + ".";
}

HashTablesOutcome rebuild_hash_tables(EditedCopy& copy) {
    HashTablesOutcome outcome;
    try {
        const auto read = read_dynamic_symbols(copy.image());
        if (const auto* refused = std::get_if<std::string>(&read)) return HashTablesOutcome::refused(*refused);
        const DynamicSymbols& view = std::get<DynamicSymbols>(read);
        EditPlan gnu = plan_gnu_hash_rebuild(copy.image(), view);
        if (gnu.refusal) return HashTablesOutcome::refused(*gnu.refusal);
        outcome.gnu_rebuilt = !gnu.edits.empty();
        outcome.moved = gnu.moved;
        outcome.hashed = gnu.hashed;
        copy.apply(gnu.edits);
        // The view still serves: the GNU step writes none of the places it
        // holds (the dynamic table, the headers, the SysV table) and only
        // reorders the symbols, which the SysV step reads from the copy.
        EditPlan sysv = plan_sysv_hash_rebuild(copy.image(), view);
        if (sysv.refusal) return HashTablesOutcome::refused(*sysv.refusal);
        outcome.sysv_rebuilt = !sysv.edits.empty();
        copy.apply(sysv.edits);
    } catch (const std::bad_alloc&) {
        return HashTablesOutcome::refused("not enough memory.");
    }
    return outcome;
}

}  // namespace quorvix
