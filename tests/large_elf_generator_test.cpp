// The benchmark's generator, at a small size: its file must be one the tool
// reports on in full, without a mark, a damaged line or a name it cannot find; one
// that readelf reads without a complaint; and one whose hash table the
// rebuild leaves byte for byte as it was (its chains ascend, as the rebuild
// lays them). Its GNU tables must be ones eu-elflint and -gnuhash accept as
// they stand, and its stale variants ones that -gnuhash has to rebuild; the
// same for its ELF64 files. Otherwise the benchmark would time something
// else.
#include <gtest/gtest.h>

#include <set>

#include "large_elf.h"
#include "report/framing.h"
#include "support/loader_library.h"
#include "support/tool_runner.h"

namespace quorvix {
namespace {
using test::RunResult;
using test::ScratchDir;

std::size_t occurrences(const std::string& text, const std::string& piece) {
    std::size_t count = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++count;
    return count;
}

std::string between(const std::string& text, const std::string& from, const std::string& to) {
    const std::size_t start = text.find(from);
    const std::size_t end = text.find(to, start);
    if (start == std::string::npos || end == std::string::npos) return {};
    return text.substr(start + from.size(), end - start - from.size());
}

// The names on the hash section's chains, in report order.
std::vector<std::string> hash_section_names(const std::string& report) {
    const std::string section = between(report, "========================.hash====", "----------------hash end");
    std::vector<std::string> names;
    std::size_t line = section.find('\n');
    while (line != std::string::npos) {
        const std::size_t next = section.find('\n', line + 1);
        std::string text = section.substr(line + 1, next == std::string::npos ? std::string::npos : next - line - 1);
        // "<bucket>: \t 0x<index> \t name \t name \t "
        std::size_t at = text.find(" \t ", text.find(" \t ") + 3);
        while (at != std::string::npos && at + 3 < text.size()) {
            const std::size_t end = text.find(" \t ", at + 3);
            if (end == std::string::npos) break;
            names.push_back(text.substr(at + 3, end - at - 3));
            at = end;
        }
        line = next;
    }
    return names;
}

bench::LargeElfShape small_shape(bench::HashStyle style = bench::HashStyle::sysv, bool stale = false) {
    bench::LargeElfShape shape;
    shape.dynamic_symbols = 600;
    shape.symbols = 1500;
    shape.relocations = 300;
    shape.sections = 40;
    shape.debug_units = 3;
    shape.hash_style = style;
    shape.stale_names = stale;
    return shape;
}

TEST(LargeElfGenerator, SmallFileIsReportedRebuiltAndReadAsIs) {
    const bench::LargeElfShape shape = small_shape();
    ScratchDir dir;
    const auto bytes = bench::make_large_elf(shape);
    dir.write("lib.so", bytes);

    const RunResult report_run = test::run_tool(dir, {"lib.so"});
    ASSERT_EQ(report_run.status, 0) << report_run.err;
    EXPECT_EQ(report_run.out, "Dependancies:\n\tlibc.so\n\tlibm.so\n");
    const std::string report = dir.read_text("out.txt");
    EXPECT_EQ(report.find("Changed."), std::string::npos);
    EXPECT_EQ(report.find(kDamagedMarker), std::string::npos);
    // Every name is found (a symbol without a type or a binding text is fine).
    EXPECT_EQ(report.find("Name:\t(null)"), std::string::npos);
    EXPECT_EQ(report.find(" (null)"), std::string::npos);
    EXPECT_NE(report.find("Total 40 sections! \n"), std::string::npos);
    EXPECT_NE(report.find("Total 1500 symbols! \n"), std::string::npos);
    EXPECT_NE(report.find("DW_AT_producer: \tquorvix bench generator 1.0 \n"), std::string::npos);
    EXPECT_EQ(occurrences(between(report, ".rel.dyn====", "rel end"), "\n --------------------------------- \n"), 300u);
    EXPECT_NE(report.find("R_ARM_GLOB_DAT\t net_socket_"), std::string::npos) << "relocations name their symbols";

    // Every named dynamic symbol stands on exactly one chain.
    const std::vector<std::string> names = hash_section_names(report);
    EXPECT_EQ(names.size(), 599u);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 599u);

    const RunResult rebuild_run = test::run_tool(dir, {"-hash", "lib.so"});
    EXPECT_EQ(rebuild_run.status, 0);
    EXPECT_EQ(rebuild_run.err, "");
    EXPECT_TRUE(dir.read("lib.so") == bytes) << "the rebuild changed the generated table";

