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

#include "elf/image.h"
#include "elf/lookup.h"
#include "elf/records.h"
#include "support/tool_runner.h"

namespace quorvix {
namespace {
using test::Bytes;
using test::RunResult;
using test::ScratchDir;
using Command = std::vector<std::string>;

const std::string kArmRoot = "/usr/arm-linux-gnueabi";

// How one target builds a shared library and a program with its C library,
// and how it runs the program on this machine.
struct Target {
    const char* name;
    Command compiler;
    Command library_extras;  // linked into each library
    Command program_before;  // before the program's sources
    Command program_after;   // after its libraries
    Command runner;
};

const Target kI386{
    "i386",
    {"gcc", "-m32"},
    {},
    {},
    {},
    {"qemu-i386", "-L", "/"},
};

// Debian's ARM C library comes without a GCC cross runtime, so the start
// files and libraries are named directly.
const Target kArm{
    "arm",
    {"clang", "--target=arm-linux-gnueabi", "-march=armv5te", "-fuse-ld=lld", "-nostdlib", "-L" + kArmRoot + "/lib"},
    {kArmRoot + "/lib/libc.so.6"},
    {kArmRoot + "/lib/crt1.o", kArmRoot + "/lib/crti.o"},
    {kArmRoot + "/lib/libc.so.6", kArmRoot + "/lib/libc_nonshared.a", kArmRoot + "/lib/crtn.o",
     "-Wl,-dynamic-linker,/lib/ld-linux.so.3"},
    {"qemu-arm", "-L", kArmRoot},
};

Command operator+(Command left, const Command& right) {
    left.insert(left.end(), right.begin(), right.end());
    return left;
}

void build(const ScratchDir& dir, const Command& command) {
    const RunResult r = test::run_program(dir.path(), command);
    ASSERT_EQ(r.status, 0) << command[0] << " " << command.back() << ":\n" << r.err;
}

// The file range of the section called `name`, found through the section
// headers and the section-name table.
std::pair<std::size_t, std::size_t> section_range(Bytes& bytes, const std::string& name) {
    const Image image(reinterpret_cast<std::byte*>(bytes.data()), bytes.size());
    const Elf32_Ehdr header = elf_header(image);
    const auto names = section_header_at(image, header.e_shstrndx);
    for (std::uint32_t i = 0; names && i < header.e_shnum; ++i) {
        const auto section = section_header_at(image, i);
        if (section && image.string_at(FileOffset{names->sh_offset} + section->sh_name) == name) {
            return {section->sh_offset, std::size_t{section->sh_offset} + section->sh_size};
        }
    }
    return {0, 0};
}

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

void prove_with_real_loader(const Target& target) {
    ScratchDir dir;
    dir.write("greet.c", std::string("int puts(const char *);\n"
                                     "int hello_world(void) { puts(\"hello from the library\"); return 7; }\n"));
    dir.write("stub.c", std::string("int hellO_world(void) { return 0; }\n"));
    dir.write("main.c", std::string("int hellO_world(void);\n"
                                    "int main(void) { return hellO_world() == 7 ? 0 : 3; }\n"));
    std::filesystem::create_directory(dir / "real");
    std::filesystem::create_directory(dir / "stub");

    // The real library, with only the SysV hash table; a stand-in of the same
    // soname that exports the edited name, for the program to link against.
    build(dir, target.compiler + Command{"-shared", "-fPIC", "-Wl,--hash-style=sysv", "-Wl,-soname,libgreet.so", "-o",
                                         "real/libgreet.so", "greet.c"} +
                   target.library_extras);
    build(dir, target.compiler + Command{"-shared", "-fPIC", "-Wl,-soname,libgreet.so", "-o", "stub/libgreet.so",
                                         "stub.c"});
    build(dir, target.compiler + Command{"-o", "prog"} + target.program_before +
                   Command{"main.c", "-Lstub", "-lgreet", "-Wl,-rpath," + (dir / "real").string()} +
                   target.program_after);
    if (testing::Test::HasFatalFailure()) return;
    const Command run_program = target.runner + Command{"./prog"};

    // The linker's table and ours agree on every bucket.
    const std::string fresh = hash_report_of(dir, "real/libgreet.so");
    EXPECT_NE(fresh.find("hello_world \t "), std::string::npos) << fresh;
    EXPECT_EQ(count(fresh, "Changed."), 0u) << fresh;

    // Rename the export in .dynstr, as a user editing the library would.
    Bytes library = dir.read("real/libgreet.so");
    const auto [dynstr_start, dynstr_end] = section_range(library, ".dynstr");
    const std::string old_name("\0hello_world\0", 13);
    const auto at = std::search(library.begin() + static_cast<std::ptrdiff_t>(dynstr_start),
                                library.begin() + static_cast<std::ptrdiff_t>(dynstr_end), old_name.begin(),
                                old_name.end());
    ASSERT_NE(at, library.begin() + static_cast<std::ptrdiff_t>(dynstr_end)) << "hello_world not in .dynstr";
    at[5] = 'O';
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

TEST(RealLoader, I386LibraryWithEditedName) { prove_with_real_loader(kI386); }

TEST(RealLoader, ArmLibraryWithEditedName) { prove_with_real_loader(kArm); }

}  // namespace
}  // namespace quorvix
