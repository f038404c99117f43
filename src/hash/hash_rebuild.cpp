#include "hash/hash_rebuild.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <new>
#include <vector>

#include "elf/dynamic.h"
#include "elf/lookup.h"
#include "elf/records.h"
#include "hash/elf_hash.h"
#include "hash/hash_table.h"

namespace quorvix {
namespace {

std::string refusal(const std::string& reason) { return "Hash table not rebuilt: " + reason; }

std::string hex_text(std::uint64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
    return "0x" + std::string(digits, end);
}

// A bucket's chain while it is built: its first symbol (the bucket word)
// and its last, where the next symbol is linked in. Kept side by side, so
// that linking a symbol reaches one place for both.
struct ChainEnds {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
};

struct NewArrays {
    std::vector<ChainEnds> buckets;
    std::vector<std::uint32_t> chain;
};

// The symbols are named and hashed a batch at a time, and the batch is then
// linked in, in one short loop: the bucket and chain arrays of a large table
// span megabytes and are reached in no useful order, and misses that come
// close together overlap instead of coming one by one.
constexpr std::uint32_t kSymbolBatch = 64;
constexpr std::uint32_t kNoBucket = 0xffffffff;  // an unnamed symbol joins no chain

// The rebuild reads the symbol and string tables at the file offsets the
// dynamic table gives, while the loader reads them at those addresses. When a
// loaded segment maps such an address to another offset, the tables read here
// are not the loader's, and a table built from them would be wrong.
std::optional<std::string> check_table_is_at_its_address(const Image& image, const char* tag_name,
                                                          std::uint64_t address) {
    const Elf32_Ehdr header = elf_header(image);
    for (std::uint32_t i = 0; i < header.e_phnum; ++i) {
        const auto segment = image.read<Elf32_Phdr>(program_header_table_entry(header, i));
        if (!segment) break;
        if (segment->p_type != PT_LOAD) continue;
        const std::uint64_t start = segment->p_vaddr;
        if (address < start || address - start >= segment->p_memsz) continue;
        const std::uint64_t offset = address - start + segment->p_offset;
        if (offset != address) {
            return refusal(std::string(tag_name) + " " + hex_text(address) +
                           " lies in a loaded segment that places it at file offset " + hex_text(offset) +
                           ", not at its own address.");
        }
    }
    return std::nullopt;
}

// Bytes [begin, end) of the file.
struct ByteRange {
    FileOffset begin = 0;
    FileOffset end = 0;

