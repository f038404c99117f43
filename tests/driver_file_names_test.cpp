// File names as the platform's runtime hands them over, on every build: a
// name is taken literally, whole, and must name a file on a disk.
#include <gtest/gtest.h>

#include <string>

#include "support/elf_builder.h"
#include "support/tool_runner.h"

namespace quorvix {
namespace {
using test::ElfBuilder;
using test::RunResult;
using test::ScratchDir;

// The failure line that each failed open prints on standard output; the reason follows on standard
// error.
const std::string kOpenFailed = "Open source file failed!\n";

TEST(DriverFileNames, WildcardsAreNotExpanded) {
    ScratchDir dir;
    dir.write("lib.so", ElfBuilder().build());
    // Each pattern would match lib.so if it were expanded, so a success here would mean the name
    // was globbed; instead the error echoes the pattern as given.
    for (const std::string pattern : {"*.so", "l?b.so", "lib.s*"}) {
        for (const std::string mode : {"-r", "-hash"}) {
            const RunResult r = run_tool(dir, {mode, pattern});
            EXPECT_EQ(r.status, 1) << pattern << mode;
            EXPECT_EQ(r.out, kOpenFailed) << pattern << mode;
            EXPECT_EQ(r.err, "quorvix: " + pattern + ": No such file or directory\n") << pattern << mode;
        }
    }
    // No report is created in either mode when the input cannot be opened.
    EXPECT_FALSE(dir.exists("out.txt"));
}

TEST(DriverFileNames, NameWithSpacesIsOneArgument) {
    ScratchDir dir;
    dir.write("my lib.so", ElfBuilder().build());
    const RunResult r = run_tool(dir, {"-r", "my lib.so", "ignored"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // rfind with position 0 can only match at the start, so this checks that the report begins
    // with the type line.
    EXPECT_EQ(dir.read_text("out.txt").rfind("Type:\t\tDYN (Shared object file)\n", 0), 0u);
}

TEST(DriverFileNames, DeviceIsNotAFileToMap) {
    ScratchDir dir;
    // Each platform's null device exists but is not a regular file, so the open is refused for
    // that reason.
    const std::string device = test::tool_is_windows_build() ? "NUL" : "/dev/null";
    for (const std::string mode : {"-r", "-hash"}) {
        const RunResult r = run_tool(dir, {mode, device});
        EXPECT_EQ(r.status, 1) << mode;
        EXPECT_EQ(r.out, kOpenFailed) << mode;
        EXPECT_EQ(r.err, "quorvix: " + device + ": not a regular file\n") << mode;
    }
    EXPECT_FALSE(dir.exists("out.txt"));
}

}  // namespace
}  // namespace quorvix
