// -rename proven with real dynamic linkers (glibc on i386, ARM, x86-64,
// AArch64 and RISC-V 64), one pair that fits in place: a renamed export is
// found under its new name (by the programs that import it and by dlsym and
// dlvsym, where it was) and under the old one again after renaming back, a
// renamed import makes the library call another function of the C library;
// .dynstr changes only within the old name's bytes and every relocation
// names the symbol it named before. Then the refusals that remain, on
// libraries of both classes. Batches and names that grow the string table:
// rename_growth_loader_test.cpp.
//
// Needs gcc-multilib, clang, lld, the cross C libraries, qemu-user and
// elfutils (see scripts/install-deps.sh); a missing tool fails the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "support/loader_library.h"
#include "support/loader_target.h"
#include "support/readelf_view.h"
#include "support/tool_runner.h"

namespace quorvix {
namespace {
namespace fs = std::filesystem;
using test::Bytes;
using test::Command;
using test::operator+;
using test::kLibraryPath;
using test::LibraryRecipe;
using test::program_for;
using test::ReadelfView;
using test::ResolvedRelocation;
using test::RunResult;
using test::ScratchDir;
using test::Target;

// The tables a file has, as the success line names them.
std::string tables_of(const ReadelfView& view) {
    const bool gnu = view.section(".gnu.hash") != nullptr;
    const bool sysv = view.section(".hash") != nullptr;
    return gnu && sysv ? "GNU and SysV hash tables" : gnu ? "GNU hash table" : "SysV hash table";
}

// How the line ends: the tables whose words changed. An import is not in
// the GNU table at all (it stands below symoffset), only in the SysV one.
std::string tables_line(const ReadelfView& view, bool renames_import) {
    if (!renames_import) return "rebuilt the " + tables_of(view) + ".";
    return view.section(".hash") != nullptr ? "rebuilt the SysV hash table." : "the hash tables needed no change.";
}

std::vector<ResolvedRelocation> renamed(std::vector<ResolvedRelocation> relocations, const std::string& from,
                                        const std::string& to) {
    for (ResolvedRelocation& r : relocations) {
        if (r.name == from) r.name = to;
    }
    return relocations;
}

void expect_runs(const Target& target, const ScratchDir& dir, const std::string& program, const std::string& output) {
    for (const bool bind_now : {false, true}) {
        const RunResult r = test::run_loaded(target, dir, program, bind_now);
        EXPECT_EQ(r.status, 0) << program << (bind_now ? " with LD_BIND_NOW" : "") << ":\n" << r.err;
        EXPECT_EQ(r.out, output) << program << (bind_now ? " with LD_BIND_NOW" : "");
    }
}

// Renames `from` to `to` in the library of `dir` and checks everything but
// the loader: the line printed, .dynstr changed only within the old name's
// bytes (to the new name and its NUL), every relocation as before apart from
// the name, and no new eu-elflint complaint against the linker's output.
// The version an import requires, as the success line names it ("GLIBC_2.0").
std::string required_version(const ReadelfView& view, const std::string& name) {
    for (const auto& s : *view.dynsym) {
        if (s.bare_name() == name && s.section == "UND" && s.version().starts_with("@")) return s.version().substr(1);
    }
    return {};
}

void rename_and_check(const ScratchDir& dir, const std::string& option, const std::string& from, const std::string& to,
                      bool renames_import = false) {
    const Bytes before = dir.read(kLibraryPath);
    const ReadelfView old_view = test::read_with_readelf(dir.path(), kLibraryPath);
    const std::string kept = renames_import ? required_version(old_view, from) : "";
    const auto [start, end] = test::section_range(before, ".dynstr");
    const std::string dynstr(before.begin() + static_cast<std::ptrdiff_t>(start),
                             before.begin() + static_cast<std::ptrdiff_t>(end));
    const auto at = dynstr.find(std::string(1, '\0') + from + std::string(1, '\0'));
    ASSERT_NE(at, std::string::npos) << from << " not in .dynstr";

    const RunResult r = test::run_tool(dir, {option, kLibraryPath, from, to});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::string line =
        "Renamed 1 dynamic symbol from " + from + " to " + to + "; " + tables_line(old_view, renames_import);
    if (!kept.empty()) line.insert(line.size() - 1, "; " + to + " keeps the version requirement " + kept);
    EXPECT_EQ(r.out, line + "\n");

    const Bytes after = dir.read(kLibraryPath);
    ASSERT_EQ(after.size(), before.size());
    std::string expected = dynstr;
    expected.replace(at + 1, to.size() + 1, to + std::string(1, '\0'));
    EXPECT_EQ(std::string(after.begin() + static_cast<std::ptrdiff_t>(start),
                          after.begin() + static_cast<std::ptrdiff_t>(end)),
              expected)
        << ".dynstr changed outside the old name's bytes";
    const ReadelfView new_view = test::read_with_readelf(dir.path(), kLibraryPath);
    EXPECT_EQ(test::resolved_relocations(new_view), renamed(test::resolved_relocations(old_view), from, to));
    test::expect_no_new_elflint_complaints(dir, kLibraryPath, "linked");
}

class RenameLoader : public ::testing::TestWithParam<LibraryRecipe> {
protected:
    void SetUp() override {
        test::install_library(GetParam(), dir);
        if (HasFatalFailure()) return;
        fs::copy_file(dir / kLibraryPath, dir / "linked");
    }
    const Target& target() const { return *GetParam().target; }
    ScratchDir dir;
};

TEST_P(RenameLoader, ExportFoundUnderTheNewNameAndBackUnderTheOld) {
    if (HasFatalFailure()) return;
    const auto exports = test::exports_of(test::read_with_readelf(dir.path(), kLibraryPath));
    rename_and_check(dir, "-Rename", "hello_world", "hellO_world");
    if (HasFatalFailure()) return;
    expect_runs(target(), dir, program_for("hellO_world"), test::greeting_output());
    test::expect_exports_found(target(), dir, kLibraryPath,
                               test::renamed_exports(exports, "hello_world", "hellO_world"));
    RunResult r = test::run_loaded(target(), dir, program_for("hello_world"));
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("undefined symbol: hello_world"), std::string::npos) << r.err;

