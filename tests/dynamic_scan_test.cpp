// The scan of the PT_DYNAMIC table into the context, and single lookups in
// a dynamic table with and without address translation.
#include <gtest/gtest.h>

#include <climits>

#include "elf/dynamic.h"
#include "support/dynamic_image.h"
#include "support/report_harness.h"

namespace quorvix {
namespace {
using test::Bytes;
using test::DynamicEntry;
using test::DynamicImage;
using test::ReportHarness;
using test::Segment;

// kAbsent stands for a field the scan left unset, while a set field may still hold 0.
constexpr std::optional<FileOffset> kAbsent = std::nullopt;

TEST(DynamicScan, Cases) {
    // relsz and relent are plain numbers that stay 0 when unset, while the three table places are
    // optional so that a value of 0 still counts as set.
    struct Case {
        const char* what;
        std::vector<DynamicEntry> dynamic;
        bool dynamic_segment;
        std::optional<FileOffset> strtab, symtab, rel;
        std::uint32_t relsz, relent;
        std::optional<std::uint32_t> first_strtab;  // dynamic_value, untranslated
    } cases[] = {
        {"two DT_STRTAB: the scan keeps the last, the lookup the first",
         {{DT_STRTAB, 0x100}, {DT_STRTAB, 0x120}, {DT_NULL, 0}},
         true,
         0x120,
         kAbsent,
         kAbsent,
         0,
         0,
         0x100},
        {"every field: the last occurrence wins",
         {{5, 1}, {6, 2}, {17, 3}, {18, 4}, {19, 5}, {5, 6}, {6, 7}, {17, 8}, {18, 9}, {19, 10}, {0, 0}},
         true,
         6,
         7,
         8,
         9,
         10,
         1},
        {"DT_RELSZ and DT_RELENT without DT_REL",
         {{18, 16}, {19, 8}, {0, 0}},
         true,
         kAbsent,
         kAbsent,
         kAbsent,
         16,
         8,
         std::nullopt},
        {"entries after DT_NULL are never seen",
         {{DT_SYMTAB, 0x140}, {DT_NULL, 0}, {DT_STRTAB, 0x100}, {DT_REL, 0x1c0}, {18, 8}, {19, 8}},
         true,
         kAbsent,
         0x140,
         kAbsent,
         0,
         0,
         std::nullopt},
        {"empty table", {{DT_NULL, 0}, {DT_STRTAB, 0x100}}, true, kAbsent, kAbsent, kAbsent, 0, 0, std::nullopt},
        {"a value of 0 is a place, not an absent table",
         {{DT_STRTAB, 0}, {DT_NULL, 0}},
         true,
         0,
         kAbsent,
         kAbsent,
         0,
         0,
         0},
        {"tags are compared on all 32 bits",
         {{INT32_MIN + 5, 0x100}, {0x6ffffef5, 0x100}, {DT_NEEDED, 5}, {DT_NULL, 0}},
         true,
         kAbsent,
         kAbsent,
         kAbsent,
         0,
         0,
         std::nullopt},
        {"no PT_DYNAMIC segment: the section's table is not scanned",
         {{DT_STRTAB, 0x100}, {DT_REL, 0x1c0}, {18, 8}, {19, 8}, {DT_NULL, 0}},
         false,
         kAbsent,
         kAbsent,
         kAbsent,
         0,
         0,
         0x100},
    };
    for (const Case& c : cases) {
        // In the 32-bit case, INT32_MIN + 5 differs from DT_STRTAB only in its top bit and must
        // not set dyn_strtab.
        DynamicImage d;
        d.dynamic = c.dynamic;
        d.dynamic_segment = c.dynamic_segment;
        ReportHarness harness(d.build());
        ReportContext& ctx = harness.ctx();
        // The scan walks the PT_DYNAMIC table up to DT_NULL and overwrites a field on each
        // matching tag, so the last entry wins, while dynamic_value returns the first match. In
        // "every field", tag 5 holds 1 then 6, so dyn_strtab is 6 and the lookup gives 1.
        scan_dynamic_table(ctx);
        EXPECT_EQ(ctx.dyn_strtab, c.strtab) << c.what;
        EXPECT_EQ(ctx.dyn_symtab, c.symtab) << c.what;
        EXPECT_EQ(ctx.dyn_rel, c.rel) << c.what;
        EXPECT_EQ(ctx.dyn_relsz, c.relsz) << c.what;
        EXPECT_EQ(ctx.dyn_relent, c.relent) << c.what;
        // dynamic_value is given the table offset directly, with false for no address translation,
        // so it reads the table even when the case has no PT_DYNAMIC segment.
        EXPECT_EQ(dynamic_value(ctx.image, DT_STRTAB, test::kDynamicAt, false), c.first_strtab) << c.what;
    }
}

TEST(DynamicScan, ReadsOnlyTheFirstDynamicSegment) {
    DynamicImage d;
    d.dynamic = {{DT_STRTAB, 0x100}, {DT_NULL, 0}};
    test::ElfBuilder elf = d.builder();
    // The second table, 24 bytes or three entries, would set DT_STRTAB to 0x180 and set DT_SYMTAB,
    // but the scan ignores it.
    const std::uint32_t second =
        elf.append(test::dynamic_bytes({{DT_STRTAB, 0x180}, {DT_SYMTAB, 0x140}, {DT_NULL, 0}}), 4);
    elf.add_segment({PT_DYNAMIC, second, second, second, 24, 24, 6, 4});
    ReportHarness harness(elf.build());
    scan_dynamic_table(harness.ctx());
    EXPECT_EQ(harness.ctx().dyn_strtab, FileOffset{0x100});
    EXPECT_FALSE(harness.ctx().dyn_symtab);
}

// A file of more than 0x8200 bytes whose tables are addressed as if loaded
// at 0x8000.
Bytes loaded_at_0x8000(std::vector<Segment> loads) {
    // Only the segments passed in are added, so a test can leave out PT_LOAD entirely.
    DynamicImage d;
    d.load_segment = false;
    // Both DT_STRTAB values are addresses as if loaded at 0x8000, and the padding below puts
    // 0x8200 and 0x8300 inside the file.
    d.dynamic = {{DT_NEEDED, 1}, {DT_STRTAB, 0x8200}, {DT_STRTAB, 0x8300}, {DT_NULL, 0}};
    test::ElfBuilder elf = d.builder();
    elf.append(std::string(0x8400, '\0'));
    for (const Segment& load : loads) elf.add_segment(load);
    return elf.build();
}

TEST(DynamicValue, TranslatesThroughTheFirstLoadSegment) {
    // The first PT_LOAD maps file offset 0 at address 0x8000, so a value translates as value -
    // 0x8000 + 0, which turns 0x8200 into 0x200. The second segment, at 0x100, is never used.
    ReportHarness harness(loaded_at_0x8000({{PT_LOAD, 0, 0x8000, 0x8000, 0x9000, 0x9000, 5, 0x1000},
                                            {PT_LOAD, 0x100, 0x100, 0x100, 0x10, 0x10, 6, 0x1000}}));
    ReportContext& ctx = harness.ctx();
    ASSERT_GT(ctx.image.size(), 0x8200u);
    scan_dynamic_table(ctx);
    EXPECT_EQ(ctx.dyn_strtab, FileOffset{0x8300}) << "the scan takes the last value, untranslated";
    EXPECT_EQ(dynamic_value(ctx.image, DT_STRTAB, test::kDynamicAt, true), 0x200u);
    EXPECT_EQ(dynamic_value(ctx.image, DT_STRTAB, test::kDynamicAt, false), 0x8200u);
    // DT_NEEDED's value 1 lies below 0x8000 and is not rejected: 1 - 0x8000 wraps in 32 bits to
    // 0xffff8001.
    EXPECT_EQ(dynamic_value(ctx.image, DT_NEEDED, test::kDynamicAt, true), 0xffff8001u) << "32-bit wrap-around";
    EXPECT_EQ(dynamic_value(ctx.image, DT_SYMTAB, test::kDynamicAt, true), std::nullopt);
}

TEST(DynamicValue, WithoutALoadSegmentATranslatedValueIsAbsent) {
    ReportHarness harness(loaded_at_0x8000({}));
    // With no PT_LOAD there is no mapping to translate through, while the untranslated read still
    // works.
    EXPECT_EQ(dynamic_value(harness.ctx().image, DT_STRTAB, test::kDynamicAt, true), std::nullopt);
    EXPECT_EQ(dynamic_value(harness.ctx().image, DT_STRTAB, test::kDynamicAt, false), 0x8200u);
}

// Tables that run out of the file: the walks stop at its end, and what lay
// inside still counts. Under the sanitizer build any read past the exact-size
// image fails the test.
TEST(DynamicScan, TablesThatLeaveTheFile) {
    // The three entries have no DT_NULL, and each case points PT_DYNAMIC at the tail appended at
    // the file's end.
    const std::vector<DynamicEntry> unterminated = {{DT_STRTAB, 0x100}, {DT_REL, 0x1c0}, {DT_RELENT, 8}};
    struct Case {
        const char* what;
        std::string tail;  // appended at the very end of the file, where PT_DYNAMIC points
        std::optional<FileOffset> strtab;
    } cases[] = {
        {"no DT_NULL before the end of the file", test::dynamic_bytes(unterminated), 0x100},
        {"the last entry cut in half", test::dynamic_bytes(unterminated) + std::string("\x05\0\0\0", 4), 0x100},
        {"nothing at all", "", std::nullopt},
    };
    // The 4 extra bytes of the second case are half an entry and are not read. In the third case
    // the table starts exactly at the end of the file, so it has no entries. DT_SYMTAB is never in
    // the table, so its lookup is absent in every case.
    for (const Case& c : cases) {
        DynamicImage d;
        d.dynamic = {{DT_NULL, 0}};
        Bytes bytes = d.build();
        const std::uint32_t table = test::append_to_file(bytes, c.tail);
        test::put_u32(bytes, test::program_header_field(bytes, 1, 4), table);
        ReportHarness harness(bytes);
        ReportContext& ctx = harness.ctx();
        scan_dynamic_table(ctx);
        EXPECT_EQ(ctx.dyn_strtab, c.strtab) << c.what;
        EXPECT_EQ(dynamic_value(ctx.image, DT_STRTAB, table, false), c.strtab) << c.what;
        EXPECT_EQ(dynamic_value(ctx.image, DT_SYMTAB, table, true), std::nullopt) << c.what;
    }
    DynamicImage far;
    far.dynamic = {{DT_STRTAB, 0x100}, {DT_NULL, 0}};
    Bytes bytes = far.build();
    // The segment's offset is set to 0xfffffff8, far past the file's end, where neither the scan
    // nor a lookup finds anything.
    test::put_u32(bytes, test::program_header_field(bytes, 1, 4), 0xfffffff8);
    ReportHarness harness(bytes);
    scan_dynamic_table(harness.ctx());
    EXPECT_FALSE(harness.ctx().dyn_strtab) << "a table offset outside the file";
    EXPECT_EQ(dynamic_value(harness.ctx().image, DT_STRTAB, 0xfffffff8, true), std::nullopt);
}

}  // namespace
}  // namespace quorvix
