// The section, program header and symbol reports of files that a real
// compiler and linker made, checked against readelf's view of them.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>

#include "elf/lookup.h"
#include "report/section_report.h"
#include "support/report_harness.h"
#include "support/report_text.h"
#include "support/tool_runner.h"

namespace quorvix {
namespace {
using test::RunResult;
using test::ScratchDir;

// The source compiled for each target. It yields a weak undefined reference (hook), a common
// symbol under -fcommon (counter), a static variable and function, an initialized pointer and a
// global function that calls printf, so the symbol tables mix local, weak, global, undefined and
// common entries.
constexpr const char* kSource = R"(extern int printf(const char *, ...);
extern void hook(void) __attribute__((weak));
int counter;
static int calls;
const char *greeting = "hello";
static int bump(void) { return ++calls; }
int hello_world(void) { if (hook) hook(); bump(); return printf("%s %d\n", greeting, counter); }
)";

// Base 0 lets std::stoul take either decimal or 0x-prefixed hex, e.g. "0x10" gives 16 and "16"
// gives 16. Base 16 reads readelf's bare hex columns, e.g. "1000" gives 4096. Non-numeric text
// throws, which fails the test.
std::uint32_t number(const std::string& text, int base) { return static_cast<std::uint32_t>(std::stoul(text, nullptr, base)); }

// Splits on runs of any whitespace, so readelf's padded columns give one word each and no empty
// words.
std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string word; in >> word;) out.push_back(word);
    return out;
}

// The text between `from` and `to` (both included), or empty.
std::string between(const std::string& text, const std::string& from, const std::string& to) {
    const std::size_t start = text.find(from);
    if (start == std::string::npos) return {};
    // The search for `to` begins at `from`, so an earlier occurrence of `to` is ignored; with
    // either marker absent the result is empty.
    const std::size_t end = text.find(to, start);
    return end == std::string::npos ? std::string() : text.substr(start, end + to.size() - start);
}

// The text after "<label>" up to the end of its line, without the line's
// trailing blank.
std::string field(const std::string& block, const std::string& label) {
    // Prefixing "\n" lets a label on the block's first line match, and the match index in the
    // longer string equals the label's index in `block`. Example: block "Size: 0x4 \n" with label
    // "Size: " gives at 0 and from 6, and the value "0x4 " loses its blank.
    const std::size_t at = ("\n" + block).find("\n" + label);
    // A missing label yields a value no expectation can equal, so the failure message names the
    // label.
    if (at == std::string::npos) return "<missing " + label + ">";
    const std::size_t from = at + label.size();
    std::string value = block.substr(from, block.find('\n', from) - from);
    if (!value.empty() && value.back() == ' ') value.pop_back();
    return value;
}

// Lowercase hex without padding, always prefixed, so zero prints as "0x0".
std::string hex_text(std::uint32_t value) {
    std::ostringstream out;
    out << "0x" << std::hex << value;
    return out.str();
}

struct Built {
    std::string file;
    // Carriage returns already removed, so line-based matching works on it.
    std::string report;  // out.txt
    // Standard output of readelf -S -s -l -W for the same file.
    std::string readelf;
};

// Failures here are non-fatal, so the checks still run on whatever text was produced and report
// their own mismatches.
Built build_and_report(const ScratchDir& dir, const std::string& file, const std::vector<std::string>& compile) {
    const RunResult compiled = test::run_program(dir.path(), compile);
    EXPECT_EQ(compiled.status, 0) << compiled.err;
    // -W keeps each section row on one line, which the row regexes below rely on.
    const RunResult listed = test::run_program(dir.path(), {"readelf", "-S", "-s", "-l", "-W", file});
    EXPECT_EQ(listed.status, 0) << listed.err;
    const RunResult reported = test::run_tool(dir, {file});
    EXPECT_EQ(reported.status, 0) << reported.err;
    return {file, test::without_carriage_returns(dir.read_text("out.txt")), listed.out};
}

std::string section_type_for(const std::string& readelf_type) {
    static const std::map<std::string, std::uint32_t> kTypes{
        {"NULL", 0}, {"PROGBITS", 1}, {"SYMTAB", 2}, {"STRTAB", 3}, {"RELA", 4},   {"HASH", 5},
        {"DYNAMIC", 6}, {"NOTE", 7}, {"NOBITS", 8}, {"REL", 9},    {"SHLIB", 10}, {"DYNSYM", 11},
    };
    const auto known = kTypes.find(readelf_type);
    // A readelf type missing from the table, such as a GNU or processor-specific one, is expected
    // to read as whatever section_type_text gives for a fixed value outside the table.
    return std::string(section_type_text(known == kTypes.end() ? 0x70000000 : known->second));
}