    const RunResult readelf = test::run_program(dir.path(), {"readelf", "-a", "-W", "lib.so"});
    EXPECT_EQ(readelf.status, 0);
    EXPECT_EQ(readelf.err, "");
    EXPECT_NE(readelf.out.find("Symbol table '.symtab' contains 1500 entries"), std::string::npos);
    EXPECT_NE(readelf.out.find("Symbol table '.dynsym' contains 600 entries"), std::string::npos);
}

std::uint32_t word(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16) |
           static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// The words of the first section of type `type`, found through the section
// headers; empty when there is none.
std::vector<std::uint32_t> section_words(const std::vector<std::uint8_t>& bytes, std::uint32_t type) {
    const std::uint32_t shoff = word(bytes, 32);
    const std::uint32_t count = bytes[48] | bytes[49] << 8;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t header = shoff + 40 * std::size_t{i};
        if (word(bytes, header + 4) != type) continue;
        std::vector<std::uint32_t> words(word(bytes, header + 20) / 4);
        for (std::size_t w = 0; w < words.size(); ++w) words[w] = word(bytes, word(bytes, header + 16) + 4 * w);
        return words;
    }
    return {};
}

struct StyleCase {
    const char* name;
    bench::HashStyle style;
    bool has_sysv;
};
constexpr StyleCase kGnuStyles[] = {{"gnu", bench::HashStyle::gnu, false}, {"both", bench::HashStyle::both, true}};

