#include "hash/hash_rebuild.h"

#include <algorithm>
#include <array>
#include <new>
#include <span>
#include <string_view>
#include <utility>

#include "elf/byte_range.h"
#include "elf/dynamic.h"
#include "elf/hex_text.h"
#include "elf/load_map.h"
#include "elf/lookup.h"
#include "elf/records.h"
#include "hash/elf_hash.h"

namespace quorvix {
namespace {

std::string refusal(const std::string& reason) { return "Hash table not rebuilt: " + reason; }

// The symbols are named and hashed a batch at a time, and the batch is then
// linked in, in one short loop: the bucket and chain arrays of a large table
// span megabytes and are reached in no useful order, and misses that come
// close together overlap instead of coming one by one.
constexpr std::uint32_t kSymbolBatch = 64;

// The rebuild reads the symbol and string tables at the file offsets the
// dynamic table gives, while the loader reads them at those addresses. When a
// loaded segment maps such an address to another offset, the tables read here
// are not the loader's, and a table built from them would be wrong.
std::optional<std::string> check_table_is_at_its_address(const LoadMap<>& loads, const char* tag_name,
                                                         std::uint32_t address) {
    for (const Elf32_Phdr& segment : loads.segments()) {
        const std::uint64_t start = segment.p_vaddr;
        if (address < start || address - start >= segment.p_memsz) continue;
        const std::uint64_t offset = address - start + segment.p_offset;
        if (offset != address) {
            return refusal(std::string(tag_name) + " " + hex_text(address) +
                           " lies in a loaded segment that places it at file offset " + hex_text(offset) +
                           ", not at its own address.");
        }
    }
    return std::nullopt;
}

ByteRange arrays_of(const HashTableLayout& table) { return {table.bucket_word(0), table.base + table.size_in_bytes()}; }

// The new arrays are written over the old ones in place. Where they overlap
// anything the rebuild reads to find and fill them (the file header, the
// header tables, the dynamic table, the symbols and their names), writing
// them would change those very inputs, and the table written would no
// longer fit the file it ends up in; only a damaged file does that.
std::optional<std::string> check_arrays_overlap_nothing_read(const ImageContext& ctx, const HashTableLayout& table) {
    const Elf32_Ehdr header = elf_header(ctx.image);
    ByteRange symbols;
    if (ctx.dyn_symtab) symbols = ByteRange::of(*ctx.dyn_symtab, sizeof(Elf32_Sym) * std::uint64_t{table.nchain});
    const auto dynamic = DynamicTable<>::read(ctx.image);
    const NamedRange tables_read[] = {
        {"the file header", {0, sizeof(Elf32_Ehdr)}},
        {"the section header table", {header.e_shoff, section_header_table_entry(header, header.e_shnum)}},
        {"the program header table", {header.e_phoff, program_header_table_entry(header, header.e_phnum)}},
        {"the dynamic table", dynamic ? dynamic->bytes() : ByteRange{}},
        {"the dynamic symbols", symbols},
    };
    if (const auto overlapped = first_overlap(arrays_of(table), tables_read)) {
        return refusal("the bucket and chain arrays overlap " + std::string(*overlapped) + ".");
    }
    return std::nullopt;
}

std::optional<std::string> check_tables(const ImageContext& ctx, const HashTableLayout& table) {
    if (!ctx.image.contains(table.base, table.size_in_bytes())) {
        return refusal("the hash section (2 + nbucket + nchain words) runs past the end of the file.");
    }
    if (auto refused = check_arrays_overlap_nothing_read(ctx, table)) return refused;
    if (table.nchain > 0 && !ctx.dyn_symtab) return refusal("the dynamic table names no symbol table (DT_SYMTAB).");
    if (table.nchain > 0 && !ctx.dyn_strtab) return refusal("the dynamic table names no string table (DT_STRTAB).");
    const LoadMap<> loads(ctx.image);
    if (ctx.dyn_symtab) {
        if (auto refused =
                check_table_is_at_its_address(loads, "DT_SYMTAB", static_cast<std::uint32_t>(*ctx.dyn_symtab))) {
            return refused;
        }
    }
    if (ctx.dyn_strtab) {
        if (auto refused =
                check_table_is_at_its_address(loads, "DT_STRTAB", static_cast<std::uint32_t>(*ctx.dyn_strtab))) {
            return refused;
        }
    }
    return std::nullopt;
}

constexpr const char* kNamedSymbolZero = "the reserved symbol 0 has a name; it could not be found through any bucket.";

// Turns arrays whose chain words hold each symbol's bucket (kNoBucket for an
// unnamed symbol) into the table: the symbols are linked in from the highest
// index down, each put at the head of its bucket, which leaves every chain
// ascending and the lowest index heading its bucket, without a second array
// for the ends of the chains.
void link_chains(std::uint32_t nbucket, SysvArrays& arrays) {
    std::uint32_t* const bucket_word = arrays.words.data();
    std::uint32_t* const chain_word = bucket_word + nbucket;
    const auto nchain = static_cast<std::uint32_t>(arrays.words.size() - nbucket);
    // The bucket words are reached in no useful order; each is asked for a
    // stretch of symbols ahead, so that its miss overlaps with the links
    // made meanwhile.
    constexpr std::uint32_t kAhead = 16;
    for (std::uint32_t index = nchain; index-- > 0;) {
        if (index >= kAhead && chain_word[index - kAhead] != kNoBucket) {
            __builtin_prefetch(bucket_word + chain_word[index - kAhead]);
        }
        const std::uint32_t bucket = chain_word[index];
        if (bucket == kNoBucket) {
            chain_word[index] = 0;
            continue;
        }
        chain_word[index] = bucket_word[bucket];
        bucket_word[bucket] = index;
    }
}

}  // namespace

std::optional<std::string> compute_sysv_arrays(const Image& image, const HashTableLayout& table,
                                               const SymbolSource& symbols, SysvArrays& out) {
    // The arrays are built where they will lie in the section. Each chain
    // word first holds its symbol's bucket; link_chains then links them.
    out.words.assign(std::size_t{table.nbucket} + table.nchain, 0);
    std::uint32_t* const bucket_word = out.words.data();
    std::uint32_t* const chain_word = bucket_word + table.nbucket;
    std::array<FileOffset, kSymbolBatch> name_of{};
    std::array<Image::Text, kSymbolBatch> names{};
    std::array<std::uint32_t, kSymbolBatch> hashes{};
    // With no buckets no symbol is named (refused below), so none is divided.
    const BucketOf bucket_of(table.nbucket != 0 ? table.nbucket : 1);
    for (std::uint32_t batch = 0; batch < table.nchain; batch += kSymbolBatch) {
        const std::uint32_t size = std::min(kSymbolBatch, table.nchain - batch);
        // The batch's names are asked for before the first is read, so that
        // their misses overlap.
        // A symbol outside the file is refused once the names before it
        // have been judged, as a walk one symbol at a time would.
        std::uint32_t readable = size;
        for (std::uint32_t i = 0; i < size; ++i) {
            const auto symbol = image.read_entry<Elf32_Sym>(symbols.symtab, batch + i);
            if (!symbol) {
                readable = i;
                break;
            }
            name_of[i] = symbols.strtab + symbol->st_name;
            image.prefetch(name_of[i]);
        }
        // Every name of the batch is judged before any is hashed; the
        // refusals come in the order of the symbols all the same.
        for (std::uint32_t i = 0; i < readable; ++i) {
            const std::uint32_t index = batch + i;
            const FileOffset name_at = name_of[i];
            const auto found = image.text_at(name_at);
            if (!found) {
                return "the name of dynamic symbol " + std::to_string(index) +
                       " lies outside the file or has no terminating NUL.";
            }
            const std::string_view name = found->text;
            if (arrays_of(table).overlaps(ByteRange::of(name_at, name.size() + 1))) {
                return "the name of dynamic symbol " + std::to_string(index) +
                       " lies inside the bucket and chain arrays.";
            }
            names[i] = *found;
            if (name.empty()) continue;
            // Index 0 heading a bucket would read as an empty bucket.
            if (index == 0) return kNamedSymbolZero;
            if (table.nbucket == 0) return "nbucket is 0, but dynamic symbol " + std::to_string(index) + " has a name.";
        }
        if (readable < size) return "dynamic symbol " + std::to_string(batch + readable) + " lies outside the file.";
        elf_hash_texts(std::span(names.data(), readable), hashes.data());
        for (std::uint32_t i = 0; i < readable; ++i) {
            chain_word[batch + i] = names[i].text.empty() ? kNoBucket : bucket_of(hashes[i]);
        }
    }
    link_chains(table.nbucket, out);
    return std::nullopt;
}

std::vector<std::uint32_t> sysv_buckets_of(const Image& image, std::span<const std::string_view> names,
                                           std::uint32_t nbucket) {
    const auto count = static_cast<std::uint32_t>(names.size());
    std::vector<std::uint32_t> buckets;
    buckets.reserve(count);
    const BucketOf bucket_of(nbucket != 0 ? nbucket : 1);
    std::array<Image::Text, kSymbolBatch> texts{};
    std::array<std::uint32_t, kSymbolBatch> hashes{};
    // The names are hashed a batch at a time, each asked for a batch ahead:
    // in a new symbol order they lie in no useful order.
    for (std::uint32_t batch = 0; batch < count; batch += kSymbolBatch) {
        const std::uint32_t size = std::min(kSymbolBatch, count - batch);
        for (std::uint32_t i = 0; i < size; ++i) {
            if (batch + i + kSymbolBatch < count) __builtin_prefetch(names[batch + i + kSymbolBatch].data());
            texts[i] = image.text_of(names[batch + i]);
        }
        elf_hash_texts(std::span(texts.data(), size), hashes.data());
        for (std::uint32_t i = 0; i < size; ++i) {
            buckets.push_back(names[batch + i].empty() ? kNoBucket : bucket_of(hashes[i]));
        }
    }
    return buckets;
}

std::optional<std::string> compute_sysv_arrays(std::vector<std::uint32_t> buckets, std::uint32_t nbucket,
                                               SysvArrays& out) {
    const auto nchain = static_cast<std::uint32_t>(buckets.size());
    for (std::uint32_t index = 0; index < nchain; ++index) {
        if (buckets[index] == kNoBucket) continue;
        if (index == 0) return kNamedSymbolZero;
        if (nbucket == 0) return "nbucket is 0, but dynamic symbol " + std::to_string(index) + " has a name.";
    }
    out.words.reserve(std::size_t{nbucket} + nchain);
    out.words.assign(nbucket, 0);
    out.words.insert(out.words.end(), buckets.begin(), buckets.end());
    link_chains(nbucket, out);
    return std::nullopt;
}

void store_sysv_arrays(EditSet& edits, const Image& image, const HashTableLayout& table, SysvArrays arrays) {
    edits.store_changed_words(image, table.bucket_word(0), std::move(arrays.words));
}

namespace {

// What the walks found of each symbol.
enum class Passed : std::uint8_t { no, by_another_walk, by_its_own_walk };

// The walks of a sound table, where each symbol lies on one chain at most:
// several at a time, so that the cache misses of the chain words they
// follow, one after the other within each walk, overlap across them. False,
// as soon as a walk comes to a symbol already passed (chains that meet or
// loop), when only walks one at a time can tell.
// The bucket and chain words of a table that lies in the file.
struct SysvWords {
    RecordSpan<ul32> buckets;
    RecordSpan<ul32> chains;

