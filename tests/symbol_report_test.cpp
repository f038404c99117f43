/*
 * Tests the symbol report on small ELF32 images: SymbolFile builds a file with one string table
 * and one symbol table, run_symbols runs report_symbols on its first SHT_SYMTAB section through a
 * harness, and the text is compared with blocks that `block` spells out. Tests that damage a built
 * file patch the .symtab header found by symtab_header, usually after moving the table to the very
 * end of the file. Together they pin down the binding, type and section index lines, the symbol
 * count derived from sh_size, when names are shown, and that nothing past the end of the file is
 * read.
 */
#include <gtest/gtest.h>

#include <cstddef>

#include "elf/lookup.h"
#include "report/framing.h"
#include "report/symbol_report.h"
#include "support/elf_builder.h"
#include "support/report_harness.h"
#include "support/report_text.h"

namespace quorvix {
namespace {
using test::Bytes;
using test::ElfBuilder;
using test::Section;
using test::Symbol;

// Index 0 is the null section, so the first two sections added get indices 1 and 2.
constexpr std::uint32_t kStrtabIndex = 1;
constexpr std::uint32_t kSymtabIndex = 2;

// Sections: null, .strtab, .symtab (linked to .strtab), eight more, then
// .shstrtab; two program headers follow the section header table, so
// section index 12 still lies inside the file and index 13 does not.
struct SymbolFile {
    test::StringTable names;
    // The null symbol always takes index 0, so a symbol pushed once after it is symbol 1.
    std::vector<Symbol> symbols{Symbol{}};
    // Tests may point this at any index, including ones whose headers lie outside the file.
    std::uint32_t link = kStrtabIndex;

