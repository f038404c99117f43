// The reason the tool exists, proven with real dynamic linkers: a library's
// exported name is edited after linking, the loader no longer finds it, the
// report marks it, and after -hash the loader finds it again.
//
// Needs gcc-multilib, clang, lld, libc6-dev-armel-cross and qemu-user (see
// scripts/install-deps.sh); a missing tool fails the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/loader_target.h"
#include "support/tool_runner.h"

namespace quorvix {
namespace {
using test::Bytes;
using test::Command;
using test::operator+;
using test::RunResult;
using test::ScratchDir;
using test::section_range;
using test::Target;

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
    return found;
}

std::string hash_report_of(const ScratchDir& dir, const std::string& file) {
    const RunResult r = test::run_tool(dir, {file});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string report = dir.read_text("out.txt");
    const auto start = report.find(".hash====");
    const auto end = report.find("hash end");
    EXPECT_NE(start, std::string::npos);
    EXPECT_NE(end, std::string::npos);
    return start == std::string::npos || end == std::string::npos ? "" : report.substr(start, end - start);
}

// The real library, with only the SysV hash table; a stand-in of the same
// soname that exports the edited name, for the program to link against; the
// program, which finds the real library in real/ beside it.
test::FixtureRecipe greeting_fixture(const Target& target) {
    test::FixtureRecipe fixture;
    fixture.files = {
        {"greet.c",
         "int puts(const char *);\n"
         "int hello_world(void) { puts(\"hello from the library\"); return 7; }\n"},
        {"stub.c", "int hellO_world(void) { return 0; }\n"},
        {"main.c",
         "int hellO_world(void);\n"
         "int main(void) { return hellO_world() == 7 ? 0 : 3; }\n"},
    };
    fixture.directories = {"real", "stub"};
    fixture.commands = {
        target.compiler +
            Command{"-shared", "-fPIC", "-Wl,--hash-style=sysv", "-Wl,-soname,libgreet.so", "-o", "real/libgreet.so",
                    "greet.c"} +
            target.library_extras,
        target.compiler + Command{"-shared", "-fPIC", "-Wl,-soname,libgreet.so", "-o", "stub/libgreet.so", "stub.c"},
        target.compiler + Command{"-o", "prog"} + target.program_before +
            Command{"main.c", "-Lstub", "-lgreet", "-Wl,-rpath,$ORIGIN/real"} + target.program_after,
    };
    return fixture;
}

void prove_with_real_loader(const Target& target) {
    ScratchDir dir;
    test::install_fixture(greeting_fixture(target), dir.path(), {"real/libgreet.so", "prog"});
    if (testing::Test::HasFatalFailure()) return;
    const Command run_program = target.runner + Command{"./prog"};

    // The linker's table and ours agree on every bucket.
    const std::string fresh = hash_report_of(dir, "real/libgreet.so");
    EXPECT_NE(fresh.find("hello_world \t "), std::string::npos) << fresh;
    EXPECT_EQ(count(fresh, "Changed."), 0u) << fresh;

    // Rename the export in .dynstr, as a user editing the library would.
    Bytes library = dir.read("real/libgreet.so");
    ASSERT_NE(test::edit_dynstr(library, "hello_world", "hellO_world"), 0u) << "hello_world not in .dynstr";
    dir.write("real/libgreet.so", library);

    RunResult r = test::run_program(dir.path(), run_program);
    EXPECT_NE(r.status, 0) << "the loader found the renamed symbol through the stale table";
    EXPECT_NE(r.err.find("undefined symbol: hellO_world"), std::string::npos) << r.err;

    const std::string edited = hash_report_of(dir, "real/libgreet.so");
    EXPECT_EQ(count(edited, "Changed."), 1u) << edited;
    EXPECT_EQ(count(edited, "hellO_world \t Changed.\t"), 1u) << edited;

    r = test::run_tool(dir, {"-hash", "real/libgreet.so"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");

    // Only words of the hash section's arrays changed.
    const Bytes rebuilt = dir.read("real/libgreet.so");
    ASSERT_EQ(rebuilt.size(), library.size());
    const auto [hash_start, hash_end] = section_range(library, ".hash");
    ASSERT_LT(hash_start, hash_end);
    for (std::size_t i = 0; i < library.size(); ++i) {
        if (rebuilt[i] != library[i]) {
            EXPECT_TRUE(i >= hash_start + 8 && i < hash_end) << "byte " << i << " outside the hash arrays changed";
        }
    }

    r = test::run_program(dir.path(), run_program);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "hello from the library\n");

    const std::string after = hash_report_of(dir, "real/libgreet.so");
    EXPECT_NE(after.find("hellO_world \t "), std::string::npos) << after;
    EXPECT_EQ(count(after, "Changed."), 0u) << after;
}

TEST(RealLoader, I386LibraryWithEditedName) { prove_with_real_loader(test::kI386); }

TEST(RealLoader, ArmLibraryWithEditedName) { prove_with_real_loader(test::kArm); }

}  // namespace
}  // namespace quorvix
