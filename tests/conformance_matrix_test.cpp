// Real ELF32 files, made at test time by Debian's toolchains for several
// machines, and a sample of the distribution's own 32-bit libraries: for
// each, the tool must finish cleanly (status 0, nothing on the error
// stream; in the sanitizer build that means ASan and UBSan found nothing),
// and every number its section, program header, symbol, dynamic and
// relocation reports print must agree with readelf on the same file.
//
// Needs clang, lld, llvm (llvm-strip), binutils (readelf, strip),
// gcc-multilib, libc6-i386 and libc6-armel-cross: see
// scripts/install-deps.sh. A missing tool fails the build step, and so the
// test.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "report/section_report.h"
#include "support/fixture_cache.h"
#include "support/readelf_checks.h"
#include "support/readelf_view.h"
#include "support/report_harness.h"
#include "support/report_text.h"
#include "support/tool_runner.h"

namespace quorvix {
namespace {
using test::Command;
using test::ReadelfView;
using test::ReportRun;
using test::operator+;
using test::ScratchDir;

// The library: a common symbol, a weak undefined one, a pointer to a
// preemptible variable (an absolute dynamic relocation), data reached
// through the GOT, a call through the PLT, floating point for the float ABI.
constexpr const char* kLibrarySource = R"(extern int printf(const char *, ...);
extern void hook(void) __attribute__((weak));
int counter;
static int calls;
const char *greeting = "hello";
int *counter_pointer = &counter;
static int bump(void) { return ++calls; }
double scaled(double x) { return x * 2.5; }
int hello_world(void) { if (hook) hook(); bump(); return printf("%s %d\n", greeting, counter); }
)";

// Without a C library, a stand-in for the one function the library needs.
constexpr const char* kStubSource = "int printf(const char *format, ...) { (void)format; return 0; }\n";

constexpr const char* kProgramSource = R"(extern int hello_world(void);
extern int counter;
int *watch = &counter;
#ifdef FREESTANDING
void _start(void) { counter = 3; hello_world(); for (;;) {} }
#else
int main(void) { counter = 3; return hello_world() > 0 ? 0 : 1; }
#endif
)";

struct Toolchain {
    const char* name;
    Command compiler;
    bool freestanding;  // clang and lld without a C library; else gcc with glibc
    bool gnu_hash;      // lld refuses a GNU hash table for MIPS
    const char* strip;
};

// Names the parameter in test output.
void PrintTo(const Toolchain& toolchain, std::ostream* out) { *out << toolchain.name; }

// One file of the matrix: how to make it, or which file to strip.
struct Recipe {
    std::string file;
    Command command;         // compiler arguments after the toolchain's own
    std::string strip_from;  // instead: a stripped copy of this file
};

