/*
 * Checks the section-header report against ELF images built in memory. Each test builds a file,
 * sometimes damages it, runs report_sections through the harness, then compares the printed text
 * and the ReportContext the run leaves behind. block_of keeps only the lines printed after section
 * 1's banner, so most cases change one header field and inspect just that block. The context holds
 * the name table's file offset and the offset and size of the section named .debug_abbrev, and
 * several tests check these next to the text. Damage is made after build by overwriting header
 * fields with put_u16/put_u32 or by cutting bytes off the end.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>

#include "report/framing.h"
#include "report/section_report.h"
#include "support/elf_builder.h"
#include "support/report_harness.h"
#include "support/report_text.h"

namespace quorvix {
namespace {
using test::Bytes;
using test::ElfBuilder;
using test::Section;

// The context is held by value, so it can still be inspected after the harness that produced it is
// gone.
struct SectionsRun {
    std::string text;
    ReportContext ctx;
};

// report_sections has to run before text() and ctx() are read, because both hold what that call
// wrote.
SectionsRun run_sections(Bytes bytes) {
    test::ReportHarness harness(std::move(bytes));
    report_sections(harness.ctx());
    return {harness.text(), harness.ctx()};
}

// A file whose section 1 is `section`, followed by the section-name table.
std::string block_of(const Section& section) {
    ElfBuilder elf;
    elf.add_section(section);
    return test::block_after(run_sections(elf.build()).text, "1");
}

// Type 1 prints as SHT_PROGBITS, the ordinary case in these tests.
Section named(std::string name) { return Section{.name = std::move(name), .type = 1}; }

// raw_name writes sh_name exactly as given instead of pointing it into the builder's name table.
// Type 2, all flag bits and a nonzero address are set so the expected single line shows the
// special form replaces the whole block.
Section with_raw_name(std::uint32_t sh_name) {
    return Section{.name = "", .type = 2, .flags = 0xffffffff, .addr = 0x10, .raw_name = true, .name_offset = sh_name};
}

// The index is printed in decimal, so 0xff00 reads "65280". The set is a list of single values,
// not a range: 0xff01 and 0xfff0 are excluded.
TEST(SectionReport, SpecialNamesGiveOneLine) {
    for (std::uint32_t sh_name : {0u, 0xff00u, 0xff1fu, 0xff20u, 0xff3fu, 0xfff1u, 0xfff2u, 0xffffu}) {
        EXPECT_EQ(block_of(with_raw_name(sh_name)), "Special section, index: " + std::to_string(sh_name) + " \n")
            << sh_name;
    }
    // Neighbours of the special values, and a special value in the low half
    // of a larger number, are ordinary offsets (here outside the name table).
    for (std::uint32_t sh_name : {0xff01u, 0xfff0u, 0x1ff00u, 0xffff0000u}) {
        // The expected text is used as a prefix check: rfind at position 0 returns 0 only if the
        // block starts with it. An ordinary offset past the name table gives "(null)", and the
        // full block still follows.
        const std::string block = block_of(with_raw_name(sh_name));
        EXPECT_EQ(block.rfind("Section name: (null) \nType: SHT_SYMTAB, this section hold a symbol table \n", 0), 0u)
            << sh_name << "\n"
            << block;
    }
}

// One field of section 1 set to a value, and the line it must print. Plain
// values only: an array of Sections (each holding a std::string) trips GCC
// 12's -Wmaybe-uninitialized at -O3 in the array's destructor.
struct LineCase {
    const char* what;
    // A pointer to one uint64_t member of Section, so a single loop can set any field through it.
    std::uint64_t Section::*field;
    std::uint64_t value;
    const char* line;
};

// The table pins the conversions: address, offset and size print as lowercase hex. Link, info,
// alignment and entry size print as signed 32-bit decimal, so 0xfffffff0 gives -16. Type 12 and
// above is "system reserved". SHF_MASKPROC appears only when all of 0xf0000000 is set, so
// 0x70000000 alone prints no flags.
TEST(SectionReport, ValueLines) {
    const LineCase cases[] = {
        {"type 0", &Section::type, 0, "Type: NULL section! \n"},
        {"type 1", &Section::type, 1, "Type: SHT_PROGBITS \n"},
        {"type 2", &Section::type, 2, "Type: SHT_SYMTAB, this section hold a symbol table \n"},
        {"type 3", &Section::type, 3, "Type: SHT_STRTAB, this section hold a string table \n"},
        {"type 4", &Section::type, 4, "Type: SHT_RELA \n"},
        {"type 5", &Section::type, 5, "Type: SHT_HASH, this section hold a symbol hash table \n"},
        {"type 6", &Section::type, 6, "Type: SHT_DYNAMIC \n"},
        {"type 7", &Section::type, 7, "Type: SHT_NOTE \n"},
        {"type 8", &Section::type, 8, "Type: SHT_NOBITS \n"},
        {"type 9", &Section::type, 9, "Type: SHT_REL \n"},
        {"type 10", &Section::type, 10, "Type: SHT_SHLIB \n"},
        {"type 11", &Section::type, 11, "Type: SHT_DYNSYM \n"},
        {"type 12", &Section::type, 12, "Type: system reserved \n"},
        {"type 0x70000000", &Section::type, 0x70000000, "Type: system reserved \n"},
        {"type 0xffffffff", &Section::type, 0xffffffff, "Type: system reserved \n"},
        {"flags 0", &Section::flags, 0, "Flags: \n"},
        {"flags 1", &Section::flags, 1, "Flags: SHF_WRITE \n"},
        {"flags 6", &Section::flags, 6, "Flags: SHF_ALLOC SHF_EXECINSTR \n"},
        {"flags 0x30", &Section::flags, 0x30, "Flags: \n"},
        {"flags 0x70000000", &Section::flags, 0x70000000, "Flags: \n"},
        {"flags 0x80000000", &Section::flags, 0x80000000, "Flags: \n"},
        {"flags 0xf0000000", &Section::flags, 0xf0000000, "Flags: SHF_MASKPROC \n"},
        {"flags 0xffffffff", &Section::flags, 0xffffffff, "Flags: SHF_WRITE SHF_ALLOC SHF_EXECINSTR SHF_MASKPROC \n"},
        {"addr", &Section::addr, 0x1F0, "Virtual addr at execution: 0x1f0 \n"},
        {"addr 0", &Section::addr, 0, "Virtual addr at execution: 0x0 \n"},
        {"offset", &Section::offset, 0xDEADBEEF, "Offset in file: 0xdeadbeef \n"},
        {"size", &Section::size, 0x80000000, "Size: 0x80000000 \n"},
        {"link negative", &Section::link, 0x80000000, "Section header link: -2147483648 \n"},
        {"info -1", &Section::info, 0xffffffff, "Additional information: -1 \n"},
        {"alignment", &Section::addralign, 0x7fffffff, "Alignment: 2147483647 \n"},
        {"entry size", &Section::entsize, 0xfffffff0, "Entry size if section holds table: -16 \n"},
    };
    for (const LineCase& c : cases) {
        Section section{.name = "s"};
        section.*c.field = c.value;
        const std::string block = block_of(section);
        // Adding a leading newline to both the block and the expected line makes the search match
        // whole lines only, including the block's first line.
        EXPECT_NE(("\n" + block).find(std::string("\n") + c.line), std::string::npos) << c.what << "\n" << block;
    }
}

TEST(SectionReport, BlockLinesInOrder) {
    EXPECT_EQ(block_of({.name = ".rel.dyn",
                        .type = 9,
                        .flags = 2,
                        .addr = 0x134,
                        .offset = 0x134,
                        .size = 0x18,
                        .link = 3,
                        .info = 0,
                        .addralign = 4,
                        .entsize = 8}),
              "Section name: .rel.dyn \n"
              "Type: SHT_REL \n"
              "Flags: SHF_ALLOC \n"
              "Virtual addr at execution: 0x134 \n"
              "Offset in file: 0x134 \n"
              "Size: 0x18 \n"
              "Section header link: 3 \n"
              "Additional information: 0 \n"
              "Alignment: 4 \n"
              "Entry size if section holds table: 8 \n");
}

TEST(SectionReport, NoSectionsIsOneLine) {
    // Without a null section and without a name table, the file has no section headers at all.
    const SectionsRun run = run_sections(ElfBuilder().without_null_section().without_section_names().build());
    EXPECT_EQ(run.text, "No sections! \n");
    // With no sections, no name table offset is recorded and the abbreviation fields stay zero.
    EXPECT_FALSE(run.ctx.section_names.has_value());
    EXPECT_EQ(run.ctx.abbrev_offset, 0u);
    EXPECT_EQ(run.ctx.abbrev_size, 0u);
}

TEST(SectionReport, AbbreviationTableIsTheLastExactName) {
    struct Case {
        const char* what;
        std::vector<std::string> names;  // each gets offset 0x100 * (position + 1), size position + 1
        std::uint32_t offset;
        std::uint32_t size;
    };
    // Offsets follow the rule in the comment above: the third name, at position 2, gets offset
    // 0x300 and size 3. That is why "the last of two wins" expects 0x300, 3.
    const Case cases[] = {
        {"exact name", {".debug_info", ".debug_abbrev"}, 0x200, 2},
        {"longer name after it does not match", {".debug_abbrev", ".debug_abbrev.dwo"}, 0x100, 1},
        {"other letter case does not match", {".DEBUG_ABBREV", ".debug_abbre"}, 0, 0},
        {"the last of two wins", {".debug_abbrev", ".text", ".debug_abbrev"}, 0x300, 3},
        {"none", {".text"}, 0, 0},
    };
    for (const Case& c : cases) {
        ElfBuilder elf;
        for (std::uint32_t i = 0; i < c.names.size(); ++i)
            elf.add_section({.name = c.names[i], .type = 1, .offset = 0x100 * (i + 1), .size = i + 1});
        const SectionsRun run = run_sections(elf.build());
        EXPECT_EQ(run.ctx.abbrev_offset, c.offset) << c.what;
        EXPECT_EQ(run.ctx.abbrev_size, c.size) << c.what;
    }
}

TEST(SectionReport, SpecialNameIsNeverTheAbbreviationTable) {
    // ".debug_abbrev" really stands at offset 0xff00 of the name table, but
    // that sh_name is one of the special values.
    std::string names(0xff00, '\0');
    names += ".debug_abbrev";
    names += '\0';
    ElfBuilder elf;
    elf.without_section_names();
    // append returns the file offset where the bytes were placed. That offset becomes the name
    // table's sh_offset.
    const std::uint32_t table = elf.append(names);
    elf.add_section({.name = "", .type = 1, .offset = 0x40, .size = 4, .raw_name = true, .name_offset = 0xff00});
    // At offset 1 this table holds only zero bytes, so the table's own name is empty.
    const std::uint32_t names_index =
        elf.add_section({.name = "", .type = SHT_STRTAB, .offset = table, .raw_name = true, .name_offset = 1});
    elf.header().e_shstrndx = static_cast<std::uint16_t>(names_index);
    const SectionsRun run = run_sections(elf.build());
    // The special value prints as its one line and is never looked up, so the abbreviation fields
    // below stay zero.
    EXPECT_EQ(test::block_after(run.text, "1"), "Special section, index: 65280 \n");
    // The name table's location is still recorded even though section 1's name was never read.
    EXPECT_EQ(run.ctx.section_names, std::optional<FileOffset>(table));
    EXPECT_EQ(run.ctx.abbrev_offset, 0u);
    EXPECT_EQ(run.ctx.abbrev_size, 0u);
}

TEST(SectionReport, NameTableHeaderFoundWithTheFilesOwnStride) {
    // e_shentsize 0 with e_shstrndx 5 lands on header 0, whose contents
    // hold other names; the blocks are still 40 bytes apart.
    ElfBuilder elf;
    elf.without_null_section();
    // Header 0 becomes a string table over these bytes. Section 1's sh_name, read against it,
    // yields "alpha" instead of ".text".
    const std::uint32_t other_names = elf.append(std::string("\0alpha\0", 7));
    elf.add_section({.name = "", .type = 0, .offset = other_names});
    elf.add_section({.name = ".text", .type = 1, .addr = 0x1f0});
    Bytes bytes = elf.build();
    test::put_u16(bytes, offsetof(Elf32_Ehdr, e_shentsize), 0);
    test::put_u16(bytes, offsetof(Elf32_Ehdr, e_shstrndx), 5);
    const SectionsRun run = run_sections(bytes);
    EXPECT_EQ(run.ctx.section_names, std::optional<FileOffset>(other_names));
    EXPECT_EQ(test::block_after(run.text, "1").rfind("Section name: alpha \nType: SHT_PROGBITS \n", 0), 0u) << run.text;
    EXPECT_NE(test::block_after(run.text, "1").find("Virtual addr at execution: 0x1f0 \n"), std::string::npos);
    // The walk still steps 40 bytes at a time even though e_shentsize is 0. It reaches headers 0,
    // 1 and 2, plus the end banner.
    EXPECT_EQ(test::count_of(run.text, "\n ----------------"), 4u) << run.text;  // three sections and the end

    // With a stride of 80 the same index selects header 2 * 5 = 10, which
    // lies outside the file: no names at all.
    test::put_u16(bytes, offsetof(Elf32_Ehdr, e_shentsize), 80);
    const SectionsRun far = run_sections(bytes);
    EXPECT_FALSE(far.ctx.section_names.has_value());
    EXPECT_EQ(test::block_after(far.text, "1").rfind("Section name: (null) \n", 0), 0u) << far.text;
}

// Malformed tables: the sanitizer build proves nothing outside the file is read.
TEST(SectionReport, TableRunningPastTheFile) {
    ElfBuilder elf;
    elf.add_section(named(".text"));
    Bytes bytes = elf.build();  // the header table ends the file: null, .text, .shstrtab
    test::put_u16(bytes, offsetof(Elf32_Ehdr, e_shnum), 5);
    std::string text = run_sections(bytes).text;
    // The count comes from e_shnum, but only headers that lie wholly inside the file are printed.
    // Header 0 prints its special line, so two name lines come from headers 1 and 2.
    EXPECT_EQ(text.rfind("Total 5 sections! \n", 0), 0u);
    EXPECT_EQ(test::count_of(text, "Section name: "), 2u) << text;
    EXPECT_NE(text.find("\n ----------------2--------------- \nSection name: .shstrtab \n"), std::string::npos);
    EXPECT_EQ(text.find(test::banner_text("3")), std::string::npos);
    // A table that runs past the file ends with the damaged marker followed by the usual end
    // banner.
    const std::string tail = std::string(kDamagedMarker) + test::banner_text("end");
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;

    // Cut into the last header: it is not read at all.
    bytes.resize(bytes.size() - 1);
    text = run_sections(bytes).text;
    EXPECT_EQ(test::count_of(text, "Section name: "), 1u) << text;
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;

    // 0xffffffd8 is 2^32 - 40, so one 40-byte header would end exactly at 2^32. The expected text
    // has no section blocks at all.
    test::put_u32(bytes, offsetof(Elf32_Ehdr, e_shoff), 0xffffffd8);
    EXPECT_EQ(run_sections(bytes).text, "Total 5 sections! \n" + tail);
}

TEST(SectionReport, NamesOutsideTheFileAreAbsent) {
    const auto report_with = [](auto&& damage) {
        ElfBuilder elf;
        elf.add_section({.name = ".debug_abbrev", .type = 1, .offset = 0x40, .size = 9});
        Bytes bytes = elf.build();
        damage(bytes);
        return run_sections(std::move(bytes));
    };
    // This is the position of e_shstrndx in the file header. Writing 0xffff there points to a
    // header index far outside the file.
    const std::size_t names_header = offsetof(Elf32_Ehdr, e_shstrndx);
    const auto names_offset = [](const Bytes& bytes) {
        // Points at the sh_offset field of header 2, the builder's name table, which follows the
        // null header and .debug_abbrev.
        return test::get_u32(bytes, offsetof(Elf32_Ehdr, e_shoff)) + 2 * 40 + offsetof(Elf32_Shdr, sh_offset);
    };
    const std::pair<const char*, std::function<void(Bytes&)>> damages[] = {
        {"name table header outside", [&](Bytes& b) { test::put_u16(b, names_header, 0xffff); }},
        {"name table outside", [&](Bytes& b) { test::put_u32(b, names_offset(b), 0xfffffff0); }},
        {"names run to the end unterminated",
         [&](Bytes& b) {
             b.insert(b.end(), {'.', 'd', 'e', 'b', 'u', 'g', '_', 'a', 'b', 'b', 'r', 'e', 'v'});
             // The table now starts one byte before the appended letters, so a name at offset 1
             // would run to the end of the file with no terminator.
             test::put_u32(b, names_offset(b), static_cast<std::uint32_t>(b.size() - 14));
         }},
    };
    for (const auto& [what, damage] : damages) {
        const SectionsRun run = report_with(damage);
        EXPECT_EQ(test::block_after(run.text, "1").rfind("Section name: (null) \nType: SHT_PROGBITS \n", 0), 0u)
            << what << "\n"
            << run.text;
        // An unreadable name cannot match ".debug_abbrev", so nothing is recorded.
        EXPECT_EQ(run.ctx.abbrev_offset, 0u) << what;
        EXPECT_EQ(run.ctx.abbrev_size, 0u) << what;
        // The rest of the block still prints, and a bad name table does not mark the table as
        // damaged.
        EXPECT_NE(run.text.find("Offset in file: 0x40 \n"), std::string::npos) << what;
        EXPECT_EQ(run.text.find(kDamagedMarker), std::string::npos) << what;
    }
}

}  // namespace
}  // namespace quorvix
