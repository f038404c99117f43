#include "edit/hash_tables.h"

#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "edit/gnu_hash_table.h"
#include "hash/hash_rebuild.h"

namespace quorvix {
namespace {

std::optional<std::string> check_overlaps_no_other_table(const std::vector<NamedRange>& tables, std::string_view what,
                                                         const ByteRange& written) {
    if (const auto other = overlap_with_other_tables(written, tables)) {
        return std::string(what) + ", to be rewritten, overlaps " + std::string(*other) + ".";
    }
    return std::nullopt;
}

template <class E>
EditOutcome plan_gnu_hash_rebuild(const Image& image) {
    const std::string prefix = "Hash tables not rebuilt: ";
    auto read = read_dynamic_symbols<E>(image);
    if (auto* refused = std::get_if<std::string>(&read)) return EditRefusal{prefix + *refused};
    const DynamicSymbols<E>& view = std::get<DynamicSymbols<E>>(read);
    PlannedEdit plan;
    auto step = plan_hash_tables(image, view, view.names, plan.edits);
    if (auto* refused = std::get_if<std::string>(&step)) return EditRefusal{prefix + *refused};
    plan.line = std::get<HashTablesStep>(step).summary();
    return plan;
}

}  // namespace

template <class E>
std::variant<HashTablesStep, std::string> plan_hash_tables(const Image& image, const DynamicSymbols<E>& view,
                                                           std::span<const std::string_view> names, EditSet& edits,
                                                           std::span<const NameOffset> moved_names) {
    HashTablesStep step;
    // The names the SysV table is judged and built from: in the new order
    // once the GNU step has reordered the symbols.
    std::span<const std::string_view> sysv_names = names;
    std::vector<std::string_view> reordered;
    // Symbols from here on were stored whole, in their new order.
    std::uint32_t stored_from = view.count;
    // Local symbols need no place in the SysV table (see local_symbols),
    // and the one built here leaves them out too. By index, in the new
    // order once the symbols are reordered.
    std::vector<std::uint32_t> locals = view.local_symbols();
    if (view.gnu_table_empty()) {
        // Right as it is while no symbol it leaves out is one a loader binds
        // to (the imports of a library that exports nothing); a symbol that
        // needs a place has no chain word to be given one.
        for (std::uint32_t index = view.gnu->symoffset; index < view.count; ++index) {
            if (!names[index].empty() && view.bindable(index)) {
                return "the GNU hash table is empty (every bucket is 0), but dynamic symbol " + std::to_string(index) +
                       " (" + std::string(names[index]) + ") is defined and has no chain word to be found by.";
            }
        }
    } else if (view.gnu) {
        const GnuHashLayout<E>& gnu = *view.gnu;
        const HashedSymbols hashed = hash_symbols(gnu, names);
        step.hashed = hashed.count();
        if (gnu_lookup_misses(image, gnu, hashed) > 0) {
            // Everything a reorder or the new table writes must overlap no
            // other table it is planned from.
            const std::vector<NamedRange> tables = view.tables(image);
            std::vector<NamedRange> written = view.tables_moved_with_symbols();
            written.push_back({"the GNU hash table", view.gnu_bytes()});
            for (const NamedRange& range : written) {
                if (auto refused = check_overlaps_no_other_table(tables, range.what, range.range)) return *refused;
            }
            const SymbolOrder order = order_by_bucket(hashed, gnu.nbuckets);
            step.moved = order.moved;
            for (std::uint32_t& index : locals) index = order.new_index(index);
            const std::size_t pieces_before = edits.piece_count();
            store_reordered_symbols(edits, image, view, order, moved_names);
            stored_from = order.first;
            store_reordered_parallel_arrays(edits, image, view, order);
            // Every relocation keeps naming the symbol it named.
            if (order.moved > 0) store_renumbered_relocations(edits, image, view, order);
            store_gnu_table_words(edits, image, gnu, hashed, order);
            step.gnu_rebuilt = edits.piece_count() > pieces_before;
            if (view.sysv) {
                reordered = reordered_names(names, order);
                sysv_names = reordered;
            }
        }
    }
    // The names that moved, of symbols the reorder left where they are.
    for (const NameOffset& moved : moved_names) {
        if (moved.index >= stored_from) continue;
        ElfSym<E> symbol = view.symbols[moved.index];
        symbol.st_name = moved.st_name;
        edits.store_record(image, view.symtab + sizeof(ElfSym<E>) * std::uint64_t{moved.index}, symbol);
    }
    if (view.sysv) {
        std::vector<std::uint32_t> buckets = sysv_buckets_of(image, sysv_names, view.sysv->nbucket);
        for (const std::uint32_t index : locals) buckets[index] = kNoBucket;
        if (look_up_sysv_names(image, *view.sysv, buckets).all_found()) return step;
        if (auto refused =
                check_overlaps_no_other_table(view.tables(image), "the SysV hash table", view.sysv_bytes())) {
            return *refused;
        }
        SysvArrays arrays;
        if (auto refused = compute_sysv_arrays(std::move(buckets), view.sysv->nbucket, arrays)) return *refused;
        const std::size_t pieces_before = edits.piece_count();
        store_sysv_arrays(edits, image, *view.sysv, std::move(arrays));
        step.sysv_rebuilt = edits.piece_count() > pieces_before;
    }
    return step;
}

template std::variant<HashTablesStep, std::string> plan_hash_tables<ELF32LE>(const Image&,
                                                                             const DynamicSymbols<ELF32LE>&,
                                                                             std::span<const std::string_view>,
                                                                             EditSet&, std::span<const NameOffset>);
template std::variant<HashTablesStep, std::string> plan_hash_tables<ELF64LE>(const Image&,
                                                                             const DynamicSymbols<ELF64LE>&,
                                                                             std::span<const std::string_view>,
                                                                             EditSet&, std::span<const NameOffset>);

std::string_view hash_table_names(bool gnu, bool sysv) {
    if (gnu && sysv) return "the GNU and SysV hash tables";
    return gnu ? "the GNU hash table" : "the SysV hash table";
}

std::string HashTablesStep::tables_rebuilt() const { return std::string(hash_table_names(gnu_rebuilt, sysv_rebuilt)); }

std::string HashTablesStep::summary() const {
    if (!changed()) return "Hash tables already correct, nothing written.";
    std::string line = "Rebuilt " + tables_rebuilt();
    if (gnu_rebuilt) line += "; " + std::to_string(moved) + " of " + std::to_string(hashed) + " hashed symbols moved";
    return line + ".";
}

EditOutcome plan_gnu_hash_rebuild(const Image& image) {
    const std::string prefix = "Hash tables not rebuilt: ";
    const auto elf_class = editable_class(image);
    if (const auto* refused = std::get_if<std::string>(&elf_class)) return EditRefusal{prefix + *refused};
    try {
        return std::get<ElfClass>(elf_class) == ElfClass::elf64 ? plan_gnu_hash_rebuild<ELF64LE>(image)
                                                                : plan_gnu_hash_rebuild<ELF32LE>(image);
    } catch (const std::bad_alloc&) {
        return EditRefusal{prefix + "not enough memory."};
    }
}

}  // namespace quorvix
