// The ".rel.dyn" section: which entries are listed, their numbers, and the
// two ARM relocation types that are named with their symbol.
#include <gtest/gtest.h>

#include <functional>

#include "elf/dynamic.h"
#include "report/framing.h"
#include "report/relocation_report.h"
#include "support/dynamic_image.h"
#include "support/report_harness.h"

namespace quorvix {
namespace {
using test::Bytes;
using test::DynamicEntry;
using test::DynamicImage;
using test::Relocation;
using test::ReportHarness;

// Exact banners around the listing; every expected string below is built from these pieces.
const std::string kStart = "\n ========================.rel.dyn==================================== \n";
const std::string kSep = "\n --------------------------------- \n";
const std::string kEnd = "\n ----------------rel end--------------- \n";
// The line the report prints once it stops at damaged data.
const std::string kDamaged(kDamagedMarker);

// scan_dynamic_table must run first so the context holds the DT_ values the relocation listing
// reads.
std::string relocation_report(const Bytes& bytes) {
    ReportHarness harness(bytes);
    scan_dynamic_table(harness.ctx());
    report_dynamic_relocations(harness.ctx());
    return harness.text();
}

// The dynamic table of the default fixture, with its REL table entries.
std::vector<DynamicEntry> tables_and(std::vector<DynamicEntry> rel_entries) {
    // The string and symbol tables come first and DT_NULL last, so the given entries sit inside
    // the scanned part of the table.
    std::vector<DynamicEntry> dynamic = {{DT_STRTAB, test::kStringsAt}, {DT_SYMTAB, test::kSymbolsAt}};
    dynamic.insert(dynamic.end(), rel_entries.begin(), rel_entries.end());
    dynamic.push_back({DT_NULL, 0});
    return dynamic;
}

TEST(RelocationReport, Entries) {
    // r_info keeps the type in its low byte and the symbol index above it: 0x115 is symbol 1 with
    // type 0x15, 0x202 is symbol 2 with type 2.
    const std::vector<Relocation> three = {{0x10, 0x115}, {0x14, 0x202}, {0x18, 0x302}};
    const std::string first_two =
        "0x10: \t 0x1 \t 0x15 \tR_ARM_GLOB_DAT\t sym1" + kSep + "0x14: \t 0x2 \t 0x2 \tR_ARM_ABS32\t sym2" + kSep;
    struct Case {
        const char* what;
        std::vector<Relocation> relocations;
        std::vector<DynamicEntry> dynamic;
        std::string expected;
    } cases[] = {
        {"a remainder is dropped: 20 bytes of 8-byte entries are two", three,
         tables_and({{DT_REL, test::kRelocationsAt}, {DT_RELSZ, 20}, {DT_RELENT, 8}}), kStart + first_two + kEnd},
        {"the entry size sets only the count: 24 bytes of 12 are two 8-byte entries", three,
         tables_and({{DT_REL, test::kRelocationsAt}, {DT_RELSZ, 24}, {DT_RELENT, 12}}), kStart + first_two + kEnd},
        {"only the low byte of r_info is the type",
         {{0x1f0, 0x515}, {0x20, 0x302}},
         tables_and({{DT_REL, test::kRelocationsAt}, {DT_RELSZ, 16}, {DT_RELENT, 8}}),
         kStart + "0x1f0: \t 0x5 \t 0x15 \tR_ARM_GLOB_DAT\t sym5" + kSep + "0x20: \t 0x3 \t 0x2 \tR_ARM_ABS32\t sym3" +
             kSep + kEnd},
        {"other types print their numbers alone",
         {{0x30, 0x117}, {0x34, 0x516}, {0x38, 0x3}, {0xffffffff, 0xffffff01}},
         tables_and({{DT_REL, test::kRelocationsAt}, {DT_RELSZ, 32}, {DT_RELENT, 8}}),
         kStart + "0x30: \t 0x1 \t 0x17 \t" + kSep + "0x34: \t 0x5 \t 0x16 \t" + kSep + "0x38: \t 0x0 \t 0x3 \t" +
             kSep + "0xffffffff: \t 0xffffff \t 0x1 \t" + kSep + kEnd},
        {"symbol 0 has the empty name",
         {{0x40, 0x15}},
         tables_and({{DT_REL, test::kRelocationsAt}, {DT_RELSZ, 8}, {DT_RELENT, 8}}),
         kStart + "0x40: \t 0x0 \t 0x15 \tR_ARM_GLOB_DAT\t " + kSep + kEnd},
        {"the last DT_RELSZ wins", three,
         tables_and({{DT_REL, test::kRelocationsAt}, {DT_RELSZ, 24}, {DT_RELENT, 8}, {DT_RELSZ, 8}}),
         kStart + "0x10: \t 0x1 \t 0x15 \tR_ARM_GLOB_DAT\t sym1" + kSep + kEnd},
        {"size 0: the two banners", three, tables_and({{DT_REL, test::kRelocationsAt}, {DT_RELSZ, 0}, {DT_RELENT, 8}}),
         kStart + kEnd},
        {"size below the entry size: the two banners", three,
         tables_and({{DT_REL, test::kRelocationsAt}, {DT_RELSZ, 7}, {DT_RELENT, 8}}), kStart + kEnd},
        {"no DT_RELSZ: the two banners", three, tables_and({{DT_REL, test::kRelocationsAt}, {DT_RELENT, 8}}),
         kStart + kEnd},
        {"no DT_RELENT: nothing", three, tables_and({{DT_REL, test::kRelocationsAt}, {DT_RELSZ, 24}}), ""},
        {"DT_RELENT 0: nothing", three, tables_and({{DT_REL, test::kRelocationsAt}, {DT_RELSZ, 24}, {DT_RELENT, 0}}),
         ""},
        {"DT_RELSZ and DT_RELENT without DT_REL: nothing", three, tables_and({{DT_RELSZ, 24}, {DT_RELENT, 8}}), ""},
        {"DT_REL after DT_NULL: nothing",
         three,
         {{DT_RELSZ, 24}, {DT_RELENT, 8}, {DT_NULL, 0}, {DT_REL, test::kRelocationsAt}},
         ""},
    };
    // Each case builds its own image, so no case sees another's bytes.
    for (const Case& c : cases) {
        DynamicImage d;
        d.relocations = c.relocations;
        d.dynamic = c.dynamic;
        EXPECT_EQ(relocation_report(d.build()), c.expected) << c.what;
    }
}

TEST(RelocationReport, NothingWithoutADynamicSegment) {
    DynamicImage d;
    d.relocations = {{0x10, 0x115}};
    d.dynamic = tables_and({{DT_REL, test::kRelocationsAt}, {DT_RELSZ, 8}, {DT_RELENT, 8}});
    // Without a dynamic segment even the banners are missing.
    d.dynamic_segment = false;
    EXPECT_EQ(relocation_report(d.build()), "");
}

// Tables, symbols and names outside the file. Run under the sanitizer build,
// any read past the exact-size image fails the test.
TEST(RelocationReport, DamagedTables) {
    // Index of each entry in the dynamic table built below.
    constexpr std::uint32_t kStrtabEntry = 0, kSymtabEntry = 1, kRelEntry = 2, kRelszEntry = 3, kRelentEntry = 4;
    // Dynamic entries are 8 bytes, tag then value, so this overwrites the value of entry `entry`
    // of the table listed at 550.
    auto set_value = [](Bytes& bytes, std::uint32_t entry, std::uint32_t value) {
        test::put_u32(bytes, test::kDynamicAt + 8 * entry + 4, value);
    };
    struct Case {
        const char* what;
        std::vector<Relocation> relocations;
        std::function<void(Bytes&)> damage;
        std::string expected;
    } cases[] = {
        {"a table that runs past the end of the file",
         {},
         [&](Bytes& b) {
             // Two 8-byte entries and "abc" are appended at the end of the file, and their offset
             // becomes DT_REL; the claimed 32 bytes would be four entries, the third having only 3
             // bytes left.
             set_value(b, kRelEntry,
                       test::append_to_file(b, test::relocation_bytes({{0x50, 0x202}, {0x54, 0x17}}) + "abc"));
             set_value(b, kRelszEntry, 32);
         },
         kStart + "0x50: \t 0x2 \t 0x2 \tR_ARM_ABS32\t sym2" + kSep + "0x54: \t 0x0 \t 0x17 \t" + kSep + kDamaged +
             kEnd},
        {"a count of four billion stops at the end of the file",
         {},
         [&](Bytes& b) {
             set_value(b, kRelEntry, test::append_to_file(b, test::relocation_bytes({{0x60, 0x115}})));
             // A size of 0xffffffff with entry size 1 asks for about four billion entries; only
             // the single appended entry fits before the end of the file.
             set_value(b, kRelszEntry, 0xffffffff);
             set_value(b, kRelentEntry, 1);
         },
         kStart + "0x60: \t 0x1 \t 0x15 \tR_ARM_GLOB_DAT\t sym1" + kSep + kDamaged + kEnd},
        {"a table offset outside the file",
         {{0x10, 0x115}},
         [&](Bytes& b) { set_value(b, kRelEntry, 0xfffffff8); },
         kStart + kDamaged + kEnd},
        {"a symbol index outside the file",
         {{0x10, 0xffffff15}, {0x14, 0x4000002}},
         [](Bytes&) {},
         kStart + "0x10: \t 0xffffff \t 0x15 \tR_ARM_GLOB_DAT\t (null)" + kSep +
             "0x14: \t 0x40000 \t 0x2 \tR_ARM_ABS32\t (null)" + kSep + kEnd},
        {"a symbol cut short by the end of the file",
         {{0x10, 0x115}},
         [&](Bytes& b) { set_value(b, kSymtabEntry, static_cast<std::uint32_t>(b.size()) - 20); },
         kStart + "0x10: \t 0x1 \t 0x15 \tR_ARM_GLOB_DAT\t (null)" + kSep + kEnd},
        {"no DT_SYMTAB",
         {{0x10, 0x115}},
         [&](Bytes& b) { test::put_u32(b, test::kDynamicAt + 8 * kSymtabEntry, 30); },
         kStart + "0x10: \t 0x1 \t 0x15 \tR_ARM_GLOB_DAT\t (null)" + kSep + kEnd},
        {"no DT_STRTAB",
         {{0x10, 0x202}},
         [&](Bytes& b) { test::put_u32(b, test::kDynamicAt + 8 * kStrtabEntry, 30); },
         kStart + "0x10: \t 0x2 \t 0x2 \tR_ARM_ABS32\t (null)" + kSep + kEnd},
        {"a name offset outside the file",
         {{0x10, 0x202}},
         [](Bytes& b) { test::put_u32(b, test::kSymbolsAt + 16 * 2, 0xfffffff0); },
         kStart + "0x10: \t 0x2 \t 0x2 \tR_ARM_ABS32\t (null)" + kSep + kEnd},
        {"a name without its NUL at the end of the file",
         {{0x10, 0x202}},
         [&](Bytes& b) {
             // Moving DT_STRTAB back by 22 points sym2's name at the appended bytes, which run to
             // the end of the file with no NUL.
             set_value(b, kStrtabEntry, test::append_to_file(b, "sym2-unterminated") - 22);  // sym2's name is at 22
         },
         kStart + "0x10: \t 0x2 \t 0x2 \tR_ARM_ABS32\t (null)" + kSep + kEnd},
    };
    for (const Case& c : cases) {
        DynamicImage d;
        d.relocations = c.relocations;
        d.dynamic = {{DT_STRTAB, test::kStringsAt},
                     {DT_SYMTAB, test::kSymbolsAt},
                     {DT_REL, test::kRelocationsAt},
                     {DT_RELSZ, static_cast<std::uint32_t>(8 * c.relocations.size())},
                     {DT_RELENT, 8},
                     {DT_NULL, 0}};
        Bytes bytes = d.build();
        // The damage is applied after build(), to the exact-size image the report then reads.
        c.damage(bytes);
        EXPECT_EQ(relocation_report(bytes), c.expected) << c.what;
    }
}

}  // namespace
}  // namespace quorvix
