// The benchmark's generator, at a small size: its file must be one the tool
// reports on in full, without a mark, a damaged line or a name it cannot find; one
// that readelf reads without a complaint; and one whose hash table the
// rebuild leaves byte for byte as it was (its chains ascend, as the rebuild
// lays them). Otherwise the benchmark would time something else.
#include <gtest/gtest.h>

#include <set>

#include "large_elf.h"
#include "report/framing.h"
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

TEST(LargeElfGenerator, SmallFileIsReportedRebuiltAndReadAsIs) {
    bench::LargeElfShape shape;
    shape.dynamic_symbols = 600;
    shape.symbols = 1500;
    shape.relocations = 300;
    shape.sections = 40;
    shape.debug_units = 3;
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

}  // namespace
}  // namespace quorvix
