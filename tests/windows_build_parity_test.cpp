// The Windows build against the Linux build, run by run on the same files:
// same exit status, same console text apart from CR LF, an out.txt that is
// the Linux one with every LF turned into CR LF, and the same bytes after a
// rebuild. Holds for every report writer without restating what it prints.
//
// Runs in the Wine pass (scripts/test-windows.sh), where QUORVIX_BINARY is
// Quorvix.exe; the Linux build is the one this test binary was built with.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/elf_builder.h"
#include "support/tool_runner.h"

namespace quorvix {
namespace {
using test::Bytes;
using test::ElfBuilder;
using test::RunResult;
using test::ScratchDir;

std::string with_carriage_returns(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out.push_back('\r');
        out.push_back(c);
    }
    return out;
}

struct Outcome {
    RunResult run;
    bool has_report = false;
    std::string report;
    Bytes input;
};

// Runs a build directly (not through run_tool, which evens out line ends),
// in a directory of its own holding only the input.
Outcome run_build(const std::vector<std::string>& command, const Bytes& input, const std::string& option) {
    ScratchDir dir;
    dir.write("input.so", input);
    std::vector<std::string> argv = command;
    argv.push_back(option);
    argv.push_back("input.so");
    Outcome outcome;
    outcome.run = test::run_program(dir.path(), argv);
    outcome.has_report = dir.exists("out.txt");
    if (outcome.has_report) outcome.report = dir.read_text("out.txt");
    outcome.input = dir.read("input.so");
    return outcome;
}

void expect_same_outcome(const std::string& what, const Bytes& input) {
    for (const std::string option : {"-r", "-hash"}) {
        const Outcome linux_run = run_build({QUORVIX_DEFAULT_BINARY}, input, option);
        const Outcome windows_run = run_build(test::tool_command(), input, option);
        SCOPED_TRACE(what + " " + option);
        EXPECT_EQ(windows_run.run.status, linux_run.run.status);
        EXPECT_EQ(test::without_carriage_returns(windows_run.run.out), linux_run.run.out);
        EXPECT_EQ(test::without_carriage_returns(windows_run.run.err), linux_run.run.err);
        ASSERT_EQ(windows_run.has_report, linux_run.has_report);
        // Compared whole, not line by line: a missing or extra CR anywhere fails.
        EXPECT_TRUE(windows_run.report == with_carriage_returns(linux_run.report))
            << "out.txt differs beyond line ends; Linux report:\n"
            << linux_run.report;
        EXPECT_TRUE(windows_run.input == linux_run.input) << "the input file differs after the run";
    }
}

// Real files from the compiler: every kind of table the report covers.
Bytes compiled(const ScratchDir& dir, const std::string& name, const std::vector<std::string>& flags) {
    dir.write(name + ".c", std::string("extern int printf(const char *, ...);\n"
                                       "const char *greeting = \"hello\";\n"
                                       "int counter;\n"
                                       "int hello_world(void) { return printf(\"%s %d\\n\", greeting, counter); }\n"
                                       "void _start(void) { hello_world(); }\n"));
    std::vector<std::string> argv = {"clang", "-g", "-O1", "-fuse-ld=lld"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.insert(argv.end(), {"-o", name, name + ".c"});
    const RunResult built = test::run_program(dir.path(), argv);
    EXPECT_EQ(built.status, 0) << built.err;
    return dir.read(name);
}

TEST(WindowsBuildParity, ReportsAndRebuildsMatchTheLinuxBuild) {
    if (!test::tool_is_windows_build()) GTEST_SKIP() << "compares Quorvix.exe with this build: set QUORVIX_BINARY";

    ScratchDir build_dir;
    struct Fixture {
        std::string what;
        Bytes bytes;
    };
    std::vector<Fixture> fixtures = {
        {"ARM shared object",
         compiled(build_dir, "libarm.so",
                  {"--target=armv7a-linux-gnueabi", "-fPIC", "-nostdlib", "-shared", "-Wl,--hash-style=sysv",
                   "-Wl,-soname,libarm.so", "-Wl,--allow-shlib-undefined"})},
        {"x86 executable with an interpreter",
         compiled(build_dir, "exe386",
                  {"--target=i386-linux-gnu", "-nostdlib", "-pie", "-Wl,--hash-style=sysv",
                   "-Wl,--dynamic-linker=/lib/ld-linux.so.2", "-Wl,--unresolved-symbols=ignore-all"})},
        {"ARM relocatable object", compiled(build_dir, "object.o", {"--target=armv7a-linux-gnueabi", "-c"})},
        {"built header and sections", ElfBuilder().build()},
        {"bare header", ElfBuilder().without_null_section().without_section_names().build()},
        {"not ELF", Bytes(200, 'x')},
        {"shorter than a header", Bytes(51, 0x7f)},
    };
    // Damaged copies: tables cut off part-way through.
    const Bytes& library = fixtures.front().bytes;
    for (std::size_t keep : {library.size() / 2, library.size() - 7, std::size_t{300}}) {
        fixtures.push_back({"ARM shared object cut to " + std::to_string(keep) + " bytes",
                            Bytes(library.begin(), library.begin() + static_cast<std::ptrdiff_t>(keep))});
    }
    // A stale hash table, so that the rebuild has something to change.
    Bytes stale = library;
    for (const char* name : {"hello_world", "greeting"}) {
        const std::string text(name);
        const auto at = std::search(stale.begin(), stale.end(), text.begin(), text.end());
        ASSERT_NE(at, stale.end()) << name;
        *at = static_cast<std::uint8_t>(*at ^ 0x20);
    }
    fixtures.push_back({"ARM shared object with renamed symbols", stale});

    for (const Fixture& fixture : fixtures) expect_same_outcome(fixture.what, fixture.bytes);
}

}  // namespace
}  // namespace quorvix
