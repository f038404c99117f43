#include "report/relocation_report.h"

#include <optional>
#include <string_view>

#include "elf/records.h"
#include "report/framing.h"
#include "report/report_stream.h"

namespace quorvix {
namespace {

constexpr std::uint32_t R_ARM_ABS32 = 2;
constexpr std::uint32_t R_ARM_GLOB_DAT = 21;

std::optional<std::string_view> relocation_type_name(std::uint32_t type) {
    if (type == R_ARM_GLOB_DAT) return "R_ARM_GLOB_DAT";
    if (type == R_ARM_ABS32) return "R_ARM_ABS32";
    return std::nullopt;
}

std::optional<std::string_view> dynamic_symbol_name(const ImageContext& ctx, std::uint32_t index) {
    if (!ctx.dyn_symtab) return std::nullopt;
    auto symbol = ctx.image.read_entry<Elf32_Sym>(*ctx.dyn_symtab, index);
    if (!symbol) return std::nullopt;
    return string_in_table(ctx.image, ctx.dyn_strtab, symbol->st_name);
}

}  // namespace

void report_dynamic_relocations(ImageContext& ctx) {
    if (!ctx.dyn_rel || ctx.dyn_relent == 0) return;
    ReportStream& out = *ctx.report;
    // DT_RELENT only sets the count; entries always lie 8 bytes apart.
    const std::uint32_t count = ctx.dyn_relsz / ctx.dyn_relent;

    out.write("\n ========================.rel.dyn==================================== \n");
    for (std::uint32_t i = 0; i < count; ++i) {
        auto rel = ctx.image.read_entry<Elf32_Rel>(*ctx.dyn_rel, i);
        if (!rel) {
            out.write(kDamagedMarker);
            break;
        }
        out.write("0x", hex(rel->r_offset), ": \t 0x", hex(rel->symbol_index()), " \t 0x", hex(rel->relocation_type()),
                  " \t");
        if (auto type_name = relocation_type_name(rel->relocation_type())) {
            out.write(*type_name, "\t ", or_null(dynamic_symbol_name(ctx, rel->symbol_index())));
        }
        out.write(kSeparator);
    }
    write_end_banner(out, "rel end");
}

}  // namespace quorvix