void check_sections(const Built& built) {
    std::smatch count;
    ASSERT_TRUE(std::regex_search(built.readelf, count, std::regex("There are (\\d+) section headers")));
    // The count in the report's "Total N sections!" line must equal readelf's count, or the slice
    // is empty and the assertion below stops the check.
    const std::string sections = between(built.report, "Total " + count.str(1) + " sections! \n", test::banner_text("end"));
    ASSERT_FALSE(sections.empty()) << built.report;
    EXPECT_EQ(test::block_after(sections, "0"), "Special section, index: 0 \n");

    const std::regex row(R"(^\s*\[\s*(\d+)\] (.*)$)");
    int compared = 0;
    std::istringstream lines(built.readelf);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        // Row 0 is skipped here because the block check above covers it.
        if (!std::regex_match(line, m, row) || m.str(1) == "0") continue;
        const std::vector<std::string> w = words(m.str(2));  // name type addr off size es [flg] lk inf al
        // readelf leaves the Flg column blank for a section without flags, giving 9 words instead
        // of 10; link, info and alignment are therefore taken from the end.
        ASSERT_TRUE(w.size() == 9 || w.size() == 10) << line;
        const std::string flags = w.size() == 10 ? w[6] : "";
        const std::string block = test::block_after(sections, m.str(1));
        const std::string where = built.file + " section " + m.str(1) + "\n" + block;
        EXPECT_EQ(field(block, "Section name: "), w[0]) << where;
        EXPECT_EQ(field(block, "Type: "), section_type_for(w[1])) << where;
        std::string expected_flags;
        // Only W, A and X are expected in the report, in that order; any other readelf flag letter
        // contributes nothing.
        if (flags.find('W') != std::string::npos) expected_flags += " SHF_WRITE";
        if (flags.find('A') != std::string::npos) expected_flags += " SHF_ALLOC";
        if (flags.find('X') != std::string::npos) expected_flags += " SHF_EXECINSTR";
        EXPECT_EQ(field(block, "Flags:"), expected_flags) << where;
        EXPECT_EQ(field(block, "Virtual addr at execution: "), hex_text(number(w[2], 16))) << where;
        EXPECT_EQ(field(block, "Offset in file: "), hex_text(number(w[3], 16))) << where;
        EXPECT_EQ(field(block, "Size: "), hex_text(number(w[4], 16))) << where;
        // Entry size is the one field the report prints in decimal.
        EXPECT_EQ(field(block, "Entry size if section holds table: "), std::to_string(number(w[5], 16))) << where;
        EXPECT_EQ(field(block, "Section header link: "), w[w.size() - 3]) << where;
        EXPECT_EQ(field(block, "Additional information: "), w[w.size() - 2]) << where;
        EXPECT_EQ(field(block, "Alignment: "), w[w.size() - 1]) << where;
        ++compared;
    }
    // One added for the skipped row 0, so every readelf row must have been compared.
    EXPECT_EQ(compared + 1, std::stoi(count.str(1))) << built.file;
}

