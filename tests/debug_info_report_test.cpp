// The debug-info summary over hand-laid files and over objects compiled at
// test time. The section report records where the section names and
// ".debug_abbrev" lie; here the tests take those places from the section
// headers themselves.
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "dwarf/debug_info_report.h"
#include "elf/lookup.h"
#include "report/framing.h"
#include "support/elf_builder.h"
#include "support/report_harness.h"
#include "support/tool_runner.h"

namespace quorvix {
namespace {
using test::Bytes;
using test::ElfBuilder;
using test::Section;
using Outcome = AbbreviationSearch::Outcome;

const std::string kDamaged(kDamagedMarker);

// What the section report leaves in the context: the section-name table and
// the last section named exactly ".debug_abbrev".
void record_section_places(ReportContext& ctx) {
    // Mirrors what the section report stores: where the section-name table's contents start, found
    // through e_shstrndx, and the offset and size of ".debug_abbrev".
    const Image& image = ctx.image;
    const Elf32_Ehdr header = elf_header(image);
    // With no section headers nothing is recorded and the context keeps whatever it held.
    if (header.e_shnum == 0) return;
    const auto names =
        image.read<Elf32_Shdr>(FileOffset{header.e_shoff} + FileOffset{header.e_shstrndx} * header.e_shentsize);
    if (!names) return;
    ctx.section_names = FileOffset{names->sh_offset};
    // Headers are read in table order, so a later section named exactly .debug_abbrev replaces an
    // earlier one: the last wins.
    for (std::uint32_t index = 0; index < header.e_shnum; ++index) {
        const auto section = image.read<Elf32_Shdr>(section_header_table_entry(header, index));
        // An unreadable header stops the scan, keeping any place found before it.
        if (!section) return;
        // The comparison is exact: a section named .debug_abbrev.other does not count.
        if (string_in_table(image, ctx.section_names, section->sh_name) == ".debug_abbrev") {
            ctx.abbrev_offset = section->sh_offset;
            ctx.abbrev_size = section->sh_size;
        }
    }
}

// The adjust hook runs after the places are recorded, so a test can override them, for example
// with a cut-down abbreviation size, before the summary reads them.
std::string summarise(Bytes bytes, const std::function<void(ReportContext&)>& adjust = nullptr) {
    test::ReportHarness harness(std::move(bytes));
    record_section_places(harness.ctx());
    if (adjust) adjust(harness.ctx());
    report_debug_info(harness.ctx());
    return harness.text();
}

std::string raw(std::initializer_list<int> values) {
    std::string bytes;
    for (int v : values) bytes.push_back(static_cast<char>(v));
    return bytes;
}
// Both helpers write little-endian bytes: le32(0x12345678) is le16(0x5678) then le16(0x1234),
// giving 78 56 34 12.
std::string le16(std::uint16_t v) { return raw({v & 0xff, v >> 8}); }
std::string le32(std::uint32_t v) {
    return le16(static_cast<std::uint16_t>(v)) + le16(static_cast<std::uint16_t>(v >> 16));
}

// A unit header followed by the unit's own entry (its code and values).
std::string unit_with_length(std::uint32_t length, const std::string& entry, std::uint16_t version = 2,
                             std::uint32_t abbrev_offset = 0, std::uint8_t pointer_size = 4) {
    // The 32-bit unit header of DWARF 2 to 4: a 4-byte length, 2-byte version, 4-byte abbreviation
    // offset and 1-byte pointer size, eleven bytes before the entry.
    return le32(length) + le16(version) + le32(abbrev_offset) + raw({pointer_size}) + entry;
}
std::string unit(const std::string& entry, std::uint16_t version = 2, std::uint32_t abbrev_offset = 0) {
    // The length counts everything after the length field itself: 2 + 4 + 1 = 7 header bytes plus
    // the entry, so a one-byte entry gives 8.
    return unit_with_length(static_cast<std::uint32_t>(7 + entry.size()), entry, version, abbrev_offset);
}

// The title is what the summary derives from the section name; plain .debug_info gives an empty
// one.
std::string banner(const std::string& title) { return "\n ----------------" + title + "--------------- \n"; }

std::string header_lines(const std::string& length, const std::string& version, const std::string& offset,
                         const std::string& pointer_size) {
    return "Length of Compilation Unit Info: " + length + " \n" + "DWARF version number: " + version + " \n" +
           "Offset Into Abbrev. Section: " + offset + " \n" + "Pointer Size (in bytes): " + pointer_size + " \n";
}
// Assumes unit()'s defaults, version 2 and pointer size 4.
std::string header_lines_of(const std::string& entry, const std::string& offset = "0") {
    return header_lines(std::to_string(7 + entry.size()), "2", offset, "4");
}

std::uint32_t add_contents(ElfBuilder& elf, const std::string& name, const std::string& contents) {
    const std::uint32_t offset = elf.append(contents);
    // Type 1 is SHT_PROGBITS, with no flags or address; the returned index is what move_to_end
    // takes.
    return elf.add_section(Section{name, 1, 0, 0, offset, static_cast<std::uint32_t>(contents.size())});
}

// Copies a section's contents to the very end of the file and points its
// header there, so that anything read past them leaves the image.
void move_to_end(Bytes& bytes, std::uint32_t index) {
    // e_shoff sits at byte 32 of the ELF header and each section header is 40 bytes, with
    // sh_offset at +16 and sh_size at +20; index 2 starts 80 bytes into the table.
    const std::size_t header = test::get_u32(bytes, 32) + 40 * index;
    const std::uint32_t offset = test::get_u32(bytes, header + 16);
    const std::uint32_t size = test::get_u32(bytes, header + 20);
    // The contents are copied out first because insert may reallocate the vector; the old bytes
    // stay where they were, and the header now points at the old file size.
    const Bytes contents(bytes.begin() + offset, bytes.begin() + offset + size);
    test::put_u32(bytes, header + 16, static_cast<std::uint32_t>(bytes.size()));
    bytes.insert(bytes.end(), contents.begin(), contents.end());
}

Bytes file_with(const std::string& abbrev, const std::string& info_name, const std::string& info) {
    ElfBuilder elf;
    add_contents(elf, ".debug_abbrev", abbrev);
    add_contents(elf, info_name, info);
    return elf.build();
}

// Three entries: a base type (code 1), a compile unit with children (code 2)
// and a subprogram (code 3), then the zero byte that ends a unit's table.
const std::string kAbbreviations =
    raw({1, 0x24, 0, 0x03, 0x08, 0x3e, 0x0b, 0, 0}) +
    raw({2,    0x11, 1,    0x25, 0x08, 0x13, 0x0b, 0x03, 0x08, 0x11, 0x01, 0x12, 0x01, 0x1c,
         0x0a, 0x10, 0x06, 0x2f, 0x0f, 0x22, 0x0d, 0x49, 0x13, 0x3e, 0x05, 0,    0}) +
    raw({3, 0x2e, 0, 0x03, 0x08, 0, 0}) + raw({0});

TEST(DebugInfoSummary, HandLaidCompileUnit) {
    // Code 2's attributes in order: producer and name as inline strings, language as one byte, low
    // and high pc as 4-byte addresses, a block1 of length 2, a data4 stmt_list, LEB128 0x80 0x01
    // (128) as udata, 0x7f (-1) as sdata, a ref4 type and a data2 encoding.
    const std::string entry = raw({2}) + "quorvix test" + raw({0, 0x0c}) + "unit.c" + raw({0}) + le32(0x1000) +
                              le32(0x1040) + raw({2, 0xaa, 0xbb}) + le32(0) + raw({0x80, 0x01}) + raw({0x7f}) +
                              le32(0x2a) + le16(0x1234) +
                              // A child entry, which the summary never shows.
                              raw({3}) + "main" + raw({0, 0});
    // The unit names abbreviation offset 9; the search still starts at the
    // beginning of the section.
    const std::string report = summarise(file_with(kAbbreviations, ".debug_info", unit(entry, 2, 9)));
    EXPECT_EQ(report, banner("") + header_lines_of(entry, "9") +
                          "DW_TAG_compile_unit \n"
                          "Has child! \n"
                          "DW_AT_producer: \tquorvix test \n"
                          "DW_AT_language: \t0xc \n"
                          "DW_AT_name: \tunit.c \n"
                          "DW_AT_low_pc: \t0x1000 \n"
                          "DW_AT_high_pc: \t0x1040 \n"
                          // Forms without text show an empty value, not the one before.
                          "DW_AT_const_value: \t \n"
                          "DW_AT_stmt_list: \t0x0 \n"
                          "DW_AT_upper_bound: \t \n"
                          "DW_AT_lower_bound: \t \n"
                          "DW_AT_type: \t0x2a \n"
                          "DW_AT_encoding: \t0x1234 \n");
}

TEST(DebugInfoSummary, HeaderFieldsAreSignedOrZeroExtended) {
    // Length 0xffffffff prints as -1 and offset 0x80000000 as -2147483648, so those fields print
    // signed while version 0xffff and pointer size 0xff print unsigned; the all-ones length is not
    // taken as a 64-bit DWARF escape, as the rest still reads in the 32-bit layout.
    const std::string report = summarise(
        file_with(kAbbreviations, ".debug_info", unit_with_length(0xffffffff, raw({9}), 0xffff, 0x80000000, 0xff)));
    // Code 9 is in no entry: the header lines alone.
    EXPECT_EQ(report, banner("") + header_lines("-1", "65535", "-2147483648", "255"));
}

// The name must begin with .debug_info exactly, case included; the title then drops the one
// character that follows, whatever it is, and any '$' after that: .debug_info_$$a$b gives a$b,
// .debug_info.$x gives x, .debug_infoX gives an empty title.
TEST(DebugInfoSummary, TitlesAndWhichSectionsAreSummarised) {
    struct TitleCase {
        const char* name;
        const char* title;  // nullptr: not summarised
    };
    const TitleCase cases[] = {
        {".debug_info", ""},        {".debug_infoX", ""},
        {".debug_info$", ""},       {".debug_info$$$text", "text"},
        {".debug_info.dwo", "dwo"}, {".debug_info_$$a$b", "a$b"},
        {".debug_info.$x", "x"},    {".rel.debug_info", nullptr},
        {".debug_inf", nullptr},    {".DEBUG_INFO", nullptr},
        {".debug_abbrev", nullptr},
    };
    const std::string entry = raw({9});
    for (const TitleCase& c : cases) {
        const std::string report = summarise(file_with(kAbbreviations, c.name, unit(entry)));
        // A null title means the section is skipped and the report is empty.
        const std::string expected = c.title == nullptr ? "" : banner(c.title) + header_lines_of(entry);
        EXPECT_EQ(report, expected) << c.name;
    }
}

// Only the listed values are skipped, not the ranges between them: 0xff01 and 0xfff0 lie between
// skipped values yet are summarised, and 0x10000, which is 0 in 16 bits, is summarised too, so the
// whole offset is compared.
TEST(DebugInfoSummary, SpecialSectionNamesAreNeverSummarised) {
    const std::string entry = raw({9});
    // A name table that holds ".debug_info" at the name offset under test.
    auto summary_for_name_offset = [&](std::uint32_t name_offset) {
        // 0x10010 bytes leave room for the 12-byte name even at the highest offset tested, 0xffff.
        std::string names(0x10010, '\0');
        names.replace(name_offset, 12, std::string(".debug_info") + '\0');
        ElfBuilder elf;
        add_contents(elf, ".debug_abbrev", kAbbreviations);
        const std::uint32_t info_offset = elf.append(unit(entry));
        const std::uint32_t names_offset = elf.append(names);
        // Size 12 is exactly unit(raw({9})): 4 length bytes, 7 header bytes and the code byte.
        Section info{"", 1, 0, 0, info_offset, 12};
        // With raw_name the header carries name_offset as given rather than a name the builder
        // writes.
        info.raw_name = true;
        info.name_offset = name_offset;
        elf.add_section(info);
        // The context is pointed at this table instead of the one record_section_places found, so
        // name_offset is looked up here.
        return summarise(elf.build(), [&](ReportContext& ctx) { ctx.section_names = names_offset; });
    };
    for (std::uint32_t special : {0u, 0xff00u, 0xff1fu, 0xff20u, 0xff3fu, 0xfff1u, 0xfff2u, 0xffffu})
        EXPECT_EQ(summary_for_name_offset(special), "") << std::hex << special;
    for (std::uint32_t ordinary : {0x100u, 0xff01u, 0xfff0u, 0x10000u})
        EXPECT_EQ(summary_for_name_offset(ordinary), banner("") + header_lines_of(entry)) << std::hex << ordinary;
}

// Sections are summarised in header order and .rel.debug_info is skipped; every unit looks its
// code up from the start of the one .debug_abbrev whatever offset its header names (20, 9), and
// that section may follow an info section, as its place is recorded before the walk.
TEST(DebugInfoSummary, EverySectionInTableOrderFromTheSameAbbreviations) {
    ElfBuilder elf;
    const std::string first = raw({1}) + "int" + raw({0, 5});
    const std::string second = raw({3}) + "main" + raw({0});
    add_contents(elf, ".debug_info", unit(first, 2, 20));
    add_contents(elf, ".rel.debug_info", unit(first));
    add_contents(elf, ".debug_abbrev", kAbbreviations);
    add_contents(elf, ".debug_info.more", unit(second, 3, 9));
    EXPECT_EQ(summarise(elf.build()), banner("") + header_lines_of(first, "20") +
                                          "DW_TAG_base_type \nNo child! \n"
                                          "DW_AT_name: \tint \n"
                                          "DW_AT_encoding: \t0x5 \n" +
                                          banner("more") +
                                          header_lines(std::to_string(7 + second.size()), "3", "9", "4") +
                                          "DW_TAG_subprogram \nNo child! \n"
                                          "DW_AT_name: \tmain \n");
}

TEST(DebugInfoSummary, NoSectionsOrNoAbbreviations) {
    // No section headers: nothing, whatever the context holds.
    test::ReportHarness harness(file_with(kAbbreviations, ".debug_info", unit(raw({1}) + "x" + raw({0, 1}))));
    record_section_places(harness.ctx());
    // Byte 48 of the ELF header is e_shnum; clearing it after the places are recorded shows the
    // summary checks the header count itself rather than trusting the context.
    test::put_u16(harness.bytes(), 48, 0);
    report_debug_info(harness.ctx());
    EXPECT_EQ(harness.text(), "");

    // No ".debug_abbrev": the header lines alone.
    ElfBuilder elf;
    const std::string entry = raw({1}) + "x" + raw({0, 1});
    add_contents(elf, ".debug_info", unit(entry));
    // Not an exact name match, so no abbreviation place is recorded and code 1 finds no entry.
    add_contents(elf, ".debug_abbrev.other", kAbbreviations);
    EXPECT_EQ(summarise(elf.build()), banner("") + header_lines_of(entry));
}

// A DWARF 5 unit header has the unit type and address size where version 2
// has the abbreviation offset; read in the version 2 layout, the unit asks
// for code 0, the top byte of its real offset 0. Only the zero byte closing
// the section's last table carries that code: no entry, and no damage.
TEST(DebugInfoSummary, DwarfFiveUnitShowsItsHeaderAlone) {
    // Read in the version 2 layout, bytes 01 04 00 00 give offset 0x401, printed as 1025, and the
    // next zero byte gives pointer size 0.
    const std::string header_and_entry = le32(12) + le16(5) + raw({1, 4}) + le32(0) + raw({1}) + "x" + raw({0});
    EXPECT_EQ(summarise(file_with(kAbbreviations, ".debug_info", header_and_entry)),
              banner("") + header_lines("12", "5", "1025", "0"));
}

TEST(DebugInfoSummary, AttributeWalk) {
    struct WalkCase {
        const char* what;
        std::string abbrev;
        std::string entry;
        std::string lines;  // what follows the header lines
    };
    // A pair of attribute 0 with form 0x0b does not end the list, only 0,0 does; form 0 prints an
    // error text and consumes no byte, so "a" still reads as the next name; strp consumes four
    // bytes and indirect one before data1 reads 0x07; an empty string prints (null).
    const WalkCase cases[] = {
        {"entry without attributes", raw({1, 0x34, 0, 0, 0}), raw({1, 0xaa}), "DW_TAG_variable \nNo child! \n"},
        {"attribute byte 0 with a form, form 0 with an attribute",
         raw({1, 0x11, 0, 0x00, 0x0b, 0x03, 0x00, 0x03, 0x08, 0, 0}), raw({1, 0x05}) + "a" + raw({0}),
         "DW_TAG_compile_unit \nNo child! \n"
         "DW_AT_<unknown>: \t0x5 \n"
         "DW_AT_name: \tDwarf Error: Invalid or unhandled FORM value: 0. \n"
         "DW_AT_name: \ta \n"},
        {"strp and indirect end their own lines", raw({1, 0x11, 1, 0x25, 0x0e, 0x03, 0x16, 0x13, 0x0b, 0, 0}),
         raw({1, 0xde, 0xad, 0xbe, 0xef, 0x0b, 0x07}),
         "DW_TAG_compile_unit \nHas child! \n"
         "DW_AT_producer: \tDW_FORM_strp not support \n \n"
         "DW_AT_name: \tDW_FORM_indirect not support \n \n"
         "DW_AT_language: \t0x7 \n"},
        {"unknown tag and attribute", raw({1, 0x36, 2, 0x5a, 0x0b, 0, 0}), raw({1, 0x01}),
         "DW_TAG_<unknown> \nHas child! \nDW_AT_<unknown>: \t0x1 \n"},
        {"tag 0 and a zero child flag pair still has attributes", raw({1, 0, 0, 0x03, 0x08, 0, 0}), raw({1, 'b', 0}),
         "DW_TAG_padding \nNo child! \nDW_AT_name: \tb \n"},
        {"empty inline string", raw({1, 0x11, 0, 0x03, 0x08, 0x13, 0x0b, 0, 0}), raw({1, 0, 0x0c}),
         "DW_TAG_compile_unit \nNo child! \nDW_AT_name: \t(null) \nDW_AT_language: \t0xc \n"},
        {"long inline string is never cut", raw({1, 0x11, 0, 0x03, 0x08, 0, 0}),
         raw({1}) + std::string(400, 'n') + raw({0}),
         "DW_TAG_compile_unit \nNo child! \nDW_AT_name: \t" + std::string(400, 'n') + " \n"},
        {"data8 and ref8", raw({1, 0x11, 0, 0x1c, 0x07, 0x49, 0x14, 0, 0}),
         raw({1}) + le32(0x10) + le32(2) + le32(0) + le32(0),
         "DW_TAG_compile_unit \nNo child! \nDW_AT_const_value: \t0x102 \nDW_AT_type: \t0x00 \n"},
    };
    // Each case brings its own abbreviation table under the default unit header.
    for (const WalkCase& c : cases) {
        EXPECT_EQ(summarise(file_with(c.abbrev, ".debug_info", unit(c.entry))),
                  banner("") + header_lines_of(c.entry) + c.lines)
            << c.what;
    }
}

TEST(FindAbbreviation, SearchFromTheStartOfTheSection) {
    struct SearchCase {
        const char* what;
        std::string image;
        std::uint32_t offset;
        std::uint32_t size;
        std::uint8_t code;
        Outcome outcome;
        FileOffset tag_position = 0;
    };
    const std::string two_entries = raw({1, 0x24, 0, 0x03, 0x08, 0, 0, 2, 0x11, 1, 0, 0});
    // Entries are stepped over as code, tag and child-flag pair, then attribute pairs up to 0,0. A
    // zero code at index 5 is found for code 0 with its tag at 6, but when seeking code 2 that
    // code-0 entry takes bytes 6 and 7 as its tag pair and what follows as attributes, swallowing
    // the entry with code 2. Pairs or sections crossing the section or image end, even by
    // 0xffffffff, count as damaged.
    const SearchCase cases[] = {
        {"first entry", raw({9, 9, 1, 0x11, 1, 0, 0}), 2, 5, 1, Outcome::found, 3},
        {"second entry", two_entries, 0, 12, 2, Outcome::found, 8},
        {"code in no entry", two_entries, 0, 12, 3, Outcome::not_found},
        {"empty section", two_entries, 0, 0, 1, Outcome::not_found},
        {"section ends after the first entry", two_entries, 0, 7, 2, Outcome::not_found},
        {"tag and child flag stepped over as a pair", raw({1, 0, 0, 2, 0x11, 1, 0, 0}), 0, 8, 2, Outcome::found, 4},
        {"a lone zero byte is an entry with code 0", raw({1, 0x24, 0, 0, 0, 0, 2, 0x11, 1, 0, 0, 0}), 0, 12, 0,
         Outcome::found, 6},
        {"the entry after a lone zero byte is stepped over", raw({1, 0x24, 0, 0, 0, 0, 2, 0x11, 1, 0, 0, 0}), 0, 12, 2,
         Outcome::not_found},
        {"code on the section's last byte", raw({1, 0x24, 0, 0, 0, 7, 0x11, 0, 0, 0}), 0, 6, 7, Outcome::found, 6},
        {"code 0 meets the zero byte that ends the section", raw({1, 0x24, 0, 0, 0, 0}), 0, 6, 0, Outcome::not_found},
        {"table-ending zero byte at the section end", raw({1, 0x24, 0, 0, 0, 0}), 0, 6, 9, Outcome::not_found},
        {"zero bytes at the section end", raw({1, 0x24, 0, 0, 0, 0, 0, 0, 0}), 0, 9, 9, Outcome::not_found},
        {"two zero bytes at the section end", raw({1, 0x24, 0, 0, 0, 0, 0}), 0, 7, 9, Outcome::not_found},
        {"entry passed over runs past the section", two_entries, 0, 6, 2, Outcome::damaged},
        {"zero pair straddles the section end", raw({1, 0x24, 0, 0, 0, 2, 0x11, 0, 0}), 0, 4, 2, Outcome::damaged},
        {"entry passed over runs to the image end", raw({1, 0x24, 0, 0x03, 0x08}), 0, 5, 2, Outcome::damaged},
        {"section runs past the image", raw({1, 0x24, 0, 0, 0}), 0, 50, 2, Outcome::damaged},
        {"section outside the image", raw({1, 0x24, 0, 0, 0}), 100, 4, 1, Outcome::damaged},
        {"section far outside the image", raw({1}), 0xffffffff, 0xffffffff, 1, Outcome::damaged},
    };
    for (const SearchCase& c : cases) {
        Bytes bytes(c.image.begin(), c.image.end());
        ReportContext ctx;
        // The image is the bare bytes with no ELF header: the search needs only the image and the
        // two recorded places.
        ctx.image = Image(reinterpret_cast<std::byte*>(bytes.data()), bytes.size());
        ctx.abbrev_offset = c.offset;
        ctx.abbrev_size = c.size;
        const AbbreviationSearch search = find_abbreviation(ctx, c.code);
        EXPECT_EQ(search.outcome, c.outcome) << c.what;
        // tag_position is an offset in the image, not in the section: the first case's section
        // starts at 2 and its tag lies at 3.
        if (c.outcome == Outcome::found) {
            EXPECT_EQ(search.tag_position, c.tag_position) << c.what;
        }
    }
}

// Data that runs out of the file, or an abbreviation entry that runs out of
// ".debug_abbrev": the summary stops there with the marker line, and the
// sanitizer build checks that nothing beyond is read.
TEST(DebugInfoSummary, DamagedUnitsEndWithTheMarker) {
    struct DamageCase {
        const char* what;
        std::string abbrev;
        std::string info;
        bool abbrev_at_end;
        bool info_at_end;
        std::optional<std::uint32_t> abbrev_offset;  // in place of the section's own
        std::optional<std::uint32_t> abbrev_size;
        std::string after_banner;
    };
    // Code 1 is a compile unit with children whose language is data1 and whose name is an inline
    // string.
    const std::string language_and_name = raw({1, 0x11, 1, 0x13, 0x0b, 0x03, 0x08, 0, 0});
    // Entries of four bytes: code, language, a one-character name.
    const std::string one_x = raw({1, 0x0c}) + "x" + raw({0});
    const std::string two_x = raw({2, 0x0c}) + "x" + raw({0});
    const std::string unit_start = header_lines_of(one_x);
    // A block4 whose length field claims 0xffffffff bytes, far beyond the section and the file.
    const std::string huge_block = raw({1}) + le32(0xffffffff) + "x" + raw({0});
    const std::string tag_language = "DW_TAG_compile_unit \nHas child! \nDW_AT_language: \t0xc \n";
    // An empty optional keeps the section's own offset or size.
    const std::optional<std::uint32_t> own;
    // With size 6 the found entry loses its name's form byte, so the language line prints and the
    // name does not; with size 2 only the tag fits, and the missing child flag ends the summary
    // right after the tag line.
    const DamageCase cases[] = {
        {"unit header cut after the version", language_and_name, le32(20) + le16(2), false, true, own, own,
         "Length of Compilation Unit Info: 20 \nDWARF version number: 2 \n" + kDamaged},
        {"no abbreviation code byte", language_and_name, unit_with_length(8, ""), false, true, own, own,
         header_lines("8", "2", "0", "4") + kDamaged},
        {"unterminated string", language_and_name, unit_with_length(11, raw({1, 0x0c}) + "ab"), false, true, own, own,
         header_lines("11", "2", "0", "4") + tag_language + kDamaged},
        {"unterminated LEB128", raw({1, 0x11, 0, 0x2f, 0x0f, 0x03, 0x08, 0, 0}),
         unit_with_length(10, raw({1, 0x80, 0x80})), false, true, own, own,
         header_lines("10", "2", "0", "4") + "DW_TAG_compile_unit \nNo child! \n" + kDamaged},
        {"block1 past the file", raw({1, 0x11, 0, 0x1c, 0x0a, 0, 0}), unit_with_length(10, raw({1, 5, 'a'})), false,
         true, own, own, header_lines("10", "2", "0", "4") + "DW_TAG_compile_unit \nNo child! \n" + kDamaged},
        {"block4 of 4 GiB", raw({1, 0x11, 0, 0x1c, 0x04, 0x03, 0x08, 0, 0}), unit(huge_block), false, false, own, own,
         header_lines_of(huge_block) + "DW_TAG_compile_unit \nNo child! \n" + kDamaged},
        {"found entry runs past the section", language_and_name, unit(one_x), false, false, own, 6,
         unit_start + tag_language + kDamaged},
        {"found entry runs to the file end", raw({1, 0x11, 1, 0x13, 0x0b, 0x03}), unit(one_x), true, false, own, own,
         unit_start + tag_language + kDamaged},
        {"entry passed over runs to the file end", raw({1, 0x24, 0, 0x03, 0x08}), unit(two_x), true, false, own, own,
         unit_start + kDamaged},
        {"code on the section's last byte", raw({1, 0x24, 0, 0, 0, 2, 0x11, 0, 0, 0}), unit(two_x), false, false, own,
         6, unit_start + kDamaged},
        {"child flag beyond the section", raw({2, 0x11, 0, 0, 0}), unit(two_x), false, false, own, 2,
         unit_start + "DW_TAG_compile_unit \n" + kDamaged},
        {"section beyond the file", language_and_name, unit(one_x), false, false, 0xfffffff0, 0x20,
         unit_start + kDamaged},
    };
    for (const DamageCase& c : cases) {
        ElfBuilder elf;
        const std::uint32_t abbrev_index = add_contents(elf, ".debug_abbrev", c.abbrev);
        const std::uint32_t info_index = add_contents(elf, ".debug_info", c.info);
        Bytes bytes = elf.build();
        // At the file end, a read past a section's last byte also leaves the image, which the
        // sanitizer build would catch.
        if (c.abbrev_at_end) move_to_end(bytes, abbrev_index);
        if (c.info_at_end) move_to_end(bytes, info_index);
        // The overrides replace the places just recorded from the section headers.
        const std::string report = summarise(bytes, [&](ReportContext& ctx) {
            if (c.abbrev_offset) ctx.abbrev_offset = *c.abbrev_offset;
            if (c.abbrev_size) ctx.abbrev_size = *c.abbrev_size;
        });
        EXPECT_EQ(report, banner("") + c.after_banner) << c.what;
    }
}

TEST(DebugInfoSummary, ReportGoesOnAfterADamagedUnit) {
    ElfBuilder elf;
    add_contents(elf, ".debug_abbrev", kAbbreviations);
    const std::string whole = raw({1}) + "int" + raw({0, 5});
    // Unit a's entry is code 2 and then a producer string with no zero byte; its length 20 is 7
    // header bytes, the code byte and 12 characters.
    add_contents(elf, ".debug_info.a", unit(raw({2}) + "unterminated"));
    add_contents(elf, ".debug_info.b", unit(whole));
    Bytes bytes = elf.build();
    // The unit at the image end: its producer string never ends.
    move_to_end(bytes, 2);
    EXPECT_EQ(summarise(bytes), banner("a") + header_lines("20", "2", "0", "4") +
                                    "DW_TAG_compile_unit \nHas child! \n" + kDamaged + banner("b") +
                                    header_lines_of(whole) +
                                    "DW_TAG_base_type \nNo child! \nDW_AT_name: \tint \nDW_AT_encoding: \t0x5 \n");
}

TEST(DebugInfoSummary, SectionHeaderOutsideTheImageEndsTheWalk) {
    ElfBuilder elf;
    add_contents(elf, ".debug_abbrev", kAbbreviations);
    const std::string entry = raw({9});
    add_contents(elf, ".debug_info", unit(entry));
    Bytes bytes = elf.build();
    // Claim more headers than the file holds.
    test::put_u16(bytes, 48, 0xffff);
    EXPECT_EQ(summarise(bytes), banner("") + header_lines_of(entry));
}

// An object from a real compiler, checked against readelf.
struct ReadelfUnit {
    // Fields stay 0 or empty when readelf's dump has no matching line.
    std::uint32_t length = 0;
    std::uint32_t version = 0;
    std::uint32_t abbrev_offset = 0;
    std::uint32_t pointer_size = 0;
    std::string tag;
    std::vector<std::pair<std::string, std::string>> attributes;  // name, value text
};

// Base 0 reads both forms readelf prints: 0x2a as hex and 42 as decimal.
std::uint32_t number(const std::string& text) { return static_cast<std::uint32_t>(std::stoul(text, nullptr, 0)); }

ReadelfUnit parse_readelf(const std::string& dump) {
    ReadelfUnit unit;
    std::smatch m;
    // Each search takes the first match in the dump, which belongs to the first unit.
    if (std::regex_search(dump, m, std::regex(R"(Length:\s+(0x[0-9a-f]+|[0-9]+))"))) unit.length = number(m[1]);
    if (std::regex_search(dump, m, std::regex(R"(Version:\s+([0-9]+))"))) unit.version = number(m[1]);
    if (std::regex_search(dump, m, std::regex(R"(Abbrev Offset:\s+(0x[0-9a-f]+|[0-9]+))")))
        unit.abbrev_offset = number(m[1]);
    if (std::regex_search(dump, m, std::regex(R"(Pointer Size:\s+([0-9]+))"))) unit.pointer_size = number(m[1]);
    // The tag is that of the level-0 entry, the unit's own.
    if (std::regex_search(dump, m, std::regex(R"(<0><[0-9a-f]+>: Abbrev Number: [0-9]+ \((DW_TAG_\w+)\))")))
        unit.tag = m[1];
    // The attributes of the first entry, up to the next entry.
    std::istringstream lines(dump.substr(static_cast<std::size_t>(m.position(0) + m.length(0))));
    // Lines after the tag's are read until the next Abbrev Number line, keeping each attribute's
    // name and raw value text.
    const std::regex attribute(R"(^\s+<[0-9a-f]+>\s+(DW_AT_\w+)\s*:\s*(.*)$)");
    for (std::string line; std::getline(lines, line);) {
        if (line.find("Abbrev Number") != std::string::npos) break;
        if (std::regex_match(line, m, attribute)) unit.attributes.emplace_back(m[1], m[2]);
    }
    return unit;
}

TEST(DebugInfoSummary, CompiledObjectsAgreeWithReadelf) {
    const std::vector<std::vector<std::string>> compilers = {
        {"clang", "--target=i386-linux-gnu"},
        {"clang", "--target=armv7a-linux-gnueabi"},
        {"gcc", "-m32"},
    };
    for (const auto& compiler : compilers) {
        test::ScratchDir dir;
        // A static variable and a function give the compile unit children.
        dir.write("unit.c", std::string("static int counter;\nint step(int by) { return counter += by; }\n"));
        std::vector<std::string> command = compiler;
        // -gdwarf-2 keeps the unit header in the version 2 layout the summary reads.
        for (const char* arg : {"-c", "-gdwarf-2", "-O0", "unit.c", "-o", "unit.o"}) command.emplace_back(arg);
        const test::RunResult compiled = test::run_program(dir.path(), command);
        ASSERT_EQ(compiled.status, 0) << compiler[0] << " " << compiler[1] << "\n" << compiled.err;
        const test::RunResult dumped = test::run_program(dir.path(), {"readelf", "--debug-dump=info", "unit.o"});
        ASSERT_EQ(dumped.status, 0) << dumped.err;
        const ReadelfUnit expected = parse_readelf(dumped.out);
        ASSERT_FALSE(expected.tag.empty()) << dumped.out;
        ASSERT_FALSE(expected.attributes.empty()) << dumped.out;

        const std::string report = summarise(dir.read("unit.o"));
        // The compile unit is expected to have children, so the fixed start includes Has child!.
        const std::string start =
            banner("") +
            header_lines(std::to_string(expected.length), std::to_string(expected.version),
                         std::to_string(expected.abbrev_offset), std::to_string(expected.pointer_size)) +
            expected.tag + " \nHas child! \n";
        ASSERT_EQ(report.substr(0, start.size()), start) << compiler[1] << "\n" << report << "\n" << dumped.out;
        EXPECT_EQ(report.find(kDamaged), std::string::npos) << report;

        // The same attributes in the same order, and the same numbers where
        // readelf shows a plain number.
        std::istringstream lines(report.substr(start.size()));
        std::vector<std::pair<std::string, std::string>> ours;
        for (std::string line; std::getline(lines, line);) {
            // Our lines have the form of the attribute name, then ": \t", then the value.
            const auto colon = line.find(": \t");
            if (line.starts_with("DW_AT_") && colon != std::string::npos)
                ours.emplace_back(line.substr(0, colon), line.substr(colon + 3));
        }
        ASSERT_EQ(ours.size(), expected.attributes.size()) << report << "\n" << dumped.out;
        // readelf's value counts as a plain number only when it starts with decimal or 0x hex
        // followed by whitespace or the end.
        const std::regex plain_number(R"(^(0x[0-9a-f]+|[0-9]+)(\s|$))");
        int numbers_compared = 0;
        for (std::size_t i = 0; i < ours.size(); ++i) {
            const auto& [name, value] = ours[i];
            EXPECT_EQ(name, expected.attributes[i].first) << compiler[1];
            std::smatch m;
            // Only our hex values are compared, so string-valued attributes match on name alone.
            if (std::regex_search(expected.attributes[i].second, m, plain_number) && value.starts_with("0x")) {
                // Our value text ends in the blank before the newline.
                EXPECT_EQ(number(value.substr(0, value.size() - 1)), number(m[1])) << name << " " << compiler[1];
                ++numbers_compared;
            }
        }
        // At least three numbers must have been compared, so the test cannot pass by matching
        // names alone.
        EXPECT_GE(numbers_compared, 3) << report;
    }
}

}  // namespace
}  // namespace quorvix
