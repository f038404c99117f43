// A real ARM shared object, linked by clang and lld at test time: the
// dynamic entries, relocations and needed libraries the tool reports must
// name what readelf names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/readelf_checks.h"
#include "support/readelf_view.h"
#include "support/tool_runner.h"

namespace quorvix {
namespace {
using test::RunResult;
using test::ScratchDir;

// Writes `source` into the scratch directory and compiles it with clang for 32-bit ARM as
// position-independent code, without the standard libraries, into a shared object linked by lld
// whose soname is the file name itself. A fatal ASSERT here returns only from this helper, so the
// test goes on to its own checks and fails there.
void build_library(const ScratchDir& dir, const std::string& name, const std::string& source,
                   const std::vector<std::string>& needed) {
    dir.write(name + ".c", source);
    std::vector<std::string> argv = {
        "clang",        "--target=armv7a-linux-gnueabi", "-fPIC", "-nostdlib", "-shared",
        "-fuse-ld=lld", "-Wl,-soname," + name,           "-o",    name,        name + ".c"};
    // The needed libraries go after the source as plain link inputs, named relative to the scratch
    // directory; each one becomes a NEEDED entry, in the order given here.
    argv.insert(argv.end(), needed.begin(), needed.end());
    const RunResult r = test::run_program(dir.path(), argv);
    ASSERT_EQ(r.status, 0) << "clang failed: " << r.err;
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

    // The readelf view is what the tool's output is held to: needed libraries, soname and
    // relocations are all taken from it.
    const test::ReadelfView view = test::read_with_readelf(dir.path(), "libmain.so");
    std::vector<std::string> needed;
    std::string soname;
    for (const test::ReadelfDynamicEntry& entry : view.dynamic) {
        if (entry.type == "NEEDED") needed.push_back(entry.name);
        if (entry.type == "SONAME") soname = entry.name;
    }
    // Only relocations that name a symbol are counted. The low byte of r_info is the ELF32
    // relocation type, so each count needs readelf's type name and the type number to agree.
    int glob_dat = 0, abs32 = 0;
    for (const test::ReadelfRelocationTable& table : view.relocations) {
        if (table.section != ".rel.dyn") continue;
        for (const test::ReadelfRelocation& r : table.entries) {
            // readelf's names for the two types the tool names.
            if (r.type == "R_ARM_GLOB_DAT" && (r.info & 0xff) == 21 && !r.symbol.empty()) ++glob_dat;
            if (r.type == "R_ARM_ABS32" && (r.info & 0xff) == 2 && !r.symbol.empty()) ++abs32;
        }
    }
    // These asserts check the library itself before the tool runs: two pointers initialised to
    // external symbols make two ABS32 entries, and the GOT read makes one GLOB_DAT. A toolchain
    // that lays the library out differently fails here and not in the comparison below.
    ASSERT_EQ(needed, (std::vector<std::string>{"libdep.so", "libother.so"}));
    ASSERT_EQ(soname, "libmain.so");
    ASSERT_EQ(glob_dat, 1);
    ASSERT_EQ(abs32, 2);

    const test::ReportRun run = test::report_on(dir, "libmain.so");
    ASSERT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(run.console, "Dependancies:\n\tlibdep.so\n\tlibother.so\n");
    EXPECT_EQ(test::reported_needed(run.report), needed);
    // The soname line ends in a space before its newline, and it is matched with the newline on
    // each side so that only a whole line counts.
    EXPECT_NE(run.report.find("\nDT_SONAME, shared object name: " + soname + " \n"), std::string::npos);
    const std::string relocations = test::expected_relocation_section(view, dir.read("libmain.so"));
    // This check keeps the next one honest: if the expected section came out empty, find would
    // match at position 0 and the comparison with the report would pass on nothing.
    EXPECT_NE(relocations.find("R_ARM_GLOB_DAT\t dep_counter"), std::string::npos) << relocations;
    EXPECT_NE(run.report.find(relocations), std::string::npos) << run.report;
}

}  // namespace
}  // namespace quorvix