void check_segments(const Built& built) {
    // A file without program headers, such as the relocatable object, must say so and print no
    // segment count.
    if (built.readelf.find("There are no program headers in this file.") != std::string::npos) {
        EXPECT_NE(built.report.find("No segment! \n"), std::string::npos) << built.report;
        EXPECT_EQ(built.report.find("segments!"), std::string::npos) << built.report;
        return;
    }
    std::smatch count;
    ASSERT_TRUE(std::regex_search(built.readelf, count, std::regex("There are (\\d+) program headers")));
    const std::string segments = between(built.report, "\nTotal " + count.str(1) + " segments! \n", test::banner_text("segment end"));
    ASSERT_FALSE(segments.empty()) << built.report;

    // Any other readelf segment type, for example GNU_STACK, is expected as "PT_BOGUS".
    static const std::map<std::string, std::string> kTypes{
        {"NULL", "PT_NULL"}, {"LOAD", "PT_LOAD, loadable segment"}, {"DYNAMIC", "PT_DYNAMIC"}, {"INTERP", "PT_INTERP"},
        {"NOTE", "PT_NOTE"}, {"SHLIB", "PT_SHLIB"},                 {"PHDR", "PT_PHDR"},
    };
    // Matches program header rows only: type, offset, virtual and physical address, file and
    // memory size, the three flag characters and an alignment that readelf may print as plain 0.
    const std::regex row(R"(^  (\S+)\s+(0x[0-9a-f]+) (0x[0-9a-f]+) (0x[0-9a-f]+) (0x[0-9a-f]+) (0x[0-9a-f]+) (.{3}) (0x[0-9a-f]+|0)$)");
    int index = 0;
    std::istringstream lines(built.readelf);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (!std::regex_match(line, m, row)) continue;
        // Segments are counted in readelf's row order, which must be the report's numbering.
        const std::string block = test::block_after(segments, std::to_string(index));
        const std::string where = built.file + " segment " + std::to_string(index) + "\n" + block;
        const auto type = kTypes.find(m.str(1));
        EXPECT_EQ(field(block, "Type:\t"), type == kTypes.end() ? "PT_BOGUS" : type->second) << where;
        EXPECT_EQ(field(block, "Offset in file: "), hex_text(number(m.str(2), 16))) << where;
        EXPECT_EQ(field(block, "Virtual address: "), hex_text(number(m.str(3), 16))) << where;
        EXPECT_EQ(field(block, "Physical address: "), hex_text(number(m.str(4), 16))) << where;
        EXPECT_EQ(field(block, "Size in file: "), hex_text(number(m.str(5), 16))) << where;
        EXPECT_EQ(field(block, "Size in memory: "), hex_text(number(m.str(6), 16))) << where;
        const std::string flags = m.str(7);
        std::string expected_flags;
        // The flag column reads R, W, E in positions 0 to 2, while the report lists execute first:
        // "R E" becomes " PF_X PF_R".
        if (flags[2] == 'E') expected_flags += " PF_X";
        if (flags[1] == 'W') expected_flags += " PF_W";
        if (flags[0] == 'R') expected_flags += " PF_R";
        EXPECT_EQ(field(block, "Flags:"), expected_flags) << where;
        EXPECT_EQ(field(block, "Alignment: "), hex_text(number(m.str(8), 0))) << where;
        ++index;
    }
    EXPECT_EQ(index, std::stoi(count.str(1))) << built.file;
}

void check_symbols(const Built& built) {
    std::smatch count;
    ASSERT_TRUE(std::regex_search(built.readelf, count, std::regex("Symbol table '\\.symtab' contains (\\d+) entries")));
    const std::string symbols = between(built.report, "\nTotal " + count.str(1) + " symbols! \n", test::banner_text("symbol end"));
    ASSERT_FALSE(symbols.empty()) << built.report;
    // The symbol section must end the report: its start plus its length reaches the report's end.
    ASSERT_EQ(symbols.size() + built.report.find(symbols), built.report.size()) << "the symbol report comes last";

    // readelf lists .dynsym before .symtab; starting at the .symtab heading keeps dynamic symbol
    // rows out of the comparison.
    const std::string symtab = built.readelf.substr(built.readelf.find("Symbol table '.symtab'"));
    const std::regex row(R"(^\s*(\d+): ([0-9a-f]+)\s+(\S+) (\S+)\s+(\S+)\s+(\S+)\s+(\S+) ?(.*)$)");
    static const std::map<std::string, std::string> kTypes{
        {"NOTYPE", "(null)"}, {"OBJECT", "STT_OBJECT"}, {"FUNC", "STT_FUNC"}, {"SECTION", "STT_SECTION"}, {"FILE", "STT_FILE"},
    };
    int compared = 0;
    std::istringstream lines(symtab);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (!std::regex_match(line, m, row)) continue;
        const std::string block = test::block_after(symbols, m.str(1));
        const std::string where = built.file + " symbol " + m.str(1) + "\n" + block;
        const std::string ndx = m.str(7);
        // readelf names a section symbol after its section; the symbol's own name is empty.
        if (m.str(4) != "SECTION") {
            EXPECT_EQ(field(block, "Name:\t"), m.str(8)) << where;
        }
        EXPECT_EQ(field(block, "Value:\t"), hex_text(number(m.str(2), 16))) << where;
        // readelf may print a large size in hex with 0x, hence base 0.
        EXPECT_EQ(field(block, "Size:\t"), hex_text(number(m.str(3), 0))) << where;
        std::string bind = m.str(5) == "LOCAL" ? "STB_LOCAL" : m.str(5) == "WEAK" ? "STB_WEAK" : "STB_GLOBAL";
        // A global symbol that is undefined or common is expected with bind "(null)"; counter in
        // the object is such a case.
        if (m.str(5) == "GLOBAL" && (ndx == "UND" || ndx == "COM")) bind = "(null)";
        EXPECT_EQ(field(block, "Bind:\t"), bind) << where;
        // A type outside the map makes at() throw, which gtest reports as a failure of the test.
        EXPECT_EQ(field(block, "Type:\t"), kTypes.at(m.str(4))) << where;
        // A numbered section index is decimal in readelf and hex in the report, e.g. "12" becomes
        // "0xc".
        const std::string index = ndx == "UND" ? "SHN_UNDEF" : ndx == "ABS" ? "SHN_ABS" : ndx == "COM" ? "SHN_COMMON" : hex_text(number(ndx, 10));
        EXPECT_EQ(field(block, "Section index:\t"), index) << where;
        ++compared;
    }
    // Entry 0 matches the regex too, so every entry readelf counts must be compared.
    EXPECT_EQ(compared, std::stoi(count.str(1))) << built.file;
}