    // Once more: the old name is gone.
    const Bytes renamed_once = dir.read(kLibraryPath);
    r = test::run_tool(dir, {"-rename", kLibraryPath, "hello_world", "hellO_world"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("Symbol not renamed: ")) << r.err;
    EXPECT_TRUE(dir.read(kLibraryPath) == renamed_once);

    rename_and_check(dir, "-rename", "hellO_world", "hello_world");
    if (HasFatalFailure()) return;
    expect_runs(target(), dir, program_for("hello_world"), test::greeting_output());
    test::expect_exports_found(target(), dir, kLibraryPath, exports);
    EXPECT_EQ(test::resolved_relocations(test::read_with_readelf(dir.path(), kLibraryPath)),
              test::resolved_relocations(test::read_with_readelf(dir.path(), "linked")));
}

TEST_P(RenameLoader, ExportFoundUnderAShorterName) {
    if (HasFatalFailure()) return;
    const auto exports = test::exports_of(test::read_with_readelf(dir.path(), kLibraryPath));
    rename_and_check(dir, "-RENAME", "hello_world", "hi_world");
    if (HasFatalFailure()) return;
    expect_runs(target(), dir, program_for("hi_world"), test::greeting_output());
    test::expect_exports_found(target(), dir, kLibraryPath, test::renamed_exports(exports, "hello_world", "hi_world"));
}

// toupper and tolower take and give the same types; the program prints the
// letter the library's shout() made of 'q'. The import keeps its version
// requirement, which the line names.
TEST_P(RenameLoader, RenamedImportCallsTheOtherFunction) {
    if (HasFatalFailure()) return;
    expect_runs(target(), dir, program_for("hello_world"), test::greeting_output('Q'));
    rename_and_check(dir, "-rename", "toupper", "tolower", /*renames_import=*/true);
    if (HasFatalFailure()) return;
    expect_runs(target(), dir, program_for("hello_world"), test::greeting_output('q'));
}

INSTANTIATE_TEST_SUITE_P(Libraries, RenameLoader, ::testing::ValuesIn(test::kLibraryRecipes),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------
// Refusals, on libnames.so (support/loader_library.h), whose names share
// bytes with other strings.

struct RenameRefusal {
    const char* name;
    Command args;         // after the option and the file name
    std::string mention;  // a word the line must hold (any letter case), naming the string that shares
    bool mips = false;    // e_machine patched to MIPS first
};

void PrintTo(const RenameRefusal& c, std::ostream* out) { *out << c.name; }

std::string lowered(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

void expect_rename_refused(const ScratchDir& dir, const Command& args, const std::string& file,
                           const std::string& mention) {
    const Bytes before = dir.read(file);
    const auto listing = test::directory_listing(dir.path());
    const RunResult r = test::run_tool(dir, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("Symbol not renamed: ")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(lowered(r.err).find(lowered(mention)), std::string::npos) << "the line does not name " << mention;
    EXPECT_TRUE(dir.read(file) == before) << "a refused rename changed " << file;
    EXPECT_EQ(test::directory_listing(dir.path()), listing);
}

// Each case on the i386 and the x86-64 library.
class RenameRefusalTable : public ::testing::TestWithParam<std::tuple<RenameRefusal, const Target*>> {};

TEST_P(RenameRefusalTable, LeavesTheFileAlone) {
    const auto& [c, target] = GetParam();
    const fs::path names = test::names_library(*target);
    ASSERT_FALSE(names.empty()) << "the library did not build";
    ScratchDir dir;
    fs::copy_file(names / "libnames.so", dir / "libnames.so");
    Bytes bytes = dir.read("libnames.so");
    if (c.mips) {
        bytes[18] = 8;
        bytes[19] = 0;
    }
    dir.write("libnames.so", bytes);
    expect_rename_refused(dir, Command{"-rename", "libnames.so"} + c.args, "libnames.so", c.mention);
}

const RenameRefusal kRenameRefusals[] = {
    {"OldNotASymbol", {"no_such_name", "other"}, "no_such_name"},
    {"NewEmpty", {"alpha", ""}, "alpha"},
    {"NewAlreadyASymbol", {"alpha", "beta"}, "beta"},
    {"NewHoldsAVersion", {"alpha", "alpha@NAMES_1"}, "version"},
    {"MipsMachine", {"alpha", "gamma"}, "", true},
};

INSTANTIATE_TEST_SUITE_P(Names, RenameRefusalTable,
                         ::testing::Combine(::testing::ValuesIn(kRenameRefusals),
                                            ::testing::Values(&test::kI386, &test::kX86_64)),
                         [](const auto& param_info) {
                             std::string target = std::get<1>(param_info.param)->name;
                             target.erase(std::remove(target.begin(), target.end(), '_'), target.end());
                             return std::string(std::get<0>(param_info.param).name) + "_" + target;
                         });

// The cases above rely on the linker sharing these strings; readelf lists
// each shared string once.
void expect_names_shared(const fs::path& names) {
    ASSERT_FALSE(names.empty());
    const RunResult r = test::run_program(names, {"readelf", "-p", ".dynstr", "libnames.so"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string name : {"hello_world", "libnames.so", "libc.so.6", "NAMES_1"}) {
        std::size_t found = 0;
        for (auto at = r.out.find("  " + name + "\n"); at != std::string::npos;
             at = r.out.find("  " + name + "\n", at + 1)) {
            ++found;
        }
        EXPECT_EQ(found, 1u) << name << "\n" << r.out;
    }
    EXPECT_EQ(r.out.find("  world\n"), std::string::npos) << "world has a string of its own";
}

TEST(RenameRefusals, NamesSharedAsTheTestExpects) {
    for (const Target* target : {&test::kI386, &test::kX86_64}) {
        SCOPED_TRACE(target->name);
        expect_names_shared(test::names_library(*target));
    }
}

TEST(RenameRefusals, MissingNamesGiveTheUsageLine) {
    const fs::path names = test::names_library();
    ASSERT_FALSE(names.empty());
    ScratchDir dir;
    fs::copy_file(names / "libnames.so", dir / "libnames.so");
    const Bytes before = dir.read("libnames.so");
    for (const Command& args : {Command{"-rename", "libnames.so"}, Command{"-rename", "libnames.so", "alpha"}}) {
        const RunResult r = test::run_tool(dir, args);
        EXPECT_EQ(r.status, 1) << args.size();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(lowered(r.err).find("rename"), std::string::npos) << r.err;
        EXPECT_TRUE(dir.read("libnames.so") == before);
    }
}

}  // namespace
}  // namespace quorvix
