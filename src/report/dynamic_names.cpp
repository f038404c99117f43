#include "report/dynamic_names.h"

#include <algorithm>

#include "elf/dynamic.h"
#include "elf/lookup.h"
#include "elf/records.h"
#include "report/report_context.h"

namespace quorvix {
namespace {

// Whatever the headers claim, at most this many symbols are taken; symbols
// past them are looked up directly.
constexpr std::uint64_t kMostSymbols = std::uint64_t{1} << 21;

// Of the string table, at most this much is fetched ahead.
constexpr std::uint64_t kMostNameBytesAhead = std::uint64_t{8} << 20;
constexpr std::uint64_t kCacheLine = 64;

// How many symbols the pass is worth making for: the SysV table's nchain
// and the SHT_DYNSYM section's size are both only claims, so the larger is
// taken.
std::uint64_t symbols_claimed(const ImageContext& ctx) {
    std::uint64_t claimed = 0;
    if (ctx.hash_table) claimed = ctx.image.word_at(*ctx.hash_table + 4).value_or(0);
    if (const auto dynsym = find_section_by_type(ctx.image, SHT_DYNSYM)) {
        claimed = std::max<std::uint64_t>(claimed, dynsym->sh_size / sizeof(Elf32_Sym));
    }
    return std::min(claimed, kMostSymbols);
}

}  // namespace

DynamicNames DynamicNames::read(const ImageContext& ctx) {
    DynamicNames names;
    if (!ctx.dyn_symtab) return names;
    const auto symbols = ctx.image.records_at<Elf32_Sym>(*ctx.dyn_symtab, symbols_claimed(ctx));
    names.symbols_ = symbols;
    // One pass front to back over the records first: the reports then find
    // them already mapped, and it finds how much of the string table the
    // names span.
    std::uint32_t last_name = 0;
    for (std::size_t i = 0; i < symbols.size(); ++i) last_name = std::max<std::uint32_t>(last_name, symbols[i].st_name);
    // The names are read later in report order, anywhere in the string
    // table; read front to back now, as the hardware prefetches best, most
    // of them are in the cache by then.
    if (ctx.dyn_strtab && symbols.size() != 0) {
        const std::uint64_t bytes = std::min<std::uint64_t>(std::uint64_t{last_name} + 1, kMostNameBytesAhead);
        for (std::uint64_t at = 0; at < bytes; at += kCacheLine) ctx.image.prefetch(*ctx.dyn_strtab + at);
    }
    return names;
}

std::optional<std::uint32_t> prefetch_dynamic_name(const ImageContext& ctx, const DynamicNames& names,
                                                   std::uint32_t index) {
    if (index >= names.size()) return dynamic_symbol_name_offset(ctx, index);
    const std::uint32_t st_name = names.st_name(index);
    if (ctx.dyn_strtab) ctx.image.prefetch(*ctx.dyn_strtab + st_name);
    return st_name;
}

const DynamicNames& dynamic_names(ReportContext& ctx) {
    if (!ctx.dynamic_names) ctx.dynamic_names = DynamicNames::read(ctx);
    return *ctx.dynamic_names;
}

}  // namespace quorvix