// The offset and size of ".debug_abbrev" as readelf lists them.
std::pair<std::uint32_t, std::uint32_t> abbreviation_table(const std::string& readelf) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(readelf, m, std::regex(R"(\] \.debug_abbrev +PROGBITS +[0-9a-f]+ ([0-9a-f]+) ([0-9a-f]+) )")));
    // With no .debug_abbrev row the pair is zero, which only matches a context that found none
    // either.
    return m.empty() ? std::pair<std::uint32_t, std::uint32_t>{} : std::pair{number(m.str(1), 16), number(m.str(2), 16)};
}

class RealObjects : public ::testing::TestWithParam<const char*> {};

TEST_P(RealObjects, ReportsAgreeWithReadelf) {
    ScratchDir dir;
    dir.write("greeting.c", std::string(kSource));
    // Each parameter is a clang target triple.
    const std::string target = std::string("--target=") + GetParam();
    const std::vector<Built> files = {
        build_and_report(dir, "greeting.o", {"clang", target, "-fcommon", "-g", "-c", "-o", "greeting.o", "greeting.c"}),
        build_and_report(dir, "libgreeting.so",
                         {"clang", target, "-fPIC", "-fcommon", "-g", "-nostdlib", "-shared", "-fuse-ld=lld",
                          "-Wl,--hash-style=sysv", "-o", "libgreeting.so", "greeting.c"}),
    };
    for (const Built& built : files) {
        SCOPED_TRACE(built.file);
        check_sections(built);
        check_segments(built);
        check_symbols(built);

        // report_sections fills the context's abbreviation fields, so it has to run before they
        // are read.
        const test::Bytes bytes = dir.read(built.file);
        test::ReportHarness harness(bytes);
        report_sections(harness.ctx());
        EXPECT_EQ(std::pair(harness.ctx().abbrev_offset, harness.ctx().abbrev_size), abbreviation_table(built.readelf));
    }
    // The object has a common symbol, the library allocates it.
    EXPECT_NE(files[0].report.find("Name:\tcounter\nValue:\t0x4\nSize:\t0x4\nBind:\t(null)\nType:\tSTT_OBJECT\nOther:\t0x0\nSection index:\tSHN_COMMON\n"),
              std::string::npos);
    // In the linked library counter has a real section, so no SHN_COMMON appears anywhere in its
    // report.
    EXPECT_NE(files[1].report.find("Name:\tcounter\n"), std::string::npos);
    EXPECT_EQ(files[1].report.find("SHN_COMMON"), std::string::npos);
}

// Test names use only the triple's first four characters, "armv" and "i386", since gtest rejects
// the hyphens a full triple holds.
INSTANTIATE_TEST_SUITE_P(Targets, RealObjects, ::testing::Values("armv7a-linux-gnueabi", "i386-linux-gnu"),
                         [](const auto& param_info) { return std::string(param_info.param).substr(0, 4); });

}  // namespace
}  // namespace quorvix