    bool overlaps(const ByteRange& other) const {
        return begin < end && other.begin < other.end && begin < other.end && other.begin < end;
    }
};

ByteRange arrays_of(const HashTableLayout& table) { return {table.bucket_word(0), table.base + table.size_in_bytes()}; }

// The dynamic table up to and including its DT_NULL entry.
ByteRange dynamic_table_range(const Image& image) {
    const auto segment = find_segment_by_type(image, PT_DYNAMIC);
    if (!segment) return {};
    std::uint64_t entries = 0;
    walk_dynamic_entries(image, segment->p_offset, [&entries](const Elf32_Dyn&) { ++entries; });
    return {segment->p_offset, segment->p_offset + sizeof(Elf32_Dyn) * (entries + 1)};
}

// The new arrays are written over the old ones in place. Where they share
// bytes with anything the rebuild reads to find and fill them (the file
// header, the header tables, the dynamic table, the symbols and their
// names), writing them would change those very inputs, and the table written
// would no longer fit the file it ends up in; only a damaged file does that.
std::optional<std::string> check_arrays_stand_apart(const ImageContext& ctx, const HashTableLayout& table) {
    const Elf32_Ehdr header = elf_header(ctx.image);
    ByteRange symbols;
    if (ctx.dyn_symtab) symbols = {*ctx.dyn_symtab, *ctx.dyn_symtab + sizeof(Elf32_Sym) * std::uint64_t{table.nchain}};
    const struct {
        const char* what;
        ByteRange range;
    } read_places[] = {
        {"the file header", {0, sizeof(Elf32_Ehdr)}},
        {"the section header table", {header.e_shoff, section_header_table_entry(header, header.e_shnum)}},
        {"the program header table", {header.e_phoff, program_header_table_entry(header, header.e_phnum)}},
        {"the dynamic table", dynamic_table_range(ctx.image)},
        {"the dynamic symbols", symbols},
    };
    const ByteRange arrays = arrays_of(table);
    for (const auto& place : read_places) {
        if (arrays.overlaps(place.range)) {
            return refusal("the bucket and chain arrays overlap " + std::string(place.what) + ".");
        }
    }
    return std::nullopt;
}

std::optional<std::string> check_places(const ImageContext& ctx, const HashTableLayout& table) {
    if (!ctx.image.contains(table.base, table.size_in_bytes())) {
        return refusal("the hash section (2 + nbucket + nchain words) runs past the end of the file.");
    }
    if (auto refused = check_arrays_stand_apart(ctx, table)) return refused;
    if (table.nchain > 0 && !ctx.dyn_symtab) return refusal("the dynamic table names no symbol table (DT_SYMTAB).");
    if (table.nchain > 0 && !ctx.dyn_strtab) return refusal("the dynamic table names no string table (DT_STRTAB).");
    if (ctx.dyn_symtab) {
        if (auto refused = check_table_is_at_its_address(ctx.image, "DT_SYMTAB", *ctx.dyn_symtab)) return refused;
    }
    if (ctx.dyn_strtab) {
        if (auto refused = check_table_is_at_its_address(ctx.image, "DT_STRTAB", *ctx.dyn_strtab)) return refused;
    }
    return std::nullopt;
}

// Walks the symbols in ascending order and appends each named one to the end
// of its bucket's chain, so every chain ascends and the lowest index heads
// its bucket. Symbols with empty names join no chain.
std::optional<std::string> compute_arrays(const ImageContext& ctx, const HashTableLayout& table, NewArrays& out) {
    out.buckets.assign(table.nbucket, ChainEnds{});
    out.chain.assign(table.nchain, 0);
    std::array<std::uint32_t, kSymbolBatch> bucket_of{};
    for (std::uint32_t batch = 0; batch < table.nchain; batch += kSymbolBatch) {
        const std::uint32_t size = std::min(kSymbolBatch, table.nchain - batch);
        for (std::uint32_t i = 0; i < size; ++i) {
            const std::uint32_t index = batch + i;
            const auto symbol = ctx.image.read_entry<Elf32_Sym>(*ctx.dyn_symtab, index);
            if (!symbol) return refusal("dynamic symbol " + std::to_string(index) + " lies outside the file.");
            const auto name = string_in_table(ctx.image, ctx.dyn_strtab, symbol->st_name);
            if (!name) {
                return refusal("the name of dynamic symbol " + std::to_string(index) +
                               " lies outside the file or has no terminating NUL.");
            }
            const FileOffset name_at = *ctx.dyn_strtab + symbol->st_name;
            if (arrays_of(table).overlaps({name_at, name_at + name->size() + 1})) {
                return refusal("the name of dynamic symbol " + std::to_string(index) +
                               " lies inside the bucket and chain arrays.");
            }
            bucket_of[i] = kNoBucket;
            if (name->empty()) continue;
            // Index 0 heading a bucket would read as an empty bucket.
            if (index == 0) return refusal("the reserved symbol 0 has a name; it could not be found through any bucket.");
            if (table.nbucket == 0) {
                return refusal("nbucket is 0, but dynamic symbol " + std::to_string(index) + " has a name.");
            }
            bucket_of[i] = hash_bucket(*name, table.nbucket);
        }
        // In ascending order, so every chain ascends and the lowest index
        // heads its bucket.
        for (std::uint32_t i = 0; i < size; ++i) {
            if (bucket_of[i] == kNoBucket) continue;
            const std::uint32_t index = batch + i;
            ChainEnds& ends = out.buckets[bucket_of[i]];
            if (ends.first == 0) ends.first = index;
            else out.chain[ends.last] = index;
            ends.last = index;
        }
    }
    return std::nullopt;
}

}  // namespace

bool has_gnu_hash_table(const Image& image) {
    const auto segment = find_segment_by_type(image, PT_DYNAMIC);
    if (!segment) return false;
    bool found = false;
    walk_dynamic_entries(image, segment->p_offset, [&found](const Elf32_Dyn& entry) {
        if (entry.d_tag == DT_GNU_HASH) found = true;
    });
    return found;
}

RebuildOutcome rebuild_hash_table(ImageContext& ctx) {
    if (!ctx.hash_table) return {};
    Image& image = ctx.image;
    const auto nbucket = image.word_at(*ctx.hash_table);
    const auto nchain = image.word_at(*ctx.hash_table + 4);
    if (!nbucket || !nchain) return {refusal("the hash section lies outside the file."), false};
    const HashTableLayout table{*ctx.hash_table, *nbucket, *nchain};

    if (auto refused = check_places(ctx, table)) return {std::move(refused), false};
    NewArrays arrays;
    try {
        if (auto refused = compute_arrays(ctx, table, arrays)) return {std::move(refused), false};
    } catch (const std::bad_alloc&) {
        return {refusal("not enough memory."), false};
    }

    // Every word below was found inside the file by check_places, so no
    // store can fail half-way. A word that already holds its value is not
    // stored: its page stays clean and needs no write to the disk, and a
    // table that is already right is not written at all.
    FileOffset first_changed = 0;
    FileOffset end_changed = 0;
    auto store = [&](FileOffset offset, std::uint32_t value) {
        if (image.word_at(offset) == value) return;
        image.store_word(offset, value);
        if (end_changed == 0) first_changed = offset;
        end_changed = offset + 4;
    };
    for (std::uint32_t bucket = 0; bucket < table.nbucket; ++bucket) {
        store(table.bucket_word(bucket), arrays.buckets[bucket].first);
    }
    for (std::uint32_t index = 0; index < table.nchain; ++index) {
        store(table.chain_word(index), arrays.chain[index]);
    }
    RebuildOutcome outcome;
    outcome.gnu_hash_table_left = has_gnu_hash_table(image);
    outcome.changed_from = first_changed;
    outcome.changed_size = end_changed - first_changed;
    return outcome;
}

}  // namespace quorvix