    Bytes build() const {
        ElfBuilder elf;
        const std::uint32_t strtab = elf.append(names.bytes());
        const std::string table = test::symbol_bytes(symbols);
        // The second argument aligns the table's offset to 4.
        const std::uint32_t symtab = elf.append(table, 4);
        elf.add_section({.name = ".strtab",
                         .type = SHT_STRTAB,
                         .offset = strtab,
                         .size = static_cast<std::uint32_t>(names.bytes().size())});
        elf.add_section({.name = ".symtab",
                         .type = SHT_SYMTAB,
                         .offset = symtab,
                         .size = static_cast<std::uint32_t>(table.size()),
                         .link = link,
                         .entsize = 16});
        // With the null section, .strtab, .symtab and .shstrtab this makes 12 headers, indices 0
        // to 11.
        for (int i = 0; i < 8; ++i) elf.add_section({.name = ".filler", .type = 1});
        // Two 32-byte program headers follow the section header table, so 64 bytes lie past its
        // end: the 40-byte header of index 12 ends 40 bytes past it and still fits, while index 13
        // ends 80 bytes past and does not.
        elf.add_segment({.type = 1});
        elf.add_segment({.type = 2});
        return elf.build();
    }
};

// The context is kept so tests can check symbol_names after the harness is gone.
struct SymbolsRun {
    std::string text;
    ReportContext ctx;
};

// Runs the report the way the driver does: on the first SHT_SYMTAB section.
SymbolsRun run_symbols(Bytes bytes) {
    test::ReportHarness harness(std::move(bytes));
    auto symbol_table = find_section_by_type(harness.ctx().image, SHT_SYMTAB);
    EXPECT_TRUE(symbol_table.has_value());
    // Without a symbol table the expectation fails and the report is skipped, so the returned text
    // holds no symbol output.
    if (symbol_table) report_symbols(harness.ctx(), *symbol_table);
    return {harness.text(), harness.ctx()};
}

std::size_t symtab_header(const Bytes& bytes) {
    // 40 is the size of one Elf32_Shdr; e_shoff is read from the built bytes, so this stays right
    // after bytes are appended at the end.
    return test::get_u32(bytes, offsetof(Elf32_Ehdr, e_shoff)) + 40 * kSymtabIndex;
}

// The block of the one symbol after the null symbol.
std::string block_of(const Symbol& symbol, std::string_view name = "sym") {
    SymbolFile file;
    Symbol named = symbol;
    named.name = file.names.add(name);
    file.symbols.push_back(named);
    // The null symbol has its own block, so only the text after symbol 1's banner is returned.
    return test::block_after(run_symbols(file.build()).text, "1");
}

std::string block(std::string_view name, std::uint32_t value, std::uint32_t size, std::string_view bind,
                  std::string_view type, std::uint32_t other, std::string_view index) {
    // A 32-bit value needs at most 8 hex digits, so 16 bytes always hold it and its NUL; each
    // string is then cut to the count snprintf returns, e.g. 0x8a1 gives "8a1" and the line
    // "Value:\t0x8a1".
    std::string hex_value(16, '\0'), hex_size(16, '\0'), hex_other(16, '\0');
    hex_value.resize(static_cast<std::size_t>(std::snprintf(hex_value.data(), 16, "%x", value)));
    hex_size.resize(static_cast<std::size_t>(std::snprintf(hex_size.data(), 16, "%x", size)));
    hex_other.resize(static_cast<std::size_t>(std::snprintf(hex_other.data(), 16, "%x", other)));
    return "Name:\t" + std::string(name) + "\nValue:\t0x" + hex_value + "\nSize:\t0x" + hex_size + "\nBind:\t" +
           std::string(bind) + "\nType:\t" + std::string(type) + "\nOther:\t0x" + hex_other + "\nSection index:\t" +
           std::string(index) + "\n";
}

TEST(SymbolReport, TypicalSymbols) {
    SymbolFile file;
    const Bytes bytes = file.build();
    const std::string text = run_symbols(bytes).text;
    // The null symbol alone shows the whole frame: rule line, count, banner "0", its block with an
    // empty name, then the end banner.
    EXPECT_EQ(text, std::string(kRuleLine) + "\nTotal 1 symbols! \n" + test::banner_text("0") +
                        block("", 0, 0, "STB_LOCAL", "(null)", 0, "SHN_UNDEF") + test::banner_text("symbol end"));

    // info 0x12 holds binding 1 in its high nibble and type 2 in its low one, giving STB_GLOBAL
    // and STT_FUNC; index 9 is printed in hex.
    EXPECT_EQ(block_of({.value = 0x8a1, .size = 0x20, .info = 0x12, .shndx = 9}, "hello_world"),
              block("hello_world", 0x8a1, 0x20, "STB_GLOBAL", "STT_FUNC", 0, "0x9"));
    // A global symbol that is undefined or common gets "(null)" as its binding, while a weak one
    // keeps STB_WEAK.
    EXPECT_EQ(block_of({.info = 0x12, .shndx = SHN_UNDEF}, "printf"),
              block("printf", 0, 0, "(null)", "STT_FUNC", 0, "SHN_UNDEF"));
    EXPECT_EQ(block_of({.value = 4, .size = 4, .info = 0x11, .shndx = SHN_COMMON}, "counter"),
              block("counter", 4, 4, "(null)", "STT_OBJECT", 0, "SHN_COMMON"));
    EXPECT_EQ(block_of({.info = 0x20, .shndx = SHN_UNDEF}, "hook"),
              block("hook", 0, 0, "STB_WEAK", "(null)", 0, "SHN_UNDEF"));
    // Extreme values and other 0xff are printed as they are, in full hex.
    EXPECT_EQ(block_of({.value = 0xffffffff, .size = 0x80000000, .info = 0x04, .other = 0xff, .shndx = SHN_ABS}, "a.c"),
              block("a.c", 0xffffffff, 0x80000000, "STB_LOCAL", "STT_FILE", 0xff, "SHN_ABS"));
}

// One symbol's info and section index, with a line its block must contain.
struct LineCase {
    const char* what;
    std::uint8_t info;
    std::uint16_t shndx;
    std::string line;
};

TEST(SymbolReport, BindingTypeAndSectionIndexLines) {
    // Only bindings 0 and 2 are always named; binding 1 is named unless the index is SHN_UNDEF or
    // SHN_COMMON. Only types 1 to 4 are named. Indices SHN_UNDEF, SHN_ABS and SHN_COMMON are
    // named; any other prints in hex, except one below 0xff00 whose section header would lie
    // outside the file, which prints Error!.
    const LineCase cases[] = {
        {"local", 0x00, 1, "Bind:\tSTB_LOCAL\n"},
        {"local undefined", 0x00, SHN_UNDEF, "Bind:\tSTB_LOCAL\n"},
        {"global defined", 0x10, 1, "Bind:\tSTB_GLOBAL\n"},
        {"global absolute", 0x10, SHN_ABS, "Bind:\tSTB_GLOBAL\n"},
        {"global special index", 0x10, 0xff00, "Bind:\tSTB_GLOBAL\n"},
        {"global undefined", 0x10, SHN_UNDEF, "Bind:\t(null)\n"},
        {"global common", 0x10, SHN_COMMON, "Bind:\t(null)\n"},
        {"weak undefined", 0x20, SHN_UNDEF, "Bind:\tSTB_WEAK\n"},
        {"weak common", 0x20, SHN_COMMON, "Bind:\tSTB_WEAK\n"},
        {"binding 3", 0x30, 1, "Bind:\t(null)\n"},
        {"binding 10", 0xa0, 1, "Bind:\t(null)\n"},
        {"binding 15", 0xf0, 1, "Bind:\t(null)\n"},
        {"type 0", 0x10, 1, "Type:\t(null)\n"},
        {"type 1", 0x11, 1, "Type:\tSTT_OBJECT\n"},
        {"type 2", 0x12, 1, "Type:\tSTT_FUNC\n"},
        {"type 3", 0x03, 1, "Type:\tSTT_SECTION\n"},
        {"type 4", 0x04, 1, "Type:\tSTT_FILE\n"},
        {"type 5", 0x05, 1, "Type:\t(null)\n"},
        {"type 6", 0x06, 1, "Type:\t(null)\n"},
        {"type 15", 0x1f, 1, "Type:\t(null)\n"},
        {"index 0", 0, 0, "Section index:\tSHN_UNDEF\n"},
        {"index 1", 0, 1, "Section index:\t0x1\n"},
        {"index 11, the last section", 0, 11, "Section index:\t0xb\n"},
        {"index 12, beyond e_shnum but inside the file", 0, 12, "Section index:\t0xc\n"},
        {"index 13, header outside the file", 0, 13, "Section index:\tError!\n"},
        {"index 0xfeff, header outside the file", 0, 0xfeff, "Section index:\tError!\n"},
        {"index 0xff00", 0, 0xff00, "Section index:\t0xff00\n"},
        {"index 0xfff0", 0, 0xfff0, "Section index:\t0xfff0\n"},
        {"index 0xfff1", 0, SHN_ABS, "Section index:\tSHN_ABS\n"},
        {"index 0xfff2", 0, SHN_COMMON, "Section index:\tSHN_COMMON\n"},
        {"index 0xfff3", 0, 0xfff3, "Section index:\t0xfff3\n"},
        {"index 0xffff", 0, 0xffff, "Section index:\t0xffff\n"},
    };
    for (const LineCase& c : cases) {
        const std::string text = block_of({.info = c.info, .shndx = c.shndx});
        // The block gets a leading newline so every expected line, including the first, matches
        // only from the start of a line.
        EXPECT_NE(("\n" + text).find("\n" + c.line), std::string::npos) << c.what << "\n" << text;
    }
}

TEST(SymbolReport, CountIsTheSizeInWholeSymbols) {
    // sh_size 0: the frame alone.
    SymbolFile file;
    Bytes bytes = file.build();
    // With sh_size 0 there is no symbol block at all, not even the null symbol's.
    test::put_u32(bytes, symtab_header(bytes) + offsetof(Elf32_Shdr, sh_size), 0);
    EXPECT_EQ(run_symbols(bytes).text,
              std::string(kRuleLine) + "\nTotal 0 symbols! \n" + test::banner_text("symbol end"));

    // sh_size 0x35: three symbols; the table is moved to the very end of the
    // file, so a fourth would not even lie inside it.
    SymbolFile three;
    three.symbols = {Symbol{},
                     {.name = three.names.add("a"), .info = 0x12, .shndx = 1},
                     {.name = three.names.add("b"), .info = 0x11, .shndx = 1}};
    bytes = three.build();
    // The five extra bytes make the appended table exactly 0x35 bytes, so the file ends where
    // sh_size says; 0x35 is 53, which holds three whole 16-byte symbols and 5 bytes of a fourth.
    const std::string table = test::symbol_bytes(three.symbols) + std::string(5, '\x7f');
    const auto moved = static_cast<std::uint32_t>(bytes.size());
    bytes.insert(bytes.end(), table.begin(), table.end());
    // The bytes were added at the end, so e_shoff and the header position found by symtab_header
    // are unchanged.
    test::put_u32(bytes, symtab_header(bytes) + offsetof(Elf32_Shdr, sh_offset), moved);
    test::put_u32(bytes, symtab_header(bytes) + offsetof(Elf32_Shdr, sh_size), 0x35);
    const std::string text = run_symbols(bytes).text;
    EXPECT_NE(text.find("\nTotal 3 symbols! \n"), std::string::npos) << text;
    EXPECT_EQ(test::count_of(text, "Name:\t"), 3u) << text;
    EXPECT_NE(text.find("Name:\tb\n"), std::string::npos) << text;
    // A partial trailing symbol inside sh_size does not count as damage.
    EXPECT_EQ(text.find(kDamagedMarker), std::string::npos) << text;
}

TEST(SymbolReport, NamesOnlyFromALinkedStringTable) {
    struct Case {
        const char* what;
        std::uint32_t link;
        bool names;
    };
    // Names come only when sh_link names an SHT_STRTAB section whose header is inside the file;
    // index 3 is a filler section of type 1.
    const Case cases[] = {
        {"linked to the string table", kStrtabIndex, true},
        {"linked to the null section", 0, false},
        {"linked to a section that is no string table", 3, false},
        {"linked to itself, a symbol table", kSymtabIndex, false},
        {"linked to a header outside the file", 0x1000, false},
        {"linked to a header far outside the file", 0xffffffff, false},
    };
    for (const Case& c : cases) {
        SymbolFile file;
        file.link = c.link;
        file.symbols.push_back({.name = file.names.add("main"), .info = 0x12, .shndx = 1});
        const SymbolsRun run = run_symbols(file.build());
        if (c.names) {
            // With names, the null symbol shows an empty name and symbol 1 its own.
            EXPECT_NE(run.text.find("\nName:\t\nValue:"), std::string::npos) << c.what;
            EXPECT_NE(run.text.find("\nName:\tmain\nValue:"), std::string::npos) << c.what;
            EXPECT_TRUE(run.ctx.symbol_names.has_value()) << c.what;
        } else {
            // Without a usable string table, both the null symbol and main show " NULL ", which
            // differs from the "(null)" of an unreadable name.
            EXPECT_EQ(test::count_of(run.text, "\nName:\t NULL \nValue:"), 2u) << c.what << "\n" << run.text;
            EXPECT_FALSE(run.ctx.symbol_names.has_value()) << c.what;
        }
    }
}

// Malformed tables: the sanitizer build proves nothing outside the file is read.
TEST(SymbolReport, TableRunningPastTheFile) {
    SymbolFile file;
    file.symbols.push_back({.name = file.names.add("x"), .info = 0x12, .shndx = 1});
    Bytes bytes = file.build();
    const std::string tail = std::string(kDamagedMarker) + test::banner_text("symbol end");

    // The symbols are moved to the end of the file and claim far more room.
    const std::string table = test::symbol_bytes(file.symbols);
    const auto moved = static_cast<std::uint32_t>(bytes.size());
    bytes.insert(bytes.end(), table.begin(), table.end());
    test::put_u32(bytes, symtab_header(bytes) + offsetof(Elf32_Shdr, sh_offset), moved);
    // 0xffffffff divided by 16 is 268435455 whole symbols claimed, but only the null symbol and x
    // lie in the file, so two blocks are printed before the damaged marker and the end banner.
    test::put_u32(bytes, symtab_header(bytes) + offsetof(Elf32_Shdr, sh_size), 0xffffffff);
    std::string text = run_symbols(bytes).text;
    EXPECT_NE(text.find("\nTotal 268435455 symbols! \n"), std::string::npos) << text;
    EXPECT_EQ(test::count_of(text, "Name:\t"), 2u) << text;
    EXPECT_NE(text.find("Name:\tx\n"), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;

    // The last symbol cut short by the end of the file is not read.
    bytes.pop_back();
    text = run_symbols(bytes).text;
    EXPECT_EQ(test::count_of(text, "Name:\t"), 1u) << text;
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;

    // A table starting 16 bytes below 2^32 lies wholly outside the file: the count is still
    // printed, but no block comes before the damaged marker.
    test::put_u32(bytes, symtab_header(bytes) + offsetof(Elf32_Shdr, sh_offset), 0xfffffff0);
    EXPECT_EQ(run_symbols(bytes).text, std::string(kRuleLine) + "\nTotal 268435455 symbols! \n" + tail);
}

TEST(SymbolReport, NamesOutsideTheFileAreAbsent) {
    // A name offset beyond the string table and the file.
    SymbolFile beyond;
    beyond.symbols.push_back({.name = 0xfffffff0, .info = 0x12, .shndx = 1});
    // rfind at position 0 checks that the block starts with this line.
    EXPECT_EQ(test::block_after(run_symbols(beyond.build()).text, "1").rfind("Name:\t(null)\nValue:", 0), 0u);

    // A string table whose offset lies outside the file.
    SymbolFile file;
    file.symbols.push_back({.name = file.names.add("main"), .info = 0x12, .shndx = 1});
    Bytes bytes = file.build();
    const std::size_t strtab_offset =
        test::get_u32(bytes, offsetof(Elf32_Ehdr, e_shoff)) + 40 * kStrtabIndex + offsetof(Elf32_Shdr, sh_offset);
    Bytes far = bytes;
    test::put_u32(far, strtab_offset, 0xffffff00);
    // Both symbols show "(null)": the string table is linked, but its bytes cannot be read.
    EXPECT_EQ(test::count_of(run_symbols(far).text, "\nName:\t(null)\nValue:"), 2u);

    // A string table at the end of the file whose last name has no NUL.
    const auto moved = static_cast<std::uint32_t>(bytes.size());
    // The appended bytes copy the table's start: an empty name at 0, then "main" without its NUL,
    // which runs into the end of the file.
    bytes.insert(bytes.end(), {'\0', 'm', 'a', 'i', 'n'});
    test::put_u32(bytes, strtab_offset, moved);
    const std::string text = run_symbols(bytes).text;
    EXPECT_NE(text.find("\nName:\t\nValue:"), std::string::npos) << text;
    // The null symbol's empty name ends inside the file and is printed; main's name has no end and
    // shows "(null)".
    EXPECT_NE(text.find("\nName:\t(null)\nValue:"), std::string::npos) << text;
}

}  // namespace
}  // namespace quorvix
