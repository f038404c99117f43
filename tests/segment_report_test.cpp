/*
 * Checks the program-header report against ELF images built in memory. Each test assembles
 * segments with ElfBuilder, optionally overwrites header fields or truncates the bytes, and runs
 * report_segments through the harness. The test then compares the whole text, or the block after
 * banner "0". The cases fix the exact layout: a rule line, a total, one banner and block per
 * segment, and an end banner. The damaged-marker cases show how a table that runs past the file is
 * cut short.
 */
#include <gtest/gtest.h>

#include <cstddef>

#include "report/framing.h"
#include "report/segment_report.h"
#include "support/elf_builder.h"
#include "support/report_harness.h"
#include "support/report_text.h"

namespace quorvix {
namespace {
using test::Bytes;
using test::ElfBuilder;
using test::Segment;

std::string run_segments(Bytes bytes) {
    test::ReportHarness harness(std::move(bytes));
    report_segments(harness.ctx());
    return harness.text();
}

Bytes with_segments(std::initializer_list<Segment> segments) {
    ElfBuilder elf;
    for (const Segment& segment : segments) elf.add_segment(segment);
    return elf.build();
}

TEST(SegmentReport, WholeReport) {
    EXPECT_EQ(run_segments(with_segments({{.type = 3,
                                           .offset = 0x114,
                                           .vaddr = 0x114,
                                           .paddr = 0x114,
                                           .filesz = 0x13,
                                           .memsz = 0x13,
                                           .flags = 4,
                                           .align = 1},
                                          {.type = 2,
                                           .offset = 0x2f00,
                                           .vaddr = 0x3f00,
                                           .paddr = 0x3f00,
                                           .filesz = 0x100,
                                           .memsz = 0x100,
                                           .flags = 6,
                                           .align = 4}})),
              "\n ======================================================================== \n"
              "\nTotal 2 segments! \n"
              "\n ----------------0--------------- \n"
              "Type:\tPT_INTERP\n"
              "Offset in file: 0x114 \n"
              "Virtual address: 0x114 \n"
              "Physical address: 0x114 \n"
              "Size in file: 0x13 \n"
              "Size in memory: 0x13 \n"
              "Flags: PF_R \n"
              "Alignment: 0x1 \n"
              "\n ----------------1--------------- \n"
              "Type:\tPT_DYNAMIC\n"
              "Offset in file: 0x2f00 \n"
              "Virtual address: 0x3f00 \n"
              "Physical address: 0x3f00 \n"
              "Size in file: 0x100 \n"
              "Size in memory: 0x100 \n"
              "Flags: PF_W PF_R \n"
              "Alignment: 0x4 \n"
              "\n ----------------segment end--------------- \n");
}

// With no segments, the report is exactly this line: no rule line, no total and no end banner.
TEST(SegmentReport, NoSegmentIsOneLine) { EXPECT_EQ(run_segments(ElfBuilder().build()), "No segment! \n"); }

struct LineCase {
    const char* what;
    Segment segment;
    std::string line;
};

// PT_LOPROC/REGINFO and PT_HIPROC match only their exact values, and every other unlisted type
// prints PT_BOGUS. Flags print in X, W, R order from bits 1, 2 and 4. PF_MASKPROC needs all of
// 0xf0000000, so 0xfffffff8 prints only PF_MASKPROC.
TEST(SegmentReport, ValueLines) {
    const LineCase cases[] = {
        {"type 0", {.type = 0}, "Type:\tPT_NULL\n"},
        {"type 1", {.type = 1}, "Type:\tPT_LOAD, loadable segment\n"},
        {"type 4", {.type = 4}, "Type:\tPT_NOTE\n"},
        {"type 5", {.type = 5}, "Type:\tPT_SHLIB\n"},
        {"type 6", {.type = 6}, "Type:\tPT_PHDR\n"},
        {"type 7", {.type = 7}, "Type:\tPT_BOGUS\n"},
        {"type 0x6fffffff", {.type = 0x6fffffff}, "Type:\tPT_BOGUS\n"},
        {"type 0x70000000", {.type = 0x70000000}, "Type:\tPT_LOPROC/REGINFO\n"},
        {"type 0x70000001", {.type = 0x70000001}, "Type:\tPT_BOGUS\n"},
        {"type 0x7fffffff", {.type = 0x7fffffff}, "Type:\tPT_HIPROC\n"},
        {"type 0x80000000", {.type = 0x80000000}, "Type:\tPT_BOGUS\n"},
        {"type 0xffffffff", {.type = 0xffffffff}, "Type:\tPT_BOGUS\n"},
        {"flags 0", {.flags = 0}, "Flags: \n"},
        {"flags 5", {.flags = 5}, "Flags: PF_X PF_R \n"},
        {"flags 6", {.flags = 6}, "Flags: PF_W PF_R \n"},
        {"flags 7", {.flags = 7}, "Flags: PF_X PF_W PF_R \n"},
        {"flags 0x70000007", {.flags = 0x70000007}, "Flags: PF_X PF_W PF_R \n"},
        {"flags 0x80000000", {.flags = 0x80000000}, "Flags: \n"},
        {"flags 0xf0000000", {.flags = 0xf0000000}, "Flags: PF_MASKPROC \n"},
        {"flags 0xfffffff8", {.flags = 0xfffffff8}, "Flags: PF_MASKPROC \n"},
        {"align 0x1000", {.align = 0x1000}, "Alignment: 0x1000 \n"},
        {"align 0xffffffff", {.align = 0xffffffff}, "Alignment: 0xffffffff \n"},
        {"offset", {.offset = 0xABCDEF}, "Offset in file: 0xabcdef \n"},
        {"paddr", {.paddr = 0x80000000}, "Physical address: 0x80000000 \n"},
        {"memsz", {.memsz = 0}, "Size in memory: 0x0 \n"},
    };
    for (const LineCase& c : cases) {
        // Each case builds a file with the one segment and keeps the lines after banner "0".
        const std::string block = test::block_after(run_segments(with_segments({c.segment})), "0");
        EXPECT_NE(("\n" + block).find("\n" + c.line), std::string::npos) << c.what << "\n" << block;
    }
}

TEST(SegmentReport, WalkIgnoresTheFilesEntrySize) {
    const Bytes normal = with_segments({{.type = 1, .vaddr = 0x10}, {.type = 2, .vaddr = 0x20}});
    const std::string expected = run_segments(normal);
    for (std::uint16_t entry_size : std::initializer_list<std::uint16_t>{0, 16, 64}) {
        Bytes bytes = normal;
        // The output must match the unmodified file for each entry size. The walk uses the fixed
        // 32-byte Elf32_Phdr stride, not e_phentsize.
        test::put_u16(bytes, offsetof(Elf32_Ehdr, e_phentsize), entry_size);
        EXPECT_EQ(run_segments(bytes), expected) << entry_size;
    }
}

// Malformed tables: the sanitizer build proves nothing outside the file is read.
TEST(SegmentReport, TableRunningPastTheFile) {
    Bytes bytes = with_segments({{.type = 1}, {.type = 2}});  // the program header table ends the file
    // The total reports 65535, but only the two headers that are present in the file get blocks.
    test::put_u16(bytes, offsetof(Elf32_Ehdr, e_phnum), 0xffff);
    const std::string tail = std::string(kDamagedMarker) + test::banner_text("segment end");
    std::string text = run_segments(bytes);
    EXPECT_EQ(test::count_of(text, "Type:\t"), 2u) << text;
    EXPECT_NE(text.find("\nTotal 65535 segments! \n"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;

    // With the last byte cut off, the second header is incomplete and is not printed at all.
    bytes.resize(bytes.size() - 1);
    text = run_segments(bytes);
    EXPECT_EQ(test::count_of(text, "Type:\t"), 1u) << text;
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;

    // 0xffffffe0 is 2^32 - 32, so one 32-byte header would end exactly at 2^32. The expected text
    // has only the rule line, the total and the tail.
    test::put_u32(bytes, offsetof(Elf32_Ehdr, e_phoff), 0xffffffe0);
    EXPECT_EQ(run_segments(bytes), std::string(kRuleLine) + "\nTotal 65535 segments! \n" + tail);
}

}  // namespace
}  // namespace quorvix
