/*
 * Writes the report's segment listing. report_segments reads the file header, and for each program
 * header that lies in the file, write_segment writes one numbered block of at most
 * kSegmentBlockMost bytes. segment_type_text and write_segment_flags turn the raw type and flags
 * into text.
 */
#include "report/segment_report.h"

#include "elf/lookup.h"
#include "report/block_writer.h"
#include "report/framing.h"
#include "report/report_stream.h"

namespace quorvix {
namespace {

// Execute, write, read: the order the flag bits have, not the usual "RWE".
template <class Out>
void write_segment_flags(Out& out, std::uint32_t flags) {
    out.write("Flags: ");
    // Each set bit is shown in bit order, so p_flags 5 gives "PF_X PF_R ".
    if (flags & 0x1u) out.write("PF_X ");
    if (flags & 0x2u) out.write("PF_W ");
    if (flags & 0x4u) out.write("PF_R ");
    // PF_MASKPROC is shown only when all four processor bits are set together.
    if ((flags & 0xf0000000u) == 0xf0000000u) out.write("PF_MASKPROC ");
    out.write("\n");
}

// What a segment's block shows: at most this many bytes, the banner included.
constexpr std::size_t kSegmentBlockMost = 384;

// The block of `segment`, behind its numbered banner.
void write_segment(ReportContext& ctx, std::uint32_t banner, const Elf32_Phdr& segment) {
    write_block(*ctx.report, kSegmentBlockMost, [&](auto& out) {
        write_banner(out, banner);
        out.write("Type:\t", segment_type_text(segment.p_type), "\n");
        out.write("Offset in file: 0x", hex(segment.p_offset), " \n");
        out.write("Virtual address: 0x", hex(segment.p_vaddr), " \n");
        out.write("Physical address: 0x", hex(segment.p_paddr), " \n");
        out.write("Size in file: 0x", hex(segment.p_filesz), " \n");
        out.write("Size in memory: 0x", hex(segment.p_memsz), " \n");
        write_segment_flags(out, segment.p_flags);
        out.write("Alignment: 0x", hex(segment.p_align), " \n");
    });
}

}  // namespace

std::string_view segment_type_text(std::uint32_t p_type) {
    // Only the listed values have names, so 0x70000001, which lies between PT_LOPROC and
    // PT_HIPROC, gives "PT_BOGUS".
    switch (p_type) {
        case 0: return "PT_NULL";
        case 1: return "PT_LOAD, loadable segment";
        case 2: return "PT_DYNAMIC";
        case 3: return "PT_INTERP";
        case 4: return "PT_NOTE";
        case 5: return "PT_SHLIB";
        case 6: return "PT_PHDR";
        case 0x70000000u: return "PT_LOPROC/REGINFO";
        case 0x7fffffffu: return "PT_HIPROC";
        default: return "PT_BOGUS";
    }
}

void report_segments(ReportContext& ctx) {
    ReportStream& out = *ctx.report;
    const Elf32_Ehdr header = elf_header(ctx.image);
    // With no program headers only this line is written, with neither the rule line nor the end
    // banner.
    if (header.e_phnum == 0) {
        out.write("No segment! \n");
        return;
    }
    out.write(kRuleLine);
    out.write("\nTotal ", signed_decimal(header.e_phnum), " segments! \n");
    for (std::uint32_t i = 0; i < header.e_phnum; ++i) {
        auto segment = ctx.image.read<Elf32_Phdr>(program_header_table_entry(header, i));
        // A header that runs past the end of the file stops the loop. The blocks already written
        // stay, and the end banner closes the section after the damage marker.
        if (!segment) {
            out.write(kDamagedMarker);
            break;
        }
        write_segment(ctx, i, *segment);
    }
    write_end_banner(out, "segment end");
}

}  // namespace quorvix