std::vector<Recipe> recipes_for(const Toolchain& t) {
    std::vector<Recipe> recipes;
    const Command shared = {"-shared", "-fPIC"};
    if (t.freestanding) {
        const Command link = {"-nostdlib", "-fuse-ld=lld"};
        // Programs stand on their own _start; the library's soft-float helper
        // calls stay undefined, as they would be resolved by a C library.
        const Command program = link + Command{"-DFREESTANDING", "-Wl,-e,_start",  "-Wl,--allow-shlib-undefined",
                                               "program.c",      "libgreeting.so", "libstub.so"};
        recipes = {
            {"greeting.o", {"-c", "-fPIC", "-fcommon", "-gdwarf-4", "-o", "greeting.o", "greeting.c"}, ""},
            {"libstub.so", shared + link + Command{"-Wl,-soname,libstub.so", "-o", "libstub.so", "stub.c"}, ""},
            {"libgreeting.so",
             shared + link +
                 Command{"-gdwarf-5", "-Wl,--hash-style=sysv", "-Wl,-soname,libgreeting.so", "-o", "libgreeting.so",
                         "greeting.c", "libstub.so"},
             ""},
            {"greeting-pie", Command{"-fPIE", "-pie", "-gdwarf-4", "-o", "greeting-pie"} + program, ""},
            {"greeting-exe", Command{"-fno-pic", "-no-pie", "-o", "greeting-exe"} + program, ""},
            {"libgreeting-stripped.so", {}, "libgreeting.so"},
        };
        if (t.gnu_hash) {
            recipes.push_back({"libgreeting-both.so",
                               shared + link +
                                   Command{"-gdwarf-2", "-Wl,--hash-style=both", "-o", "libgreeting-both.so",
                                           "greeting.c", "libstub.so"},
                               ""});
        }
    } else {
        recipes = {
            {"greeting.o", {"-c", "-fPIC", "-fcommon", "-gdwarf-2", "-o", "greeting.o", "greeting.c"}, ""},
            {"libgreeting.so",
             shared + Command{"-gdwarf-4", "-Wl,--hash-style=sysv", "-Wl,-soname,libgreeting.so", "-o",
                              "libgreeting.so", "greeting.c"},
             ""},
            {"libgreeting-both.so",
             shared + Command{"-gdwarf-5", "-Wl,--hash-style=both", "-o", "libgreeting-both.so", "greeting.c"}, ""},
            {"greeting-pie", {"-fPIE", "-pie", "-gdwarf-5", "-o", "greeting-pie", "program.c", "libgreeting.so"}, ""},
            {"greeting-exe",
             {"-fno-pie", "-no-pie", "-gdwarf-2", "-o", "greeting-exe", "program.c", "libgreeting.so"},
             ""},
            {"greeting-static", {"-static", "-o", "greeting-static", "program.c", "greeting.c"}, ""},
            {"greeting-exe-stripped", {}, "greeting-exe"},
        };
    }
    return recipes;
}

// The toolchain's files, built once for every test process.
void install_files(const ScratchDir& dir, const Toolchain& t, const std::vector<Recipe>& recipes) {
    test::FixtureRecipe fixture;
    fixture.files = {{"greeting.c", kLibrarySource}, {"stub.c", kStubSource}, {"program.c", kProgramSource}};
    std::vector<std::string> files;
    for (const Recipe& recipe : recipes) {
        if (recipe.strip_from.empty()) {
            fixture.commands.push_back(t.compiler + recipe.command);
        } else {
            fixture.commands.push_back({"cp", recipe.strip_from, recipe.file});
            fixture.commands.push_back({t.strip, "--strip-all", recipe.file});
        }
        files.push_back(recipe.file);
    }
    test::install_fixture(fixture, dir.path(), files);
}

// Everything about one file, checked; returns the report for further looks.
std::string check_file(const ScratchDir& dir, const std::string& file) {
    SCOPED_TRACE(file);
    const test::Bytes bytes = dir.read(file);
    const ReadelfView view = test::read_with_readelf(dir.path(), file);
    const ReportRun run = test::report_on(dir, file);
    test::expect_report_matches_readelf(view, bytes, run);

    // The section report records where ".debug_abbrev" lies, for the
    // debug-info summary.
    if (const test::ReadelfSection* abbrev = view.section(".debug_abbrev"); abbrev && !view.header.big_endian()) {
        test::ReportHarness harness(bytes);
        report_sections(harness.ctx());
        EXPECT_EQ(harness.ctx().abbrev_offset, abbrev->offset);
        EXPECT_EQ(harness.ctx().abbrev_size, abbrev->size);
    }
    return run.report;
}

bool is_big_endian(const ScratchDir& dir, const std::string& file) { return dir.read(file).at(5) == 2; }

class ConformanceMatrix : public ::testing::TestWithParam<Toolchain> {};

