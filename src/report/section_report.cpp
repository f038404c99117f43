/*
 * Writes the report's section listing. report_sections reads the file header and stores the
 * section-name table's offset in ctx.section_names. It then reads each section header in turn and
 * passes it to write_section, which looks up the name and writes one bounded block. While doing so
 * it stores the ".debug_abbrev" section's offset and size in the context.
 */
#include "report/section_report.h"

#include <array>

#include "elf/lookup.h"
#include "report/block_writer.h"
#include "report/framing.h"
#include "report/report_stream.h"

namespace quorvix {
namespace {

constexpr std::string_view kAbbreviationSectionName = ".debug_abbrev";

// The one place the file's own e_shentsize counts: the name table's header
// is found with it, while the table itself is walked 40 bytes at a time.
std::optional<FileOffset> section_name_table(const Image& image, const Elf32_Ehdr& header) {
    // Both fields are read as 16-bit values and then widened. For example, e_shoff 0x1000,
    // e_shstrndx 20 and e_shentsize 40 put the name table's header at 0x1000 + 800 = 0x1320.
    const auto stride = static_cast<std::uint32_t>(static_cast<std::uint16_t>(header.e_shentsize));
    const auto index = static_cast<std::uint32_t>(static_cast<std::uint16_t>(header.e_shstrndx));
    const FileOffset place = FileOffset{header.e_shoff} + FileOffset{index} * stride;
    auto name_table = image.read<Elf32_Shdr>(place);
    // An unreadable header yields no table, and report_sections stores that empty optional in
    // ctx.section_names.
    if (!name_table) return std::nullopt;
    return FileOffset{name_table->sh_offset};
}

template <class Out>
void write_section_flags(Out& out, std::uint32_t flags) {
    out.write("Flags: ");
    if (flags & 0x1u) out.write("SHF_WRITE ");
    if (flags & 0x2u) out.write("SHF_ALLOC ");
    if (flags & 0x4u) out.write("SHF_EXECINSTR ");
    // SHF_MASKPROC is shown only when all four processor bits are set; any single one of them
    // shows nothing.
    if ((flags & 0xf0000000u) == 0xf0000000u) out.write("SHF_MASKPROC ");
    out.write("\n");
}

// Everything a section's block shows but its name: at most this many bytes,
// the banner included.
constexpr std::size_t kSectionBlockMost = 512;

// The block of `section`, behind its numbered banner.
// Everything is looked up first, then written in one go.
void write_section(ReportContext& ctx, std::uint32_t banner, const Elf32_Shdr& section) {
    // A special name index gets only its banner and the raw index. No name is looked up, so such a
    // section is never recorded as the abbreviation table.
    if (is_special_section_name(section.sh_name)) {
        write_block(*ctx.report, kSectionBlockMost, [&](auto& out) {
            write_banner(out, banner);
            out.write("Special section, index: ", signed_decimal(section.sh_name), " \n");
        });
        return;
    }
    const auto found = string_in_table(ctx.image, ctx.section_names, section.sh_name);
    // If several sections carry this name, the last one read sets the offset and size.
    if (found && *found == kAbbreviationSectionName) {
        ctx.abbrev_offset = section.sh_offset;
        ctx.abbrev_size = section.sh_size;
    }
    const std::string_view name = or_null(found);
    write_block(*ctx.report, kSectionBlockMost + name.size(), [&](auto& out) {
        write_banner(out, banner);
        out.write("Section name: ", name, " \n");
        out.write("Type: ", section_type_text(section.sh_type), " \n");
        write_section_flags(out, section.sh_flags);
        out.write("Virtual addr at execution: 0x", hex(section.sh_addr), " \n");
        out.write("Offset in file: 0x", hex(section.sh_offset), " \n");
        out.write("Size: 0x", hex(section.sh_size), " \n");
        out.write("Section header link: ", signed_decimal(section.sh_link), " \n");
        out.write("Additional information: ", signed_decimal(section.sh_info), " \n");
        out.write("Alignment: ", signed_decimal(section.sh_addralign), " \n");
        out.write("Entry size if section holds table: ", signed_decimal(section.sh_entsize), " \n");
    });
}

}  // namespace

std::string_view section_type_text(std::uint32_t sh_type) {
    static constexpr std::array<std::string_view, 12> kTypes{
        "NULL section!",
        "SHT_PROGBITS",
        "SHT_SYMTAB, this section hold a symbol table",
        "SHT_STRTAB, this section hold a string table",
        "SHT_RELA",
        "SHT_HASH, this section hold a symbol hash table",
        "SHT_DYNAMIC",
        "SHT_NOTE",
        "SHT_NOBITS",
        "SHT_REL",
        "SHT_SHLIB",
        "SHT_DYNSYM",
    };
    // Types 0 to 11 index the table directly, so 9 gives "SHT_REL". Type 12 and every larger type
    // give "system reserved".
    if (sh_type < kTypes.size()) return kTypes[sh_type];
    return "system reserved";
}

void report_sections(ReportContext& ctx) {
    ReportStream& out = *ctx.report;
    const Elf32_Ehdr header = elf_header(ctx.image);
    // With no sections this line stands alone: no end banner is written and ctx.section_names
    // keeps its earlier value.
    if (header.e_shnum == 0) {
        out.write("No sections! \n");
        return;
    }
    // Set before the loop, because write_section looks every name up in it.
    ctx.section_names = section_name_table(ctx.image, header);
    out.write("Total ", signed_decimal(header.e_shnum), " sections! \n");
    for (std::uint32_t i = 0; i < header.e_shnum; ++i) {
        auto section = ctx.image.read<Elf32_Shdr>(section_header_table_entry(header, i));
        // The first header outside the file ends the listing, and the end banner still follows the
        // damage marker.
        if (!section) {
            out.write(kDamagedMarker);
            break;
        }
        write_section(ctx, i, *section);
    }
    write_end_banner(out, "end");
}

}  // namespace quorvix
