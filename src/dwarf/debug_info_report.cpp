#include "dwarf/debug_info_report.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "dwarf/dwarf_names.h"
#include "dwarf/dwarf_values.h"
#include "elf/lookup.h"
#include "report/framing.h"
#include "report/report_stream.h"

namespace quorvix {
namespace {

constexpr std::string_view kDebugInfoPrefix = ".debug_info";

// The unit header is 11 bytes; the entry's one-byte abbreviation code
// follows it, and the entry's attribute values follow the code.
constexpr FileOffset kAbbreviationCodeInUnit = 11;
constexpr FileOffset kFirstValueInUnit = 12;

// The section's name when it is a debug-info section.
std::optional<std::string_view> debug_info_name(const ReportContext& ctx, const Elf32_Shdr& section) {
    if (is_special_section_name(section.sh_name)) return std::nullopt;
    const auto name = string_in_table(ctx.image, ctx.section_names, section.sh_name);
    if (!name || !name->starts_with(kDebugInfoPrefix)) return std::nullopt;
    return name;
}

// ".debug_info" and the character after it are dropped, then any leading
// dollar signs: ".debug_info$$$text" is titled "text".
std::string_view unit_title(std::string_view name) {
    name.remove_prefix(std::min(name.size(), kDebugInfoPrefix.size() + 1));
    name.remove_prefix(std::min(name.size(), name.find_first_not_of('$')));
    return name;
}

// A byte of ".debug_abbrev"; absent beyond the section or the image.
std::optional<std::uint8_t> abbreviation_byte(const ReportContext& ctx, FileOffset position) {
    const FileOffset section_end = FileOffset{ctx.abbrev_offset} + ctx.abbrev_size;
    if (position >= section_end) return std::nullopt;
    return ctx.image.byte_at(position);
}

// The tag, child flag and attribute lines of the entry whose tag byte is at
// `tag_position`, with the attribute values read from `value`. False where
// the entry leaves ".debug_abbrev" or a value leaves the image.
bool report_unit_entry(ReportContext& ctx, FileOffset tag_position, FileOffset value) {
    ReportStream& out = *ctx.report;
    const auto tag = abbreviation_byte(ctx, tag_position);
    if (!tag) return false;
    out.write(dwarf_tag_name(*tag), " \n");
    const auto child_flag = abbreviation_byte(ctx, tag_position + 1);
    if (!child_flag) return false;
    out.write(*child_flag != 0 ? "Has child! \n" : "No child! \n");

    std::string value_text;
    for (FileOffset pair = tag_position + 2;; pair += 2) {
        const auto attribute = abbreviation_byte(ctx, pair);
        const auto form = abbreviation_byte(ctx, pair + 1);
        if (!attribute || !form) return false;
        if (*attribute == 0 && *form == 0) return true;
        // Forms without a text of their own show an empty value, never the
        // text of an earlier attribute.
        value_text.clear();
        const auto next_value = format_attribute_value(ctx.image, *form, value_text, value);
        if (!next_value) return false;
        out.write(dwarf_attribute_name(*attribute), ": \t", value_text, " \n");
        value = *next_value;
    }
}

// False where the summary had to stop short.
bool report_unit(ReportContext& ctx, FileOffset unit, const AbbreviationIndex& abbreviations) {
    if (!report_unit_header(ctx, unit)) return false;
    const auto code = ctx.image.byte_at(unit + kAbbreviationCodeInUnit);
    if (!code) return false;
    const AbbreviationSearch search = look_up_abbreviation(abbreviations, *code);
    switch (search.outcome) {
        case AbbreviationSearch::Outcome::not_found: return true;
        case AbbreviationSearch::Outcome::damaged: return false;
        case AbbreviationSearch::Outcome::found: break;
    }
    return report_unit_entry(ctx, search.tag_position, unit + kFirstValueInUnit);
}

}  // namespace

void report_debug_info(ReportContext& ctx) {
    ReportStream& out = *ctx.report;
    const Elf32_Ehdr header = elf_header(ctx.image);
    std::optional<AbbreviationIndex> abbreviations;
    for (std::uint32_t index = 0; index < header.e_shnum; ++index) {
        // A header table that leaves the file is marked by the section report.
        const auto section = ctx.image.read<Elf32_Shdr>(section_header_table_entry(header, index));
        if (!section) return;
        const auto name = debug_info_name(ctx, *section);
        if (!name) continue;
        write_end_banner(out, unit_title(*name));
        if (!abbreviations) abbreviations = index_abbreviations(ctx);
        if (!report_unit(ctx, FileOffset{section->sh_offset}, *abbreviations)) out.write(kDamagedMarker);
    }
}

bool report_unit_header(ReportContext& ctx, FileOffset unit) {
    ReportStream& out = *ctx.report;
    const auto length = ctx.image.word_at(unit);
    if (!length) return false;
    out.write("Length of Compilation Unit Info: ", signed_decimal(*length), " \n");
    const auto version = ctx.image.half_at(unit + 4);
    if (!version) return false;
    out.write("DWARF version number: ", decimal(*version), " \n");
    const auto abbreviation_offset = ctx.image.word_at(unit + 6);
    if (!abbreviation_offset) return false;
    out.write("Offset Into Abbrev. Section: ", signed_decimal(*abbreviation_offset), " \n");
    const auto pointer_size = ctx.image.byte_at(unit + 10);
    if (!pointer_size) return false;
    out.write("Pointer Size (in bytes): ", decimal(*pointer_size), " \n");
    return true;
}

AbbreviationSearch find_abbreviation(const ReportContext& ctx, std::uint8_t code) {
    return look_up_abbreviation(index_abbreviations(ctx), code);
}

AbbreviationIndex index_abbreviations(const ReportContext& ctx) {
    using Outcome = AbbreviationSearch::Outcome;
    AbbreviationIndex index;
    if (ctx.abbrev_size == 0) return index;
    const FileOffset section_end = FileOffset{ctx.abbrev_offset} + ctx.abbrev_size;
    FileOffset entry = ctx.abbrev_offset;
    for (;;) {
        const auto entry_code = abbreviation_byte(ctx, entry);
        if (!entry_code) {
            index.end = Outcome::damaged;
            return index;
        }
        // A zero byte on the section's last byte is the one that closes the
        // last unit's table: it begins no entry. A DWARF 5 unit read in the
        // version 2 layout asks for code 0 (the top byte of its abbreviation
        // offset) and meets exactly that byte.
        const bool closes_the_section = *entry_code == 0 && entry + 1 >= section_end;
        auto& first = index.tag_position[*entry_code];
        if (!first && !closes_the_section) first = entry + 1;
        // Step over the tag and child flag as one pair, then over the
        // (attribute, form) pairs, to the zero pair that closes the entry.
        FileOffset pair = entry + 1;
        for (;;) {
            const auto first_byte = abbreviation_byte(ctx, pair);
            const auto second_byte = abbreviation_byte(ctx, pair + 1);
            // Code 0 is not an entry but the zero byte that ends a unit's
            // table; compilers put one at the very end of the section, so
            // running out of the section after it just ends the search.
            if (!first_byte || !second_byte) {
                index.end = *entry_code == 0 ? Outcome::not_found : Outcome::damaged;
                return index;
            }
            if (*first_byte == 0 && *second_byte == 0) break;
            pair += 2;
        }
        entry = pair + 2;
        if (entry >= section_end) return index;
    }
}

AbbreviationSearch look_up_abbreviation(const AbbreviationIndex& index, std::uint8_t code) {
    if (const auto& tag_position = index.tag_position[code]) return {AbbreviationSearch::Outcome::found, *tag_position};
    return {index.end};
}

}  // namespace quorvix