TEST_P(ConformanceMatrix, ReportsAgreeWithReadelf) {
    const Toolchain& toolchain = GetParam();
    ScratchDir dir;
    const std::vector<Recipe> recipes = recipes_for(toolchain);
    install_files(dir, toolchain, recipes);
    if (HasFatalFailure()) return;
    std::map<std::string, std::string> reports;
    for (const Recipe& recipe : recipes) reports[recipe.file] = check_file(dir, recipe.file);

    // The object leaves the common symbol to the linker; the library
    // allocates it. (A big-endian file shows no symbols at all.)
    if (!is_big_endian(dir, "greeting.o")) {
        EXPECT_NE(
            reports["greeting.o"].find("Name:\tcounter\nValue:\t0x4\nSize:\t0x4\nBind:\t(null)\nType:\tSTT_OBJECT\n"
                                       "Other:\t0x0\nSection index:\tSHN_COMMON\n"),
            std::string::npos);
        EXPECT_NE(reports["libgreeting.so"].find("Name:\tcounter\n"), std::string::npos);
        EXPECT_EQ(reports["libgreeting.so"].find("SHN_COMMON"), std::string::npos);
    }
}

const Toolchain kToolchains[] = {
    {"ArmV5SoftFloat",
     {"clang", "--target=arm-linux-gnueabi", "-march=armv5te", "-mfloat-abi=soft"},
     true,
     true,
     "llvm-strip"},
    {"ArmV7HardFloat",
     {"clang", "--target=armv7a-linux-gnueabihf", "-mfloat-abi=hard", "-mfpu=vfpv3-d16"},
     true,
     true,
     "llvm-strip"},
    {"I386", {"clang", "--target=i386-linux-gnu"}, true, true, "llvm-strip"},
    {"MipsLittleEndian", {"clang", "--target=mipsel-linux-gnu"}, true, false, "llvm-strip"},
    {"MipsBigEndian", {"clang", "--target=mips-linux-gnu"}, true, false, "llvm-strip"},
    {"PowerPcBigEndian", {"clang", "--target=powerpc-linux-gnu"}, true, true, "llvm-strip"},
    {"RiscV32", {"clang", "--target=riscv32-unknown-linux-gnu"}, true, true, "llvm-strip"},
    {"GccI386", {"gcc", "-m32"}, false, true, "strip"},
};

INSTANTIATE_TEST_SUITE_P(Toolchains, ConformanceMatrix, ::testing::ValuesIn(kToolchains),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A handful of the distribution's own 32-bit libraries, linked by GNU ld
// with its C library's full set of dynamic tags and relocations.
TEST(DistributionLibraries, ReportsAgreeWithReadelf) {
    const std::vector<std::string> samples = {
        "/usr/lib32/libc.so.6",
        "/usr/lib32/libm.so.6",
        "/usr/lib32/ld-linux.so.2",
        "/usr/lib32/crt1.o",
        "/usr/arm-linux-gnueabi/lib/libc.so.6",
        "/usr/arm-linux-gnueabi/lib/libm.so.6",
        "/usr/arm-linux-gnueabi/lib/ld-linux.so.3",
    };
    ScratchDir dir;
    int index = 0;
    for (const std::string& sample : samples) {
        // The tool opens its input for writing too: work on a copy.
        const std::string copy = std::to_string(index++) + "-" + std::filesystem::path(sample).filename().string();
        ASSERT_TRUE(std::filesystem::exists(sample)) << sample << " missing: see scripts/install-deps.sh";
        std::filesystem::copy_file(std::filesystem::canonical(sample), dir / copy);
        SCOPED_TRACE(sample);
        check_file(dir, copy);
    }
}

// The binary the matrix runs is the one this build made: in the sanitizer
// build it is instrumented (ASan answers for it), in the other it is not.
TEST(ToolUnderTest, IsThisBuildsOwn) {
    ScratchDir dir;
    std::vector<std::string> command = {"env", "ASAN_OPTIONS=help=1"};
    for (const std::string& word : test::tool_command()) command.push_back(word);
    const test::RunResult r = test::run_program(dir.path(), command);
    const bool instrumented = r.err.find("AddressSanitizer") != std::string::npos;
#ifdef QUORVIX_SANITIZED_BUILD
    EXPECT_TRUE(instrumented) << "the sanitizer build runs an uninstrumented tool";
#else
    EXPECT_FALSE(instrumented) << r.err;
#endif
    EXPECT_NE(r.out.find("Usage:"), std::string::npos);
}

}  // namespace
}  // namespace quorvix
