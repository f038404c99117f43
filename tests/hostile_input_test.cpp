// Small damaged files built to make the report do far more work than the
// file's size calls for: the report must stay linear in the file's size.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "driver/run.h"
#include "elf/load_map.h"
#include "elf/lookup.h"
#include "report/framing.h"
#include "report/report_stream.h"
#include "support/elf_builder.h"
#include "support/report_harness.h"

namespace quorvix {
namespace {
using test::Bytes;
using test::DynamicEntry;
using test::ElfBuilder;
using test::Section;
using test::Segment;

struct FullReport {
    std::string report;
    std::string console;
};

FullReport report_on(const Bytes& bytes) {
    test::ReportHarness harness(bytes);
    FullReport result;
    {
        ReportStream console(&result.console);
        run_report(harness.ctx(), console);
    }
    result.report = harness.text();
    return result;
}

TEST(ReportLimit, DropsEveryPieceFromTheOneThatWouldPassTheLimit) {
    const struct {
        std::uint64_t limit;
        std::string expected;
    } cases[] = {
        {100, "ab:0x1f;cde"},    {11, "ab:0x1f;cde"},
        {10, "ab:0x1f;cd[cut]"}, {9, "ab:0x1f;[cut]"},  // and "e", which would fit, comes too late
        {6, "ab:0x[cut]"},       {0, "[cut]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        std::string text;
        {
            ReportStream out(&text);
            out.limit_to(c.limit, "[cut]");
            out.write("ab:0x", hex(0x1f), ";");
            out.write("cd");
            out.write("e");
            EXPECT_EQ(out.was_cut(), c.expected.ends_with("[cut]"));
        }
        EXPECT_EQ(text, c.expected);
    }
}

// A dynamic table of DT_NEEDED entries that all name one long string: each
// entry prints the whole string, in the dynamic report and on the console.
Bytes needed_flood(std::size_t entries, std::size_t name_length) {
    ElfBuilder elf;
    std::string names(name_length + 2, 'n');
    names.front() = names.back() = '\0';
    const std::uint32_t strings = elf.append(names);
    std::vector<DynamicEntry> dynamic{{DT_STRTAB, strings}};
    dynamic.insert(dynamic.end(), entries, DynamicEntry{DT_NEEDED, 1});
    dynamic.push_back({DT_NULL, 0});
    const auto size = static_cast<std::uint32_t>(8 * dynamic.size());
    const std::uint32_t table = elf.append(test::dynamic_bytes(dynamic), 4);
    elf.add_section(Section{".dynamic", SHT_DYNAMIC, 3, table, table, size, 0, 0, 4, 8});
    elf.add_segment(Segment{PT_LOAD, 0, 0, 0, table + size, table + size, 6, 4});
    elf.add_segment(Segment{PT_DYNAMIC, table, table, table, size, size, 6, 4});
    return elf.build();
}

TEST(ReportLimit, ManyEntriesNamingOneLongStringAreCutShort) {
    // About 60 KiB of file; printed in full, 240 MB of report and console.
    const Bytes file = needed_flood(4000, 30000);
    const FullReport full = report_on(file);
    const std::uint64_t limit = 64 * file.size() + (1 << 20);
    for (const std::string* text : {&full.report, &full.console}) {
        EXPECT_LE(text->size(), limit + kCutMarker.size());
        EXPECT_TRUE(text->ends_with(kCutMarker));
    }
    EXPECT_NE(full.report.find("DT_NEEDED, needed library: " + std::string(30000, 'n')), std::string::npos);
    EXPECT_TRUE(full.console.starts_with("Dependancies:\n\t" + std::string(30000, 'n') + "\n"));
}

TEST(ReportLimit, OrdinaryReportsAreNotCut) {
    const FullReport full = report_on(needed_flood(30, 20));
    EXPECT_EQ(full.report.find("[cut short"), std::string::npos);
    EXPECT_NE(full.report.find("\n ----------------dynamic end--------------- \n"), std::string::npos);
    EXPECT_EQ(
        full.console, "Dependancies:\n" + [] {
            std::string lines;
            for (int i = 0; i < 30; ++i) lines += "\t" + std::string(20, 'n') + "\n";
            return lines;
        }());
}

// Many ".debug_info" sections whose units name an abbreviation code that
// ".debug_abbrev" (long, full of other codes) does not hold: one search of
// the whole ".debug_abbrev" per section would take time growing with the
// square of the file's size.
// A chain of thousands of one-byte segments, each following the one before
// it in the file and in memory: translating an address whose bytes run past
// the chain's end walks it once, not once per segment and step.
TEST(LoadMapCost, ALongChainOfAdjacentSegmentsStaysFast) {
    constexpr std::uint32_t kSegments = 30000;
    ElfBuilder elf;
    for (std::uint32_t k = 0; k < kSegments; ++k) elf.add_segment(Segment{1, k, 0x10000 + k, 0, 1, 1, 4, 1});
    Bytes file = elf.build();
    file.resize(std::max<std::size_t>(file.size(), 2 * kSegments));
    const Image image(reinterpret_cast<std::byte*>(file.data()), file.size());
    const LoadMap<> loads(image);
    ASSERT_EQ(loads.segments().size(), kSegments);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(loads.file_offset(0x10000, kSegments), FileOffset{0});
    for (std::uint32_t k = 0; k < 100; ++k) EXPECT_FALSE(loads.file_offset(0x10000 + k, kSegments + 1));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(2));
}

TEST(DebugInfoSummaryCost, ManyUnitsOverALongAbbreviationSectionStayLinear) {
    constexpr std::uint32_t kSections = 20000;
    ElfBuilder elf;
    std::string abbreviations;
    for (int i = 0; i < 200000; ++i) abbreviations += std::string("\x01\x11\x01\x00\x00", 5);
    const std::uint32_t abbrev = elf.append(abbreviations);
    // Unit header (length 12, version 2, abbreviation offset 0, pointer
    // size 4), then the unit's entry with code 2.
    const std::uint32_t unit = elf.append(std::string("\x0c\x00\x00\x00\x02\x00\x00\x00\x00\x00\x04\x02", 12));
    elf.add_section(Section{".debug_abbrev", 1, 0, 0, abbrev, static_cast<std::uint32_t>(abbreviations.size())});
    const std::uint32_t first = elf.add_section(Section{".debug_info", 1, 0, 0, unit, 12});
    for (std::uint32_t i = 1; i < kSections; ++i) elf.add_section(Section{"", 1, 0, 0, unit, 12});
    Bytes file = elf.build();
    // All share the first one's name.
    const std::uint32_t headers = test::get_u32(file, 32);
    for (std::uint32_t i = 1; i < kSections; ++i) {
        test::put_u32(file, headers + 40 * (first + i), test::get_u32(file, headers + 40 * first));
    }

    const auto start = std::chrono::steady_clock::now();
    const FullReport full = report_on(file);
    const auto took = std::chrono::steady_clock::now() - start;

    EXPECT_LT(took, std::chrono::seconds(10));
    std::size_t units = 0;
    for (std::size_t at = 0; (at = full.report.find("Pointer Size (in bytes): 4 \n", at)) != std::string::npos; ++at)
        ++units;
    EXPECT_EQ(units, kSections);
    EXPECT_EQ(full.report.find("[cut short"), std::string::npos);
}

}  // namespace
}  // namespace quorvix
