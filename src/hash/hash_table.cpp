#include "hash/hash_table.h"

#include "elf/records.h"

namespace quorvix {

std::optional<std::string_view> dynamic_symbol_name(const ImageContext& ctx, std::uint32_t index) {
    if (!ctx.dyn_symtab) return std::nullopt;
    const auto symbol = ctx.image.read_entry<Elf32_Sym>(*ctx.dyn_symtab, index);
    if (!symbol) return std::nullopt;
    return string_in_table(ctx.image, ctx.dyn_strtab, symbol->st_name);
}

}  // namespace quorvix
