// A real ARM shared object, linked by clang and lld at test time: the
// dynamic entries, relocations and needed libraries the tool reports must
// name what readelf names.
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "support/tool_runner.h"

namespace quorvix {
namespace {
using test::RunResult;
using test::ScratchDir;

const std::string kSep = "\n --------------------------------- \n";

void build_library(const ScratchDir& dir, const std::string& name, const std::string& source,
                   const std::vector<std::string>& needed) {
    dir.write(name + ".c", source);
    std::vector<std::string> argv = {"clang", "--target=armv7a-linux-gnueabi", "-fPIC", "-nostdlib", "-shared",
                                     "-fuse-ld=lld", "-Wl,-soname," + name, "-o", name, name + ".c"};
    argv.insert(argv.end(), needed.begin(), needed.end());
    const RunResult r = test::run_program(dir.path(), argv);
    ASSERT_EQ(r.status, 0) << "clang failed: " << r.err;
}

std::vector<std::string> words_of(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

std::string bracketed(const std::string& line) {
    const auto open = line.find('[');
    const auto close = line.find(']', open);
    return line.substr(open + 1, close - open - 1);
}

std::string without_leading_zeros(const std::string& hex) {
    const auto first = hex.find_first_not_of('0');
    return first == std::string::npos ? "0" : hex.substr(first);
}

TEST(ArmSharedObject, NamesAgreeWithReadelf) {
    ScratchDir dir;
    build_library(dir, "libdep.so", "int dep_value = 7;\nint dep_counter;\n", {});
    build_library(dir, "libother.so", "int other_value;\n", {});
    // A pointer initialised to an external symbol needs R_ARM_ABS32; reading
    // an external variable through the GOT needs R_ARM_GLOB_DAT.
    build_library(dir, "libmain.so",
                  "extern int dep_value, dep_counter, other_value;\n"
                  "int *value_pointer = &dep_value;\n"
                  "int *other_pointer = &other_value;\n"
                  "int read_counter(void) { return dep_counter; }\n",
                  {"libdep.so", "libother.so"});

    const RunResult readelf = test::run_program(dir.path(), {"readelf", "-d", "-r", "-W", "libmain.so"});
    ASSERT_EQ(readelf.status, 0) << readelf.err;

    std::vector<std::string> needed;
    std::string soname;
    std::string expected_relocations;
    bool in_rel_dyn = false;
    int glob_dat = 0, abs32 = 0;
    std::istringstream lines(readelf.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("(NEEDED)") != std::string::npos) needed.push_back(bracketed(line));
        if (line.find("(SONAME)") != std::string::npos) soname = bracketed(line);
        if (line.rfind("Relocation section", 0) == 0) {
            in_rel_dyn = line.find("'.rel.dyn'") != std::string::npos;
            std::getline(lines, line);  // column titles
            continue;
        }
        const std::vector<std::string> words = words_of(line);
        if (!in_rel_dyn || words.size() < 3) continue;
        // Offset, Info, Type[, Sym. Value, Symbol's Name]
        const std::uint32_t info = static_cast<std::uint32_t>(std::stoul(words[1], nullptr, 16));
        std::ostringstream entry;
        entry << "0x" << without_leading_zeros(words[0]) << ": \t 0x" << std::hex << (info >> 8) << " \t 0x"
              << (info & 0xff) << " \t";
        if ((info & 0xff) == 21 || (info & 0xff) == 2) {
            ASSERT_EQ(words.size(), 5u) << line;
            entry << words[2] << "\t " << words[4];
            ((info & 0xff) == 21 ? glob_dat : abs32)++;
        }
        expected_relocations += entry.str() + kSep;
    }
    ASSERT_EQ(needed, (std::vector<std::string>{"libdep.so", "libother.so"})) << readelf.out;
    ASSERT_EQ(soname, "libmain.so");
    ASSERT_EQ(glob_dat, 1) << readelf.out;
    ASSERT_EQ(abs32, 2) << readelf.out;

    const RunResult r = test::run_tool(dir, {"libmain.so"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Dependancies:\n\tlibdep.so\n\tlibother.so\n");

    const std::string report = test::without_carriage_returns(dir.read_text("out.txt"));
    std::vector<std::string> reported_needed;
    std::string reported_soname;
    std::istringstream report_lines(report);
    for (std::string line; std::getline(report_lines, line);) {
        if (line.rfind("DT_NEEDED, needed library: ", 0) == 0) reported_needed.push_back(line.substr(27));
        if (line.rfind("DT_SONAME, shared object name: ", 0) == 0) reported_soname = line.substr(31);
    }
    EXPECT_EQ(reported_needed, needed);
    EXPECT_EQ(reported_soname, soname + " ");
    const std::string relocation_section = "\n ========================.rel.dyn==================================== \n" +
                                           expected_relocations + "\n ----------------rel end--------------- \n";
    EXPECT_NE(report.find(relocation_section), std::string::npos) << report;
}

}  // namespace
}  // namespace quorvix
