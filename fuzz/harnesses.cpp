#include "harnesses.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "driver/run.h"
#include "edit/dynamic_symbols.h"
#include "edit/hash_check.h"
#include "edit/hash_tables.h"
#include "edit/rename.h"
#include "elf/dynamic.h"
#include "elf/edit_set.h"
#include "elf/hex_text.h"
#include "elf/image.h"
#include "elf/lookup.h"
#include "hash/elf_hash.h"
#include "hash/gnu_hash.h"
#include "hash/hash_rebuild.h"
#include "hash/hash_table.h"
#include "report/report_context.h"
#include "report/report_stream.h"

namespace quorvix::fuzz {
namespace {

constexpr std::size_t kElfHeaderSize = sizeof(Elf32_Ehdr);

// A heap block of exactly the input's size, the mapped file's stand-in.
struct PrivateCopy {
    PrivateCopy(const std::uint8_t* data, std::size_t length) : bytes(new std::byte[length]), size(length) {
        if (size > 0) std::memcpy(bytes.get(), data, size);
    }
    Image image() const { return Image(bytes.get(), size); }
    bool same_as(const std::uint8_t* data) const { return size == 0 || std::memcmp(bytes.get(), data, size) == 0; }

    std::unique_ptr<std::byte[]> bytes;
    std::size_t size;
};

// What the driver does before either mode: the image, its hash section and
// the identity check (files under 52 bytes never get that far).
std::optional<ReportContext> open_like_the_driver(const PrivateCopy& copy) {
    if (copy.size < kElfHeaderSize) return std::nullopt;
    ReportContext ctx;
    ctx.image = copy.image();
    if (auto hash = find_section_by_type(ctx.image, SHT_HASH)) ctx.hash_table = FileOffset{hash->sh_offset};
    if (!is_elf32_image(ctx.image)) return std::nullopt;
    return ctx;
}

// The first byte of `copy` that differs from `original`, outside `spans`.
std::optional<std::size_t> first_difference(const PrivateCopy& copy, const std::uint8_t* original,
                                            const std::vector<ByteRange>& spans = {}) {
    std::vector<bool> inside(copy.size, false);
    for (const ByteRange& span : spans) {
        for (FileOffset at = span.begin; at < span.end && at < copy.size; ++at) inside[at] = true;
    }
    const auto* now = reinterpret_cast<const std::uint8_t*>(copy.bytes.get());
    for (std::size_t i = 0; i < copy.size; ++i) {
        if (!inside[i] && now[i] != original[i]) return i;
    }
    return std::nullopt;
}

// The name of dynamic symbol `index` as the SysV table's users read it:
// DT_SYMTAB and DT_STRTAB taken as file offsets. Absent when a table is
// absent or the symbol or its name does not lie in the file.
std::optional<std::string_view> dynamic_symbol_name(const ImageContext& ctx, std::uint32_t index) {
    const auto name = dynamic_symbol_name_offset(ctx, index);
    if (!name) return std::nullopt;
    return string_in_table(ctx.image, ctx.dyn_strtab, *name);
}

// Reads the rebuilt file afresh, as the tool and a loader would, and walks
// every chain once. The rebuild puts each named symbol on exactly one chain,
// so a symbol met twice (or a chain that leaves the table) is already a
// fault, and the whole check stays linear in nchain.
std::optional<std::string> check_rebuilt_table(const PrivateCopy& copy, const HashTableLayout& written) {
    ImageContext after;
    after.image = copy.image();
    const auto hash = find_section_by_type(after.image, SHT_HASH);
    if (!hash || FileOffset{hash->sh_offset} != written.base) {
        return "the rebuild moved or removed the hash section it wrote";
    }
    scan_dynamic_table(after);
    const Image& image = after.image;

    std::vector<bool> reached(written.nchain, false);
    std::vector<bool> visited(written.nchain, false);
    for (std::uint32_t bucket = 0; bucket < written.nbucket; ++bucket) {
        const auto head = image.word_at(written.bucket_word(bucket));
        if (!head) return "bucket " + std::to_string(bucket) + " lies outside the file";
        for (std::uint32_t index = *head; index != 0;) {
            if (index >= written.nchain) {
                return "the chain of bucket " + std::to_string(bucket) + " leaves the table at " +
                       std::to_string(index);
            }
            if (visited[index]) {
                return "symbol " + std::to_string(index) + " stands on more than one chain, or a chain loops";
            }
            visited[index] = true;
            const auto name = dynamic_symbol_name(after, index);
            if (name && !name->empty() && hash_bucket(*name, written.nbucket) == bucket) reached[index] = true;
            const auto next = image.word_at(written.chain_word(index));
            if (!next) return "chain word " + std::to_string(index) + " lies outside the file";
            index = *next;
        }
    }
    for (std::uint32_t index = 0; index < written.nchain; ++index) {
        const auto name = dynamic_symbol_name(after, index);
        if (!name) return "after the rebuild, dynamic symbol " + std::to_string(index) + " or its name leaves the file";
        if (!name->empty() && !reached[index]) {
            return "dynamic symbol " + std::to_string(index) + " (\"" + std::string(*name) +
                   "\") cannot be found from its bucket";
        }
    }
    return std::nullopt;
}

// A loader's lookup of symbol `index` by its name through the GNU table,
// written out here apart from the planner that built the table: the bloom
// bits in a word of the class's width (32 bits in ELF32, 64 in ELF64), then
// the walk from the bucket's first symbol to the end marker.
template <class E>
bool gnu_lookup_finds(const Image& image, const DynamicSymbols<E>& view, std::uint32_t index) {
    constexpr std::uint32_t kBits = E::is_64 ? 64 : 32;
    const GnuHashLayout<E>& gnu = *view.gnu;
    const std::uint32_t h = gnu_hash(view.names[index]);
    const auto bloom = image.read<typename E::Word>(gnu.base + 16 + (kBits / 8) * ((h / kBits) % gnu.bloom_size));
    const std::uint64_t bits =
        (std::uint64_t{1} << (h % kBits)) | (std::uint64_t{1} << ((h >> gnu.bloom_shift) % kBits));
    if (!bloom || (std::uint64_t{*bloom} & bits) != bits) return false;
    const auto start =
        image.word_at(gnu.base + 16 + (kBits / 8) * std::uint64_t{gnu.bloom_size} + 4 * (h % gnu.nbuckets));
    if (!start || *start < gnu.symoffset) return false;
    for (std::uint64_t at = *start; at < view.count; ++at) {
        const auto word = image.word_at(gnu.chain_word(at));
        if (!word) return false;
        if (((*word ^ h) >> 1) == 0 && at == index) return true;
        if (*word & 1) return false;
    }
    return false;
}

// What a relocation refers to, by content rather than index.
struct Referent {
    std::string_view name;
    std::uint64_t value;
    std::optional<std::uint16_t> version;
    bool operator==(const Referent&) const = default;
};

template <class E>
Referent referent(const Image& image, const DynamicSymbols<E>& view, std::uint32_t index) {
    std::optional<std::uint16_t> version;
    if (view.versym) version = image.half_at(*view.versym + 2 * std::uint64_t{index});
    return {view.names[index], view.symbols[index].st_value, version};
}

// The GNU rebuild (-gnuhash) on its own private copy, then its guarantee:
// the copy unchanged (refused, or nothing to do), or, read afresh as the
// loader reads it, every hashed symbol found by a GNU lookup of its name,
// every named symbol by a SysV lookup, every relocation naming the same
// symbol as before, and a second rebuild finding nothing to do.
// -check's GNU lookups against the loader's lookup written out above, on a
// file -gnuhash reads.
template <class E>
std::optional<std::string> check_gnu_lookups(const Image& image) {
    const auto read = read_dynamic_symbols<E>(image);
    const auto* view = std::get_if<DynamicSymbols<E>>(&read);
    const auto checked = check_hash_tables(image, MissDetail::every_miss);
    const auto* check = std::get_if<HashTablesCheck>(&checked);
    if (view == nullptr || check == nullptr || !view->gnu) return std::nullopt;
    std::vector<bool> missed(view->count, false);
    for (const SymbolMiss& miss : check->misses) missed[miss.index] = miss.gnu;
    for (std::uint32_t index = view->gnu->symoffset; index < view->count; ++index) {
        // A table without chain words has to find only what a loader binds to.
        if (view->gnu_table_empty() && (view->names[index].empty() || !view->bindable(index))) continue;
        if (missed[index] == gnu_lookup_finds(image, *view, index)) {
            return "-check and a loader's GNU lookup disagree on symbol " + std::to_string(index);
        }
    }
    return std::nullopt;
}

template <class E>
std::optional<std::string> check_gnu_rebuild(const std::uint8_t* data, const PrivateCopy& copy) {
    const Image image = copy.image();
    if (auto disagreement = check_gnu_lookups<E>(image)) return disagreement;
    EditedCopy edited(image);
    const EditOutcome outcome = plan_gnu_hash_rebuild(image);
    if (std::holds_alternative<EditRefusal>(outcome)) return std::nullopt;  // the tool drops a refused copy unwritten
    const PlannedEdit& plan = std::get<PlannedEdit>(outcome);
    if (plan.edits.empty()) {
        if (plan.line != "Hash tables already correct, nothing written.") {
            return "-gnuhash found nothing to do but says: " + plan.line;
        }
        return std::nullopt;
    }
    if (!edited.apply(plan.edits)) return "-gnuhash planned a store outside the file";
    // The new file is written from the copy only within these spans.
    if (const auto at = first_difference(copy, data, edited.stored())) {
        return "-gnuhash changed the byte at " + hex_text(*at) + " outside every span it recorded";
    }
    const PrivateCopy original(data, copy.size);
    auto before_read = read_dynamic_symbols<E>(original.image());
    auto after_read = read_dynamic_symbols<E>(image);
    if (!std::holds_alternative<DynamicSymbols<E>>(before_read)) return "-gnuhash changed a file it cannot read";
    if (auto* refused = std::get_if<std::string>(&after_read))
        return "after -gnuhash the file reads as refused: " + *refused;
    const DynamicSymbols<E>& before = std::get<DynamicSymbols<E>>(before_read);
    const DynamicSymbols<E>& after = std::get<DynamicSymbols<E>>(after_read);
    if (after.count != before.count) return "-gnuhash changed the number of dynamic symbols";
    // A table with no bucket in use hashes no symbol (only imports, which
    // no lookup seeks there) and stays as it is.
    if (after.gnu && after.gnu_table_empty() != before.gnu_table_empty())
        return "-gnuhash emptied or filled the GNU table";
    if (after.gnu && !after.gnu_table_empty()) {
        for (std::uint32_t index = after.gnu->symoffset; index < after.count; ++index) {
            // A loader binds to no import and no local symbol.
            if (!after.bindable(index)) continue;
            if (!gnu_lookup_finds(image, after, index)) {
                return "after -gnuhash, a GNU lookup of symbol " + std::to_string(index) + " fails";
            }
        }
    }
    if (after.sysv) {
        // Every named symbol but the local ones, which a loader passes by.
        std::vector<std::uint32_t> buckets = sysv_buckets_of(image, after.names, after.sysv->nbucket);
        for (const std::uint32_t index : after.local_symbols()) buckets[index] = kNoBucket;
        if (!look_up_sysv_names(image, *after.sysv, buckets).all_found()) return "after -gnuhash, a SysV lookup fails";
    }
    for (std::size_t t = 0; t < before.relocations.size(); ++t) {
        const RelocationTable<E>& table = before.relocations[t];
        for (std::uint64_t i = 0; i < table.count; ++i) {
            const FileOffset at = table.offset + i * table.entry_size();
            const std::uint32_t old_index = original.image().read<ElfRel<E>>(at)->r_sym;
            const std::uint32_t new_index = image.read<ElfRel<E>>(at)->r_sym;
            if (new_index >= after.count ||
                referent(original.image(), before, old_index) != referent(image, after, new_index)) {
                return "the relocation at " + hex_text(at) + " names another symbol after -gnuhash";
            }
        }
    }
    const EditOutcome again = plan_gnu_hash_rebuild(image);
    if (!std::holds_alternative<PlannedEdit>(again) || !std::get<PlannedEdit>(again).edits.empty()) {
        return "a second -gnuhash still finds something to do";
    }
    return std::nullopt;
}

// -rename on its own private copy: a batch drawn from the file's own names
// (the first named symbol's name made longer, so that the string table
// grows, and two other names swapped), then its guarantee: refused with the
// file as it was, or, read back as the loader reads it (the grown file
// too), every symbol named as the batch says and else as before, the old
// string table's bytes at the start of the table DT_STRTAB and DT_STRSZ
// name, every hashed symbol found by a GNU lookup and every named symbol by
// a SysV lookup, and every relocation naming the same symbol as before.
template <class E>
std::optional<std::string> check_rename(const std::uint8_t* data, std::size_t size) {
    const PrivateCopy original(data, size);
    auto before_read = read_dynamic_symbols<E>(original.image());
    if (!std::holds_alternative<DynamicSymbols<E>>(before_read)) return std::nullopt;
    const DynamicSymbols<E>& before = std::get<DynamicSymbols<E>>(before_read);
    std::vector<std::uint32_t> named;
    for (std::uint32_t index = 1; index < before.count && named.size() < 3; ++index) {
        const std::string_view name = before.names[index];
        if (name.empty() || name.find('@') != std::string_view::npos) continue;
        if (std::none_of(named.begin(), named.end(), [&](std::uint32_t k) { return before.names[k] == name; })) {
            named.push_back(index);
        }
    }
    if (named.empty()) return std::nullopt;
    std::vector<std::string> words{std::string(before.names[named[0]]), std::string(before.names[named[0]]) + "_grown"};
    if (named.size() == 3) {
        words.insert(words.end(), {std::string(before.names[named[1]]), std::string(before.names[named[2]]),
                                   std::string(before.names[named[2]]), std::string(before.names[named[1]])});
    }
    std::vector<RenameRequest> pairs;
    std::map<std::string_view, std::string_view> renamed;
    for (std::size_t i = 0; i + 1 < words.size(); i += 2) {
        pairs.push_back({words[i], words[i + 1], {}});
        renamed[words[i]] = words[i + 1];
    }
    const EditOutcome outcome = plan_rename(original.image(), pairs);
    if (!original.same_as(data)) return "-rename wrote to the file it planned from";
    if (std::holds_alternative<EditRefusal>(outcome)) return std::nullopt;
    const EditSet& edits = std::get<PlannedEdit>(outcome).edits;
    const std::size_t length = edits.extended_size() != 0 ? static_cast<std::size_t>(edits.extended_size()) : size;
    if (length < size) return "-rename planned to shorten the file";
    std::vector<std::byte> grown(length);
    std::memcpy(grown.data(), data, size);
    Image image(grown.data(), grown.size());
    if (!edits.apply_to(image)) return "-rename planned a store outside the file";

    auto after_read = read_dynamic_symbols<E>(image);
    if (auto* refused = std::get_if<std::string>(&after_read))
        return "after -rename the file reads as refused: " + *refused;
    const DynamicSymbols<E>& after = std::get<DynamicSymbols<E>>(after_read);
    if (after.count != before.count) return "-rename changed the number of dynamic symbols";
    if (after.strtab_size < before.strtab_size || image.bytes_at(after.strtab, before.strtab_size) !=
                                                      original.image().bytes_at(before.strtab, before.strtab_size)) {
        return "after -rename the string table does not start with the old one's bytes";
    }
    // The symbols, by what they are, with the names they are to have.
    using Identity = std::tuple<std::string_view, std::uint64_t, std::uint64_t, unsigned, unsigned, unsigned>;
    auto identity = [](const DynamicSymbols<E>& view, std::uint32_t k, std::string_view name) {
        const ElfSym<E>& s = view.symbols[k];
        return Identity{name,       std::uint64_t{s.st_value}, std::uint64_t{s.st_size}, s.st_info,
                        s.st_other, std::uint16_t{s.st_shndx}};
    };
    std::vector<Identity> expected, found;
    for (std::uint32_t k = 0; k < before.count; ++k) {
        const auto to = renamed.find(before.names[k]);
        expected.push_back(identity(before, k, to != renamed.end() && k != 0 ? to->second : before.names[k]));
        found.push_back(identity(after, k, after.names[k]));
    }
    std::sort(expected.begin(), expected.end());
    std::sort(found.begin(), found.end());
    if (expected != found) return "after -rename the symbols are not named as the batch says";
    if (after.gnu && !after.gnu_table_empty()) {
        for (std::uint32_t index = after.gnu->symoffset; index < after.count; ++index) {
            // A loader binds to no import and no local symbol.
            if (!after.bindable(index)) continue;
            if (!gnu_lookup_finds(image, after, index)) {
                return "after -rename, a GNU lookup of symbol " + std::to_string(index) + " fails";
            }
        }
    }
    if (after.sysv) {
        // Every named symbol but the local ones, which a loader passes by.
        std::vector<std::uint32_t> buckets = sysv_buckets_of(image, after.names, after.sysv->nbucket);
        for (const std::uint32_t index : after.local_symbols()) buckets[index] = kNoBucket;
        if (!look_up_sysv_names(image, *after.sysv, buckets).all_found()) return "after -rename, a SysV lookup fails";
    }
    for (const RelocationTable<E>& table : before.relocations) {
        for (std::uint64_t i = 0; i < table.count; ++i) {
            const FileOffset at = table.offset + i * table.entry_size();
            const std::uint32_t old_index = original.image().read<ElfRel<E>>(at)->r_sym;
            const std::uint32_t new_index = image.read<ElfRel<E>>(at)->r_sym;
            if (new_index >= after.count) return "the relocation at " + hex_text(at) + " leaves the symbols";
            const auto to = renamed.find(before.names[old_index]);
            Referent was = referent(original.image(), before, old_index);
            if (to != renamed.end() && old_index != 0) was.name = to->second;
            if (was != referent(image, after, new_index)) {
                return "the relocation at " + hex_text(at) + " names another symbol after -rename";
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> check_gnu_rebuild(const std::uint8_t* data, std::size_t size) {
    const PrivateCopy copy(data, size);
    // The edit commands take files of either class past the driver.
    if (copy.size < kElfHeaderSize) return std::nullopt;
    const auto identity = elf_identity(copy.image());
    if (!identity) return std::nullopt;
    if (identity->byte_order == ByteOrder::big) return std::nullopt;
    auto broken = identity->elf_class == ElfClass::elf64 ? check_gnu_rebuild<ELF64LE>(data, copy)
                                                         : check_gnu_rebuild<ELF32LE>(data, copy);
    if (broken) return broken;
    return identity->elf_class == ElfClass::elf64 ? check_rename<ELF64LE>(data, size)
                                                  : check_rename<ELF32LE>(data, size);
}

// -hash as the tool runs it, applied to the copy in memory: the refusal
// line, or none once the planned stores are made.
std::optional<std::string> rebuild_in_memory(ReportContext& ctx) {
    scan_dynamic_table(ctx);
    const EditOutcome outcome = plan_hash_rebuild(ctx);
    if (const auto* refused = std::get_if<EditRefusal>(&outcome)) return refused->line;
    if (!std::get<PlannedEdit>(outcome).edits.apply_to(ctx.image)) return "a planned store lies outside the file";
    return std::nullopt;
}

}  // namespace

std::optional<std::string> fuzz_report(const std::uint8_t* data, std::size_t size) {
    const PrivateCopy copy(data, size);
    auto ctx = open_like_the_driver(copy);
    if (!ctx) return std::nullopt;
    std::string report_text;
    std::string console_text;
    {
        ReportStream report(&report_text);
        ReportStream console(&console_text);
        ctx->report = &report;
        run_report(*ctx, console);
    }
    if (auto changed = first_difference(copy, data)) return "report mode changed the byte at " + hex_text(*changed);
    return std::nullopt;
}

std::optional<std::string> fuzz_rebuild(const std::uint8_t* data, std::size_t size) {
    if (auto broken = check_gnu_rebuild(data, size)) return broken;
    const PrivateCopy copy(data, size);
    auto ctx = open_like_the_driver(copy);
    if (!ctx) return std::nullopt;

    std::optional<HashTableLayout> layout;
    if (ctx->hash_table) {
        const auto nbucket = ctx->image.word_at(*ctx->hash_table);
        const auto nchain = ctx->image.word_at(*ctx->hash_table + 4);
        if (nbucket && nchain) layout = HashTableLayout{*ctx->hash_table, *nbucket, *nchain};
    }
    const auto refusal = rebuild_in_memory(*ctx);

    const auto changed = first_difference(copy, data);
    if (!changed) return std::nullopt;
    if (refusal) return "the rebuild refused (" + *refusal + ") but changed the file";
    if (!layout) return "the rebuild changed a file without a readable hash section";

    const FileOffset arrays_begin = layout->bucket_word(0);
    const FileOffset arrays_end = layout->base + layout->size_in_bytes();
    const auto* now = reinterpret_cast<const std::uint8_t*>(copy.bytes.get());
    for (std::size_t i = *changed; i < size; ++i) {
        if (now[i] != data[i] && (i < arrays_begin || i >= arrays_end)) {
            return "the rebuild changed the byte at " + hex_text(i) + ", outside the bucket and chain arrays";
        }
    }
    return check_rebuilt_table(copy, *layout);
}

}  // namespace quorvix::fuzz