    SysvWords(const Image& image, const HashTableLayout& table)
        : buckets(image.records_at<ul32>(table.bucket_word(0), table.nbucket)),
          chains(image.records_at<ul32>(table.chain_word(0), table.nchain)) {}
};

bool walk_disjoint_chains(const SysvWords& words, std::span<const std::uint32_t> buckets, std::vector<Passed>& passed) {
    struct Walk {
        std::uint32_t bucket;
        std::uint32_t index;
    };
    constexpr std::size_t kWalks = 8;
    std::array<Walk, kWalks> walks{};
    std::size_t live = 0;
    std::uint32_t next_bucket = 0;
    const auto nbucket = static_cast<std::uint32_t>(words.buckets.size());
    const auto nchain = static_cast<std::uint32_t>(words.chains.size());
    for (;;) {
        for (; live < kWalks && next_bucket < nbucket; ++next_bucket) {
            const std::uint32_t head = words.buckets[next_bucket];
            if (head != 0) walks[live++] = {next_bucket, head};
        }
        if (live == 0) return true;
        for (std::size_t w = 0; w < live;) {
            Walk& walk = walks[w];
            if (walk.index >= nchain) {
                walk = walks[--live];
                continue;
            }
            if (passed[walk.index] != Passed::no) return false;
            passed[walk.index] = buckets[walk.index] == walk.bucket ? Passed::by_its_own_walk : Passed::by_another_walk;
            walk.index = words.chains[walk.index];
            if (walk.index == 0) {
                walk = walks[--live];
                continue;
            }
            ++w;
        }
    }
}

// The walks one at a time, each ended where it comes back to a symbol it
// has passed; false when they would take more than twice the steps of a
// sound table's.
bool walk_chains_one_by_one(const SysvWords& words, std::span<const std::uint32_t> buckets,
                            std::vector<Passed>& passed) {
    std::fill(passed.begin(), passed.end(), Passed::no);
    const auto nbucket = static_cast<std::uint32_t>(words.buckets.size());
    const auto nchain = static_cast<std::uint32_t>(words.chains.size());
    // Which walk last passed each symbol.
    std::vector<std::uint32_t> last_walk(nchain, 0);
    std::uint64_t steps_left = 2 * (std::uint64_t{nbucket} + nchain);
    for (std::uint32_t bucket = 0; bucket < nbucket; ++bucket) {
        const std::uint32_t walk = bucket + 1;
        for (std::uint32_t index = words.buckets[bucket]; index != 0; index = words.chains[index]) {
            if (index >= nchain || last_walk[index] == walk) break;
            if (steps_left-- == 0) return false;
            last_walk[index] = walk;
            if (buckets[index] == bucket) passed[index] = Passed::by_its_own_walk;
        }
    }
    return true;
}

}  // namespace

SysvLookups look_up_sysv_names(const Image& image, const HashTableLayout& table, std::span<const std::uint32_t> buckets,
                               bool list_missed) {
    SysvLookups lookups;
    if (!image.contains(table.base, table.size_in_bytes()) || buckets.size() < table.nchain) {
        lookups.followed = false;
        return lookups;
    }
    // One walk per bucket decides the lookups of all the names that hash to
    // it: each symbol reached that hashes to the walk's bucket is found.
    const SysvWords words(image, table);
    std::vector<Passed> passed(table.nchain, Passed::no);
    if (!walk_disjoint_chains(words, buckets, passed) && !walk_chains_one_by_one(words, buckets, passed)) {
        lookups.followed = false;
        return lookups;
    }
    for (std::uint32_t index = 0; index < table.nchain; ++index) {
        if (passed[index] == Passed::by_its_own_walk || buckets[index] == kNoBucket) continue;
        ++lookups.misses;
        if (list_missed) lookups.missed.push_back(index);
    }
    return lookups;
}

std::optional<SysvNameLookups> SysvNameLookups::of(const Image& image, const HashTableLayout& table) {
    if (!image.contains(table.base, table.size_in_bytes())) return std::nullopt;
    const SysvWords words(image, table);
    // One bit per symbol index: entered from a word already. The words are
    // read front to back, and no word waits for another.
    std::vector<std::uint64_t> entered(table.nchain / 64 + std::size_t{1}, 0);
    std::uint64_t twice = 0;
    auto enter = [&](std::uint32_t target) {
        // 0, and an index beyond the table, end a walk: no symbol is entered.
        const std::uint32_t index = target < table.nchain ? target : 0;
        const std::uint64_t bit = std::uint64_t{index != 0} << (index % 64);
        twice |= entered[index / 64] & bit;
        entered[index / 64] |= bit;
    };
    for (std::size_t b = 0; b < words.buckets.size(); ++b) enter(words.buckets[b]);
    for (std::size_t k = 0; k < words.chains.size(); ++k) enter(words.chains[k]);
    if (twice != 0) return std::nullopt;
    // A sound table's walks take about one step a symbol, and a few more
    // for each symbol on a chain longer than one.
    return SysvNameLookups(words.buckets, words.chains, 4 * (std::uint64_t{table.nbucket} + table.nchain) + 64);
}

EditOutcome plan_hash_rebuild(const ImageContext& ctx) {
    PlannedEdit plan;
    if (const auto dynamic = DynamicTable<>::read(ctx.image); dynamic && dynamic->has(DT_GNU_HASH)) {
        plan.note = kGnuHashLeftNote;
    }
    if (!ctx.hash_table) return plan;
    const Image& image = ctx.image;
    const auto nbucket = image.word_at(*ctx.hash_table);
    const auto nchain = image.word_at(*ctx.hash_table + 4);
    if (!nbucket || !nchain) return EditRefusal{refusal("the hash section lies outside the file.")};
    const HashTableLayout table{*ctx.hash_table, *nbucket, *nchain};

    if (auto refused = check_tables(ctx, table)) return EditRefusal{std::move(*refused)};
    try {
        SysvArrays arrays;
        const SymbolSource symbols{ctx.dyn_symtab.value_or(0), ctx.dyn_strtab.value_or(0)};
        if (auto refused = compute_sysv_arrays(image, table, symbols, arrays)) return EditRefusal{refusal(*refused)};
        store_sysv_arrays(plan.edits, image, table, std::move(arrays));
    } catch (const std::bad_alloc&) {
        return EditRefusal{refusal("not enough memory.")};
    }
    return plan;
}

}  // namespace quorvix
