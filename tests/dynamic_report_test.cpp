// The dynamic section of the report, and (in the golden) the relocation
// section after it, as a user gets them.
#include <gtest/gtest.h>

#include <climits>
#include <sstream>

#include "elf/dynamic.h"
#include "report/dynamic_report.h"
#include "report/framing.h"
#include "report/relocation_report.h"
#include "support/dynamic_image.h"
#include "support/golden.h"
#include "support/report_harness.h"
#include "support/tool_runner.h"

namespace quorvix {
namespace {
using test::Bytes;
using test::DynamicEntry;
using test::DynamicImage;
using test::ReportHarness;

// Every report with a PT_DYNAMIC segment opens with kRule and closes with kEnd, and each entry
// read before DT_NULL is followed by one kSep, even a tag that prints nothing else.
const std::string kRule = "\n ======================================================================== \n";
const std::string kSep = "\n --------------------------------- \n";
// kEnd is printed in every case: alone when there is no PT_DYNAMIC segment, and after the damage
// marker when the table runs out of the file.
const std::string kEnd = "\n ----------------dynamic end--------------- \n";
const std::string kDamaged(kDamagedMarker);

// A library with one entry of every listed tag, some silent ones, and a
// relocation of each kind the report names.
DynamicImage demo_library() {
    DynamicImage d;
    // "libc.so" 0x1, "libm.so" 0x9, "libdemo.so" 0x11, "puts" 0x1c, "greeting" 0x21
    d.strings = std::string("\0libc.so\0libm.so\0libdemo.so\0puts\0greeting\0", 42);
    // Symbol 0 stays empty, and the other two point at "puts" (0x1c) and "greeting" (0x21) in the
    // string table above.
    d.symbols = {{}, {0x1c, 0, 0, 0x12, 0, 0}, {0x21, 0x300, 4, 0x11, 0, 7}};
    d.relocations = {{0x1f0, 0x115}, {0x1f4, 0x202}, {0x1f8, 0x17}, {0x1fc, 0x102}, {0x200, 0x15}};
    // After DT_NULL (tag 0) the table repeats {1, 0x9}, and neither the golden nor the console
    // list of libraries shows that copy. Tags 30, 0x70000001 and -1 are among those the Entries
    // cases show print only a separator.
    d.dynamic = {
        {1, 0x1},        {1, 0x9},        {14, 0x11},  {4, 0x1a4},          {5, 0x100},
        {6, 0x140},      {10, 0x2a},      {11, 0x10},  {17, 0x1c0},         {18, 0x28},
        {19, 0x8},       {2, 0x10},       {3, 0x2f0},  {7, 0x2c0},          {8, 0x18},
        {9, 0xc},        {12, 0x400},     {13, 0x420}, {15, 0x9},           {16, 0},
        {20, 17},        {21, 0},         {22, 0},     {23, 0x1d0},         {24, 0},
        {0x70000000, 1}, {0x7fffffff, 2}, {30, 8},     {0x6ffffef5, 0x1a4}, {0x70000001, 0},
        {-1, 0},         {0, 0},          {1, 0x9},
    };
    d.interpreter = "/lib/ld-linux.so.3";
    return d;
}

TEST(DynamicReport, LibraryMatchesTheGolden) {
    const std::string golden = test::read_golden("dynamic_and_relocation_report.txt");
    const Bytes library = demo_library().build();

    ReportHarness harness(library);
    // The scan runs first so the context holds the table's fields before either report is made.
    scan_dynamic_table(harness.ctx());
    report_dynamic(harness.ctx());
    report_dynamic_relocations(harness.ctx());
    EXPECT_EQ(harness.text(), golden);

    // The same through the tool: the sections that follow in out.txt print
    // nothing for a file without SHT_HASH and SHT_SYMTAB sections.
    test::ScratchDir dir;
    dir.write("libdemo.so", library);
    // The whole tool runs on the same bytes, writing its report to out.txt in the scratch
    // directory and its console lines to r.out.
    const test::RunResult r = test::run_tool(dir, {"libdemo.so"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::string report = test::without_carriage_returns(dir.read_text("out.txt"));
    // out.txt holds other sections before these, so only its tail is compared, and the ASSERT
    // keeps the size subtraction below from going negative.
    ASSERT_GE(report.size(), golden.size());
    EXPECT_EQ(report.substr(report.size() - golden.size()), golden);
    // The console lists the DT_NEEDED names in table order, libc.so then libm.so, without the copy
    // after DT_NULL.
    EXPECT_EQ(r.out, "Interpreter:\t/lib/ld-linux.so.3\nDependancies:\n\tlibc.so\n\tlibm.so\n");
}

std::string dynamic_report(const Bytes& bytes) {
    ReportHarness harness(bytes);
    scan_dynamic_table(harness.ctx());
    report_dynamic(harness.ctx());
    return harness.text();
}

TEST(DynamicReport, Entries) {
    struct Case {
        const char* what;
        std::vector<DynamicEntry> dynamic;
        std::string between;  // what stands between the rule line and the end banner
    } cases[] = {
        {"DT_NEEDED in front of DT_STRTAB still finds its name",
         {{DT_NEEDED, test::kLibcName}, {DT_STRTAB, 0x100}, {DT_NULL, 0}},
         "DT_NEEDED, needed library: libc.so" + kSep + "DT_STRTAB, String table section offset: 0x100 \n" + kSep},
        {"silent tags leave only their separator",
         {{30, 1}, {0x70000001, 2}, {-1, 3}, {INT32_MIN, 4}, {25, 5}, {0x6fffffff, 6}, {0x7ffffffe, 7}, {DT_NULL, 0}},
         kSep + kSep + kSep + kSep + kSep + kSep + kSep},
        {"the tags at the edges of the table",
         {{24, 0}, {0x70000000, 0}, {0x7fffffff, 0}, {DT_NULL, 0}},
         "DT_BIND_NOW, unused \n" + kSep + "DT_LOPROC, unused \n" + kSep + "DT_HIPROC, unused \n" + kSep},
        {"entries after DT_NULL are not printed",
         {{21, 0}, {DT_NULL, 0}, {DT_NEEDED, test::kLibcName}},
         "DT_DEBUG, unused \n" + kSep},
        {"first entry DT_NULL", {{DT_NULL, 0}, {DT_NEEDED, 1}}, ""},
        {"values are printed as stored",
         {{DT_STRTAB, 0x1a4}, {10, 0xffffffff}, {DT_NULL, 0}},
         "DT_STRTAB, String table section offset: 0x1a4 \n" + kSep +
             "DT_STRSZ, String table section size: 0xffffffff \n" + kSep},
        {"names without a DT_STRTAB",
         {{DT_NEEDED, 1}, {DT_SONAME, 9}, {DT_NULL, 0}},
         "DT_NEEDED, needed library: (null)" + kSep + "DT_SONAME, shared object name: (null) \n" + kSep},
        {"names outside the file",
         {{DT_STRTAB, 0x100}, {DT_NEEDED, 0x7fffffff}, {DT_SONAME, 0xffffffff}, {DT_NULL, 0}},
         "DT_STRTAB, String table section offset: 0x100 \n" + kSep + "DT_NEEDED, needed library: (null)" + kSep +
             "DT_SONAME, shared object name: (null) \n" + kSep},
    };
    // Only the dynamic table is set, so the rest of the image is the DynamicImage default. A
    // DT_NEEDED line ends at the name without the " \n" the other lines end with, so kSep follows
    // it directly.
    for (const Case& c : cases) {
        DynamicImage d;
        d.dynamic = c.dynamic;
        EXPECT_EQ(dynamic_report(d.build()), kRule + c.between + kEnd) << c.what;
    }
}

TEST(DynamicReport, WithoutADynamicSegmentOnlyTheEndBanner) {
    DynamicImage d;
    d.dynamic = {{DT_NEEDED, 1}, {DT_STRTAB, 0x100}, {DT_NULL, 0}};
    // The table bytes are still written, but with no PT_DYNAMIC segment nothing is read: no rule
    // and no entries, only kEnd.
    d.dynamic_segment = false;
    EXPECT_EQ(dynamic_report(d.build()), kEnd);
}

TEST(DynamicReport, OnlyTheFirstDynamicSegment) {
    DynamicImage d;
    d.dynamic = {{21, 0}, {DT_NULL, 0}};
    test::ElfBuilder elf = d.builder();
    // A second table holding DT_TEXTREL is appended at a 4-byte boundary and given its own 16-byte
    // PT_DYNAMIC segment, room for two 8-byte entries, yet only the first segment's DT_DEBUG is
    // printed.
    const std::uint32_t second = elf.append(test::dynamic_bytes({{22, 0}, {DT_NULL, 0}}), 4);
    elf.add_segment({PT_DYNAMIC, second, second, second, 16, 16, 6, 4});
    EXPECT_EQ(dynamic_report(elf.build()), kRule + "DT_DEBUG, unused \n" + kSep + kEnd);
}

TEST(DynamicReport, EntriesPastFileSizeAreStillPrinted) {
    DynamicImage d;
    d.dynamic = {{21, 0}, {22, 0}, {DT_NULL, 0}};
    Bytes bytes = d.build();
    // The second entry, DT_TEXTREL, still prints although p_filesz covers only one entry, because
    // the walk ends at DT_NULL rather than at the segment's file size.
    test::put_u32(bytes, test::program_header_field(bytes, 1, 16), 8);  // p_filesz: one entry
    EXPECT_EQ(dynamic_report(bytes), kRule + "DT_DEBUG, unused \n" + kSep + "DT_TEXTREL, unused \n" + kSep + kEnd);
}

// A table that runs out of the file: the entries inside, the marker, the
// end banner.
TEST(DynamicReport, TablesThatLeaveTheFile) {
    const std::string unterminated = test::dynamic_bytes({{DT_STRTAB, 0x100}, {DT_NEEDED, test::kLibmName}, {22, 0}});
    // The 6 extra bytes of the second case make less than one 8-byte entry and print nothing, so
    // both of the first two cases end with the same three entries, the marker and kEnd.
    struct Case {
        const char* what;
        std::string tail;
        bool point_at_tail;
        std::uint32_t table_offset;  // when not pointing at the tail
        std::string expected;
    } cases[] = {
        {"no DT_NULL before the end of the file", unterminated, true, 0,
         kRule + "DT_STRTAB, String table section offset: 0x100 \n" + kSep + "DT_NEEDED, needed library: libm.so" +
             kSep + "DT_TEXTREL, unused \n" + kSep + kDamaged + kEnd},
        {"the last entry cut short", unterminated + std::string("\x15\0\0\0\0\0", 6), true, 0,
         kRule + "DT_STRTAB, String table section offset: 0x100 \n" + kSep + "DT_NEEDED, needed library: libm.so" +
             kSep + "DT_TEXTREL, unused \n" + kSep + kDamaged + kEnd},
        {"a table offset outside the file", "", false, 0xfffffff8, kRule + kDamaged + kEnd},
    };
    for (const Case& c : cases) {
        DynamicImage d;
        d.dynamic = {{DT_NULL, 0}};
        Bytes bytes = d.build();
        const std::uint32_t tail = test::append_to_file(bytes, c.tail);
        // The built table is a lone DT_NULL, and the segment's offset is then moved to the tail
        // appended at the end of the file or to table_offset.
        test::put_u32(bytes, test::program_header_field(bytes, 1, 4), c.point_at_tail ? tail : c.table_offset);
        EXPECT_EQ(dynamic_report(bytes), c.expected) << c.what;
    }
}

TEST(DynamicReport, NameWithoutItsNulAtTheEndOfTheFile) {
    DynamicImage d;
    d.dynamic = {{DT_STRTAB, 0}, {DT_NEEDED, 0}, {DT_SONAME, 3}, {DT_NULL, 0}};
    Bytes bytes = d.build();
    // The appended name ends the file with no NUL, so the names at offsets 0 and 3 inside it run
    // off the end and both print (null).
    const std::uint32_t text = test::append_to_file(bytes, "libunterminated");
    // kDynamicAt + 4 is the value word of the first entry, DT_STRTAB, which was built as 0.
    test::put_u32(bytes, test::kDynamicAt + 4, text);  // DT_STRTAB's value
    std::ostringstream strtab_line;
    // The offset depends on the built file's size, so the expected line is formatted from it in
    // hex, the way the report prints it.
    strtab_line << "DT_STRTAB, String table section offset: 0x" << std::hex << text << " \n";
    EXPECT_EQ(dynamic_report(bytes), kRule + strtab_line.str() + kSep + "DT_NEEDED, needed library: (null)" + kSep +
                                         "DT_SONAME, shared object name: (null) \n" + kSep + kEnd);
}

}  // namespace
}  // namespace quorvix
