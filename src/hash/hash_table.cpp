/*
 * Reads a dynamic symbol's name: its record's name offset, then that string in the dynamic string
 * table.
 */
#include "hash/hash_table.h"

#include "elf/dynamic.h"

namespace quorvix {

std::optional<std::string_view> dynamic_symbol_name(const ImageContext& ctx, std::uint32_t index) {
    const auto name = dynamic_symbol_name_offset(ctx, index);
    if (!name) return std::nullopt;
    return string_in_table(ctx.image, ctx.dyn_strtab, *name);
}

}  // namespace quorvix