TEST(LargeElfGenerator, GnuTableIsLaidOutAsLldLaysIt) {
    for (const StyleCase& style : kGnuStyles) {
        SCOPED_TRACE(style.name);
        ScratchDir dir;
        const auto bytes = bench::make_large_elf(small_shape(style.style));
        dir.write("lib.so", bytes);

        // symoffset 1, a bucket per four of the 599 hashed symbols, 12 bits
        // a symbol rounded up to a power of two of words, shift 26.
        const std::vector<std::uint32_t> gnu = section_words(bytes, 0x6ffffff6);
        ASSERT_GE(gnu.size(), 4u);
        EXPECT_EQ(gnu[0], 149u);
        EXPECT_EQ(gnu[1], 1u);
        EXPECT_EQ(gnu[2], 256u);
        EXPECT_EQ(gnu[3], 26u);
        ASSERT_EQ(gnu.size(), 4u + 256 + 149 + 599);
        // The groups stand in bucket order, and only the last chain word of
        // each has its low bit set.
        std::vector<std::uint32_t> starts;
        for (std::uint32_t b = 0; b < 149; ++b) {
            const std::uint32_t start = gnu[4 + 256 + b];
            if (start == 0) continue;
            if (!starts.empty()) {
                EXPECT_GT(start, starts.back()) << "bucket " << b;
            }
            starts.push_back(start);
        }
        ASSERT_FALSE(starts.empty());
        EXPECT_EQ(starts.front(), 1u);
        starts.push_back(600);
        for (std::size_t g = 0; g + 1 < starts.size(); ++g) {
            for (std::uint32_t index = starts[g]; index < starts[g + 1]; ++index) {
                const bool ends_group = index + 1 == starts[g + 1];
                EXPECT_EQ(gnu[4 + 256 + 149 + index - 1] & 1u, ends_group ? 1u : 0u) << "symbol " << index;
            }
        }
        EXPECT_EQ(section_words(bytes, 5).empty(), !style.has_sysv);
        ASSERT_EQ(test::run_tool(dir, {"lib.so"}).status, 0);
        const std::string report = dir.read_text("out.txt");
        EXPECT_NE(report.find("Total 40 sections! \n"), std::string::npos);
        EXPECT_EQ(report.find(kDamagedMarker), std::string::npos);
        EXPECT_EQ(report.find("Changed."), std::string::npos);

        EXPECT_EQ(test::elflint_complaints(dir, "lib.so"), std::vector<std::string>{});
        const RunResult run = test::run_tool(dir, {"-gnuhash", "lib.so"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out + run.err, "Hash tables already correct, nothing written.\n");
        EXPECT_TRUE(dir.read("lib.so") == bytes);
    }
}

TEST(LargeElfGenerator, StaleNamesMakeTheRebuildsRegroup) {
    for (const StyleCase& style : kGnuStyles) {
        SCOPED_TRACE(style.name);
        ScratchDir dir;
        const auto bytes = bench::make_large_elf(small_shape(style.style, true));
        dir.write("lib.so", bytes);
        const std::vector<std::string> before = test::elflint_complaints(dir, "lib.so");
        ASSERT_FALSE(before.empty());
        EXPECT_NE(before.front().find(".gnu.hash"), std::string::npos) << before.front();

        const RunResult run = test::run_tool(dir, {"-gnuhash", "lib.so"});
        EXPECT_EQ(run.status, 0) << run.err;
        const std::string tables = style.has_sysv ? "the GNU and SysV hash tables" : "the GNU hash table";
        EXPECT_EQ(run.out.rfind("Rebuilt " + tables + "; ", 0), 0u) << run.out;
        EXPECT_NE(run.out.find(" of 599 hashed symbols moved.\n"), std::string::npos) << run.out;
        EXPECT_EQ(test::elflint_complaints(dir, "lib.so"), std::vector<std::string>{});
        const RunResult again = test::run_tool(dir, {"-gnuhash", "lib.so"});
        EXPECT_EQ(again.out, "Hash tables already correct, nothing written.\n");
        if (style.has_sysv) {
            ASSERT_EQ(test::run_tool(dir, {"lib.so"}).status, 0);
            const std::string report = dir.read_text("out.txt");
            EXPECT_NE(report.find("hash end"), std::string::npos);
            EXPECT_EQ(report.find("Changed."), std::string::npos);
        }
    }

    // A SysV table alone: the report marks the edited names until -hash
    // rebuilds the table.
    ScratchDir dir;
    const auto bytes = bench::make_large_elf(small_shape(bench::HashStyle::sysv, true));
    dir.write("lib.so", bytes);
    ASSERT_EQ(test::run_tool(dir, {"lib.so"}).status, 0);
    EXPECT_NE(dir.read_text("out.txt").find("Changed."), std::string::npos);
    EXPECT_EQ(test::run_tool(dir, {"-hash", "lib.so"}).status, 0);
    EXPECT_FALSE(dir.read("lib.so") == bytes);
    ASSERT_EQ(test::run_tool(dir, {"lib.so"}).status, 0);
    EXPECT_EQ(dir.read_text("out.txt").find("Changed."), std::string::npos);
}

// The ELF64 x86-64 variant: readelf reads it without a complaint and sees
// RELA relocations that name symbols; eu-elflint finds nothing wrong with
// its tables, which -gnuhash leaves as they are; with one name edited or
// every second, eu-elflint finds the GNU table wrong until -gnuhash
// rebuilds it.
TEST(LargeElfGenerator, Elf64FileIsReadAsIsAndRebuilt) {
    for (const StyleCase& style : kGnuStyles) {
        SCOPED_TRACE(style.name);
        bench::LargeElfShape shape = small_shape(style.style);
        shape.elf64 = true;
        ScratchDir dir;
        const auto bytes = bench::make_large_elf(shape);
        dir.write("lib.so", bytes);
        const RunResult readelf = test::run_program(dir.path(), {"readelf", "-a", "-W", "lib.so"});
        EXPECT_EQ(readelf.status, 0);
        EXPECT_EQ(readelf.err, "");
        EXPECT_NE(readelf.out.find("Class:                             ELF64"), std::string::npos);
        EXPECT_NE(readelf.out.find("Advanced Micro Devices X86-64"), std::string::npos);
        EXPECT_NE(readelf.out.find("Symbol table '.dynsym' contains 600 entries"), std::string::npos);
        EXPECT_NE(readelf.out.find("Relocation section '.rela.dyn' at offset"), std::string::npos);
        EXPECT_NE(readelf.out.find("R_X86_64_GLOB_DAT      0000"), std::string::npos);
        EXPECT_EQ(test::elflint_complaints(dir, "lib.so"), std::vector<std::string>{});
        const RunResult right = test::run_tool(dir, {"-gnuhash", "lib.so"});
        EXPECT_EQ(right.out + right.err, "Hash tables already correct, nothing written.\n");
        EXPECT_TRUE(dir.read("lib.so") == bytes);

        for (const bool one : {true, false}) {
            SCOPED_TRACE(one ? "one name edited" : "every second name edited");
            bench::LargeElfShape stale = shape;
            (one ? stale.one_name_edited : stale.stale_names) = true;
            dir.write("stale.so", bench::make_large_elf(stale));
            EXPECT_FALSE(test::elflint_complaints(dir, "stale.so").empty());
            const RunResult run = test::run_tool(dir, {"-gnuhash", "stale.so"});
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.out.rfind("Rebuilt ", 0), 0u) << run.out;
            EXPECT_EQ(test::elflint_complaints(dir, "stale.so"), std::vector<std::string>{});
        }
    }
}

}  // namespace
}  // namespace quorvix
