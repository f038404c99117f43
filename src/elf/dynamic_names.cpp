#include "elf/dynamic_names.h"

#include <algorithm>
#include <cstring>

#include "elf/context.h"
#include "elf/dynamic.h"
#include "elf/elf_hash.h"
#include "elf/lookup.h"
#include "elf/records.h"

namespace quorvix {
namespace {

// 24 MiB of entries at most, whatever the headers claim; symbols past them
// are looked up directly.
constexpr std::uint64_t kMostEntries = std::uint64_t{1} << 21;

// How many symbols the pass is worth making for: the SysV table's nchain
// and the SHT_DYNSYM section's size are both only claims, so the larger is
// taken, and the records must lie in the file.
std::uint64_t symbols_wanted(const ImageContext& ctx) {
    const Image& image = ctx.image;
    std::uint64_t wanted = 0;
    if (ctx.hash_table) wanted = image.word_at(*ctx.hash_table + 4).value_or(0);
    if (const auto dynsym = find_section_by_type(image, SHT_DYNSYM)) {
        wanted = std::max<std::uint64_t>(wanted, dynsym->sh_size / sizeof(Elf32_Sym));
    }
    const FileOffset start = *ctx.dyn_symtab;
    const std::uint64_t in_file = start < image.size() ? (image.size() - start) / sizeof(Elf32_Sym) : 0;
    return std::min({wanted, in_file, kMostEntries});
}

}  // namespace

DynamicNames DynamicNames::read(const ImageContext& ctx, bool with_hashes) {
    DynamicNames names;
    names.with_hashes_ = with_hashes;
    if (!ctx.dyn_symtab || !ctx.dyn_strtab) return names;
    const Image& image = ctx.image;
    const std::uint64_t wanted = symbols_wanted(ctx);
    const auto records = image.bytes_at(*ctx.dyn_symtab, wanted * sizeof(Elf32_Sym));
    if (wanted == 0 || !records) return names;
    if (*ctx.dyn_strtab < image.size()) {
        names.names_ = image.bytes_at(*ctx.dyn_strtab, image.size() - *ctx.dyn_strtab).value_or(std::string_view());
    }

    // Names of a damaged table may all run on into the same long unterminated
    // stretch; scanned one after another they could cost the square of the
    // file's size. Past this many bytes the pass ends, and the rest of the
    // symbols are looked up directly as they come.
    std::uint64_t budget = 2 * image.size() + (std::uint64_t{1} << 20);
    names.entries_.reserve(static_cast<std::size_t>(wanted));
    for (std::uint64_t i = 0; i < wanted; ++i) {
        Elf32_Sym symbol;
        std::memcpy(&symbol, records->data() + i * sizeof symbol, sizeof symbol);
        Entry entry;
        entry.offset = symbol.st_name;
        if (entry.offset < names.names_.size()) {
            const char* const start = names.names_.data() + entry.offset;
            const std::uint64_t rest = names.names_.size() - entry.offset;
            const auto scanned = static_cast<std::size_t>(std::min(rest, budget));
            const auto* const nul = static_cast<const char*>(std::memchr(start, 0, scanned));
            if (nul != nullptr && with_hashes) entry.hash = elf_hash(std::string_view(start, static_cast<std::size_t>(nul - start)));
            if (nul == nullptr && scanned < rest) break;  // out of budget: the rest is looked up directly
            budget -= nul ? static_cast<std::uint64_t>(nul - start) + 1 : scanned;
            if (nul != nullptr) {
                const auto length = static_cast<std::uint64_t>(nul - start);
                if (length >= kAbsent) break;
                entry.length = static_cast<std::uint32_t>(length);
            }
        }
        names.entries_.push_back(entry);
    }
    return names;
}

std::optional<std::string_view> dynamic_symbol_name(const ImageContext& ctx, const DynamicNames& names,
                                                    std::uint32_t index) {
    if (index < names.size()) return names.name(index);
    const auto offset = dynamic_symbol_name_offset(ctx, index);
    return offset ? string_in_table(ctx.image, ctx.dyn_strtab, *offset) : std::nullopt;
}

const DynamicNames& dynamic_names(ImageContext& ctx) {
    if (!ctx.dynamic_names) ctx.dynamic_names = DynamicNames::read(ctx, ctx.hash_table.has_value());
    return *ctx.dynamic_names;
}

}  // namespace quorvix
