#include "report/relocation_report.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "elf/context.h"
#include "elf/dynamic.h"
#include "elf/dynamic_names.h"
#include "elf/records.h"
#include "report/framing.h"
#include "report/report_stream.h"

namespace quorvix {
namespace {

constexpr std::uint32_t R_ARM_ABS32 = 2;
constexpr std::uint32_t R_ARM_GLOB_DAT = 21;

// The entries are taken a batch at a time, and the symbol names of the
// batch are looked up before any entry is written: the relocations name
// symbols in no useful order, and lookups made one after another overlap
// their cache misses instead of waiting for each in turn.
constexpr std::uint32_t kEntryBatch = 64;

std::optional<std::string_view> relocation_type_name(std::uint32_t type) {
    if (type == R_ARM_GLOB_DAT) return "R_ARM_GLOB_DAT";
    if (type == R_ARM_ABS32) return "R_ARM_ABS32";
    return std::nullopt;
}

}  // namespace

void report_dynamic_relocations(ImageContext& ctx) {
    if (!ctx.dyn_rel || ctx.dyn_relent == 0) return;
    ReportStream& out = *ctx.report;
    // DT_RELENT only sets the count; entries always lie 8 bytes apart.
    const std::uint32_t count = ctx.dyn_relsz / ctx.dyn_relent;

    out.write("\n ========================.rel.dyn==================================== \n");
    const DynamicNames& dynamic = dynamic_names(ctx);
    std::array<Elf32_Rel, kEntryBatch> entries{};
    std::array<std::optional<std::uint32_t>, kEntryBatch> name_offsets{};
    std::array<std::optional<std::string_view>, kEntryBatch> names{};
    for (std::uint32_t batch = 0; batch < count; batch += kEntryBatch) {
        const std::uint32_t size = std::min(kEntryBatch, count - batch);
        // The entries from `in_file` on lie outside the file.
        std::uint32_t in_file = 0;
        for (; in_file < size; ++in_file) {
            const auto rel = ctx.image.read_entry<Elf32_Rel>(*ctx.dyn_rel, batch + in_file);
            if (!rel) break;
            entries[in_file] = *rel;
        }
        // The next batch's symbols, sent for a batch ahead.
        for (std::uint32_t i = 0; i < kEntryBatch; ++i) {
            if (const auto rel = ctx.image.read_entry<Elf32_Rel>(*ctx.dyn_rel, std::uint64_t{batch} + size + i)) {
                dynamic.prefetch(rel->symbol_index());
            }
        }
        // Only the named types show a symbol; the others' names are never read.
        for (std::uint32_t i = 0; i < in_file; ++i) {
            const bool named = relocation_type_name(entries[i].relocation_type()).has_value();
            name_offsets[i] = named ? send_for_dynamic_name(ctx, dynamic, entries[i].symbol_index()) : std::nullopt;
        }
        for (std::uint32_t i = 0; i < in_file; ++i) {
            names[i] = name_offsets[i] ? string_in_table(ctx.image, ctx.dyn_strtab, *name_offsets[i]) : std::nullopt;
        }
        for (std::uint32_t i = 0; i < in_file; ++i) {
            const Elf32_Rel& rel = entries[i];
            out.write("0x", hex(rel.r_offset), ": \t 0x", hex(rel.symbol_index()), " \t 0x", hex(rel.relocation_type()),
                      " \t");
            if (auto type_name = relocation_type_name(rel.relocation_type())) {
                out.write(*type_name, "\t ", or_null(names[i]));
            }
            out.write(kSeparator);
        }
        if (in_file < size) {
            out.write(kDamagedMarker);
            break;
        }
    }
    write_end_banner(out, "rel end");
}

}  // namespace quorvix
