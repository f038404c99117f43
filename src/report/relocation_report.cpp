#include "report/relocation_report.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "elf/dynamic.h"
#include "elf/records.h"
#include "report/block_writer.h"
#include "report/dynamic_names.h"
#include "report/framing.h"
#include "report/report_context.h"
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

constexpr std::string_view kGlobDatText = "R_ARM_GLOB_DAT";
constexpr std::string_view kAbs32Text = "R_ARM_ABS32";

std::optional<std::string_view> relocation_type_name(std::uint32_t type) {
    if (type == R_ARM_GLOB_DAT) return kGlobDatText;
    if (type == R_ARM_ABS32) return kAbs32Text;
    return std::nullopt;
}

// A line's bytes besides the symbol's name: three numbers (8 bytes each
// counted), the longer type name and the labels and separator.
constexpr std::size_t kLineMost =
    2 + 8 + 6 + 8 + 5 + 8 + 2 + std::max(kGlobDatText.size(), kAbs32Text.size()) + 2 + kSeparator.size();

}  // namespace

void report_dynamic_relocations(ReportContext& ctx) {
    if (!ctx.dyn_rel || ctx.dyn_relent == 0) return;
    ReportStream& out = *ctx.report;
    // DT_RELENT only sets the count; entries always lie 8 bytes apart.
    const std::uint32_t count = ctx.dyn_relsz / ctx.dyn_relent;

    out.write("\n ========================.rel.dyn==================================== \n");
    const DynamicNames& dynamic = dynamic_names(ctx);
    // The entries that lie wholly in the file, checked once; the first one
    // that does not ends the table with the damage marker.
    const RecordSpan<Elf32_Rel> entries = ctx.image.records_at<Elf32_Rel>(*ctx.dyn_rel, count);
    std::array<std::optional<std::uint32_t>, kEntryBatch> name_offsets{};
    std::array<std::optional<Image::Text>, kEntryBatch> names{};
    for (std::size_t batch = 0; batch < entries.size(); batch += kEntryBatch) {
        const std::size_t size = std::min<std::size_t>(kEntryBatch, entries.size() - batch);
        // The next batch's symbols, prefetched a batch ahead.
        const std::size_t ahead_end = std::min<std::size_t>(entries.size(), batch + size + kEntryBatch);
        for (std::size_t i = batch + size; i < ahead_end; ++i) dynamic.prefetch(entries[i].r_sym);
        // Only the named types show a symbol; the others' names are never read.
        for (std::size_t i = 0; i < size; ++i) {
            const Elf32_Rel rel = entries[batch + i];
            const bool named = relocation_type_name(rel.r_type).has_value();
            name_offsets[i] = named ? prefetch_dynamic_name(ctx, dynamic, rel.r_sym) : std::nullopt;
        }
        for (std::size_t i = 0; i < size; ++i) {
            names[i] = name_offsets[i] ? text_in_table(ctx.image, ctx.dyn_strtab, *name_offsets[i]) : std::nullopt;
        }
        for (std::size_t i = 0; i < size; ++i) {
            const Elf32_Rel rel = entries[batch + i];
            const auto type_name = relocation_type_name(rel.r_type);
            const Image::Text name = type_name ? or_null(names[i]) : Image::Text{};
            write_block(out, kLineMost + std::max(name.text.size(), kQuickScan), [&](auto& line) {
                line.write("0x", hex(rel.r_offset), ": \t 0x", hex(rel.r_sym), " \t 0x", hex(rel.r_type), " \t");
                if (type_name) line.write(*type_name, "\t ", name);
                line.write(kSeparator);
            });
        }
    }
    if (entries.size() < count) out.write(kDamagedMarker);
    write_end_banner(out, "rel end");
}

}  // namespace quorvix
