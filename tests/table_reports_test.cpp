// The section, program header and symbol reports of one small library,
// compared with a hand-written expected text, and their places in out.txt.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "elf/lookup.h"
#include "report/section_report.h"
#include "report/segment_report.h"
#include "report/symbol_report.h"
#include "support/elf_builder.h"
#include "support/report_harness.h"
#include "support/report_text.h"
#include "support/tool_runner.h"

namespace quorvix {
namespace {
using test::Bytes;
using test::ElfBuilder;
using test::Section;
using test::Segment;
using test::Symbol;

// Every offset below is fixed by the order of the appends; the expected
// text spells them out.
Bytes small_library() {
    ElfBuilder elf;
    // 0x34 is the first offset past the 52-byte ELF32 header.
    const std::uint32_t text = elf.append(std::string("\x00\x00\xa0\xe3\x1e\xff\x2f\xe1", 8), 4);  // 0x34
    const std::uint32_t data = elf.append(std::string("\x2a\x00\x00\x00", 4), 4);                  // 0x3c
    test::StringTable names;
    const std::uint32_t lib_c = names.add("lib.c");
    const std::uint32_t main_name = names.add("main");
    const std::uint32_t puts_name = names.add("puts");
    const std::uint32_t counter = names.add("counter");
    const std::uint32_t weak_hook = names.add("weak_hook");
    const std::uint32_t limit = names.add("limit");
    // 0x29 is 41 bytes: a leading NUL plus 6, 5, 5, 8, 10 and 6 bytes for the six names with their
    // NULs.
    const std::uint32_t strtab = elf.append(names.bytes());  // 0x40, 0x29 bytes
    // Eight 16-byte symbols make 0x80 bytes. Fields run name, value, size, info, other, index: the
    // null symbol, a file symbol, a section symbol for .text, the local object limit with other 2,
    // global main, undefined puts, common counter and weak undefined weak_hook.
    const std::string symbols = test::symbol_bytes({
        {},
        {lib_c, 0, 0, 0x04, 0, SHN_ABS},
        {0, 0x1f0, 0, 0x03, 0, 1},
        {limit, 0x2000, 4, 0x01, 2, 2},
        {main_name, 0x1f0, 8, 0x12, 0, 1},
        {puts_name, 0, 0, 0x12, 0, SHN_UNDEF},
        {counter, 4, 4, 0x11, 0, SHN_COMMON},
        {weak_hook, 0, 0, 0x20, 0, SHN_UNDEF},
    });
    // The string table ends at 0x69, which alignment 4 rounds up to 0x6c; 0x6c plus 0x80 is 0xec.
    const std::uint32_t symtab = elf.append(symbols, 4);                      // 0x6c, 0x80 bytes
    const std::uint32_t abbrev = elf.append(std::string("\x01\x11\x00", 3));  // 0xec

    // Index 0 is the null section, then .text 1, .data 2 and .strtab 3; add_section's return value
    // confirms it.
    const std::uint32_t strtab_index = 3;
    elf.add_section({.name = ".text", .type = 1, .flags = 6, .addr = 0x1f0, .offset = text, .size = 8, .addralign = 4});
    elf.add_section(
        {.name = ".data", .type = 1, .flags = 3, .addr = 0x2000, .offset = data, .size = 4, .addralign = 4});
    EXPECT_EQ(elf.add_section({.name = ".strtab",
                               .type = SHT_STRTAB,
                               .offset = strtab,
                               .size = static_cast<std::uint32_t>(names.bytes().size()),
                               .addralign = 1}),
              strtab_index);
    // sh_info 4 is the index of main, the first non-local symbol; entries 0 to 3 are all local.
    elf.add_section({.name = ".symtab",
                     .type = SHT_SYMTAB,
                     .offset = symtab,
                     .size = static_cast<std::uint32_t>(symbols.size()),
                     .link = strtab_index,
                     .info = 4,
                     .addralign = 4,
                     .entsize = 16});
    elf.add_section({.name = ".debug_abbrev", .type = 1, .offset = abbrev, .size = 3, .addralign = 1});
    // An empty section at 0xef, right after the three abbreviation bytes.
    elf.add_section({.name = ".ARM.attributes", .type = 0x70000003, .offset = abbrev + 3, .addralign = 1});
    // A type 8 section with no file bytes, placed after .data at 0x2004, whose sh_name 0xff00 lies
    // far beyond the section name table.
    elf.add_section(
        {.name = "", .type = 8, .flags = 3, .addr = 0x2004, .size = 4, .raw_name = true, .name_offset = 0xff00});

    // The first segment covers the file from offset 0 to 0x3c: the header and .text.
    elf.add_segment({.type = 1, .filesz = 0x3c, .memsz = 0x3c, .flags = 5, .align = 0x1000});
    // memsz 8 against filesz 4 covers .data and the 4 file-less bytes at 0x2004.
    elf.add_segment({.type = 1,
                     .offset = data,
                     .vaddr = 0x2000,
                     .paddr = 0x2000,
                     .filesz = 4,
                     .memsz = 8,
                     .flags = 6,
                     .align = 0x1000});
    elf.add_segment({.type = 0x70000000,
                     .offset = text,
                     .vaddr = 0x1f0,
                     .paddr = 0x1f0,
                     .filesz = 8,
                     .memsz = 8,
                     .flags = 4,
                     .align = 4});
    // A header with type and flags only: offset, addresses and sizes all 0.
    elf.add_segment({.type = 0x6474e551, .flags = 6});
    return elf.build();
}

std::string expected_tables() {
    const auto path = std::filesystem::path(__FILE__).parent_path() / "golden" / "small_library_tables.txt";
    // The expected text is found next to this source file. Reading in binary keeps CR LF as
    // written; the CRs are stripped afterwards, so the golden file may use either line end.
    std::ifstream file(path, std::ios::binary);
    EXPECT_TRUE(file.good()) << "missing " << path;
    return test::without_carriage_returns(
        std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()));
}

std::string tables_in_process(Bytes bytes) {
    test::ReportHarness harness(std::move(bytes));
    report_sections(harness.ctx());
    report_segments(harness.ctx());
    auto symbol_table = find_section_by_type(harness.ctx().image, SHT_SYMTAB);
    EXPECT_TRUE(symbol_table.has_value());
    if (symbol_table) report_symbols(harness.ctx(), *symbol_table);
    return harness.text();
}

TEST(TableReports, SmallLibraryMatchesTheExpectedText) {
    const Bytes library = small_library();
    // 0x31c is 796 bytes; a change in the builder's layout fails here instead of as a confusing
    // text diff.
    ASSERT_EQ(library.size(), 0x31cu) << "the layout the expected text was written for";
    EXPECT_EQ(tables_in_process(library), expected_tables());
}

TEST(TableReports, SectionReportRecordsNamesAndAbbreviations) {
    test::ReportHarness harness(small_library());
    report_sections(harness.ctx());
    // 0xef is where the section name table begins; 0xec and 3 are .debug_abbrev's offset and size.
    EXPECT_EQ(harness.ctx().section_names, std::optional<FileOffset>(0xef));
    EXPECT_EQ(harness.ctx().abbrev_offset, 0xecu);
    EXPECT_EQ(harness.ctx().abbrev_size, 3u);
}

// The driver writes the three reports in their places: sections right after
// the header lines, segments later, and the symbols last of all.
TEST(TableReports, DriverPlacesTheReports) {
    test::ScratchDir dir;
    dir.write("lib.so", small_library());
    const test::RunResult r = test::run_tool(dir, {"lib.so"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string report = test::without_carriage_returns(dir.read_text("out.txt"));
    const std::string expected = expected_tables();
    // The banner lines that start the segment and symbol reports split the expected text into the
    // three reports.
    const std::size_t segments_start = expected.find("\n ====");
    const std::size_t symbols_start = expected.find("\n ====", segments_start + 1);
    ASSERT_NE(symbols_start, std::string::npos);
    const std::string sections = expected.substr(0, segments_start);
    const std::string segments = expected.substr(segments_start, symbols_start - segments_start);
    const std::string symbols = expected.substr(symbols_start);

    // "ABI Version:\t0\n" is 15 characters, so the section report must begin exactly 15 characters
    // later.
    const std::size_t header_end = report.find("ABI Version:\t0\n");
    ASSERT_NE(header_end, std::string::npos);
    EXPECT_EQ(report.compare(header_end + 15, sections.size(), sections), 0) << report;
    const std::size_t segments_at = report.find(segments);
    ASSERT_NE(segments_at, std::string::npos) << report;
    EXPECT_GE(segments_at, header_end + 15 + sections.size());
    ASSERT_GE(report.size(), symbols.size());
    // The symbol report must be the last thing in out.txt.
    EXPECT_EQ(report.substr(report.size() - symbols.size()), symbols);
}

TEST(TableReports, DriverWritesNoSymbolReportWithoutSymbolTable) {
    test::ScratchDir dir;
    ElfBuilder elf;
    // Type 11 is not SHT_SYMTAB, so no symbol report is written; with the null section and the
    // section name table there are three sections.
    elf.add_section({.name = ".dynsym", .type = 11, .offset = 0x34});
    elf.add_segment({.type = 1, .flags = 5});
    dir.write("lib.so", elf.build());
    const test::RunResult r = test::run_tool(dir, {"lib.so"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string report = dir.read_text("out.txt");
    EXPECT_NE(report.find("Total 3 sections! \n"), std::string::npos) << report;
    EXPECT_NE(report.find("\nTotal 1 segments! \n"), std::string::npos) << report;
    EXPECT_EQ(report.find("symbols!"), std::string::npos) << report;
    EXPECT_EQ(report.find("symbol end"), std::string::npos) << report;
}

TEST(TableReports, DriverReportsOnlyTheFirstSymbolTable) {
    test::ScratchDir dir;
    ElfBuilder elf;
    // Three null symbols take 48 bytes; both tables share them, the first claiming one symbol and
    // the second three, so "Total 1 symbols!" shows the first one was used.
    const std::uint32_t symbols = elf.append(test::symbol_bytes({{}, {}, {}}), 4);
    elf.add_section({.name = ".symtab", .type = SHT_SYMTAB, .offset = symbols, .size = 16});
    elf.add_section({.name = ".symtab.more", .type = SHT_SYMTAB, .offset = symbols, .size = 48});
    dir.write("lib.so", elf.build());
    const test::RunResult r = test::run_tool(dir, {"lib.so"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string report = dir.read_text("out.txt");
    EXPECT_EQ(test::count_of(report, "symbols! \n"), 1u) << report;
    EXPECT_NE(report.find("\nTotal 1 symbols! \n"), std::string::npos) << report;
}

TEST(TableReports, BareHeaderGivesTheAbsentTableNotices) {
    test::ScratchDir dir;
    // Without a null section or section names there are no section headers at all.
    dir.write("lib.so", ElfBuilder().without_null_section().without_section_names().build());
    const test::RunResult r = test::run_tool(dir, {"lib.so"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string report = dir.read_text("out.txt");
    const std::size_t header_end = report.find("ABI Version:\t0\n");
    ASSERT_NE(header_end, std::string::npos);
    // "No sections! \n" is 14 characters and must follow the header lines at once.
    EXPECT_EQ(report.compare(header_end + 15, 14, "No sections! \n"), 0) << report;
    EXPECT_NE(report.find("No segment! \n"), std::string::npos) << report;
    EXPECT_EQ(report.find("segments!"), std::string::npos) << report;
    EXPECT_EQ(report.find("symbol"), std::string::npos) << report;
}

}  // namespace
}  // namespace quorvix
