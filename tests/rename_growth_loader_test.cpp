// -rename batches and grown string tables proven with real loaders (i386
// glibc under qemu-i386 and natively on this x86-64 kernel, ARM glibc under
// qemu-arm), on libraries linked by ld.bfd and lld with GNU and both hash
// tables, versions, TLS, data and PLT calls:
// - a map file that prefixes every export: a program linked against the
//   prefixed names runs lazy and bind-now, dlsym finds every new name at the
//   old symbol's offset and none of the old names, every relocation names
//   the same symbol and version apart from the renames; a swap;
// - names whose bytes other strings share, renamed through the grown table;
//   grown PIE and non-PIE executables that run;
// - a refused batch: every refused pair on a line, the file as it was;
// - files that used to be refused: ld.bfd's empty GNU table, a string table
//   across two adjacent segments, a name taken from another version.
//
// Needs gcc-multilib, clang, lld, libc6-dev-armel-cross, qemu-user,
// elfutils and patchelf (see scripts/install-deps.sh); a missing tool fails
// the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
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
using test::ReadelfView;
using test::ResolvedRelocation;
using test::RunResult;
using test::ScratchDir;
using test::Target;

std::string hex(std::uint64_t value) {
    std::ostringstream out;
    out << std::hex << value;
    return out.str();
}

// What the lookup program of `dir` finds for `names` in `library`: a name
// -> its offset from the library's base (hex), "found" or "-". `native`:
// run on this kernel without the emulator (i386 only).
std::map<std::string, std::string> look_up(const Target& target, const ScratchDir& dir, const std::string& library,
                                           const std::vector<std::string>& names, bool native = false) {
    const Command command =
        (native ? Command{} : target.runner) + Command{"./" + test::kNameLookupProgram, "./" + library};
    const RunResult r = test::run_program(dir.path(), command + names);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::map<std::string, std::string> found;
    std::istringstream lines(r.out);
    for (std::string name, value; lines >> name >> value;) found[name] = value;
    return found;
}

// The exports of a library as the lookups see them: "name" for a default
// or only version, "name@VERSION" for each version, with its offset; a
// thread-local one "found".
std::map<std::string, std::string> lookups_of(const ReadelfView& view) {
    std::map<std::string, std::string> exports;
    for (const auto& s : *view.dynsym) {
        // An IFUNC's lookup returns what its resolver picks, not its value
        // (lld's files, EI_OSABI 0, show it as an OS-specific type).
        const bool ifunc = s.type == "IFUNC" || s.type == "<OS specific>: 10";
        if (s.section == "UND" || s.bare_name().empty() || s.type == "SECTION" || ifunc) continue;
        const std::string value = s.type == "TLS" ? "found" : hex(s.value);
        const std::string version = s.version();
        if (version.empty() || version.starts_with("@@")) exports[s.bare_name()] = value;
        if (!version.empty()) {
            exports[s.bare_name() + "@" + version.substr(version.starts_with("@@") ? 2 : 1)] = value;
        }
    }
    return exports;
}

std::vector<ResolvedRelocation> renamed(std::vector<ResolvedRelocation> relocations,
                                        const std::map<std::string, std::string>& names) {
    for (ResolvedRelocation& r : relocations) {
        if (const auto to = names.find(r.name); to != names.end()) r.name = to->second;
    }
    return relocations;
}

void expect_runs(const Target& target, const ScratchDir& dir, const std::string& program, const std::string& output,
                 bool also_native = false) {
    for (const bool native : {false, true}) {
        if (native && !also_native) continue;
        for (const bool bind_now : {false, true}) {
            const Command env = bind_now ? Command{"env", "LD_BIND_NOW=1"} : Command{"env"};
            const RunResult r = native ? test::run_program(dir.path(), env + Command{"./" + program})
                                       : test::run_loaded(target, dir, program, bind_now);
            const std::string how = std::string(native ? " natively" : " emulated") + (bind_now ? ", bind now" : "");
            EXPECT_EQ(r.status, 0) << program << how << ":\n" << r.err;
            EXPECT_EQ(r.out, output) << program << how;
        }
    }
}

// The success line of a grown rename: its start, and that it grew.
void expect_grew(const RunResult& r, const std::string& start) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with(start)) << r.out;
    EXPECT_NE(r.out.find("; the dynamic string table grew by "), std::string::npos) << r.out;
}

class RenameBatchLoader : public ::testing::TestWithParam<LibraryRecipe> {
protected:
    void SetUp() override {
        test::install_library(GetParam(), dir);
        if (HasFatalFailure()) return;
        fs::copy_file(dir / kLibraryPath, dir / "linked");
    }
    const Target& target() const { return *GetParam().target; }
    ScratchDir dir;
};

TEST_P(RenameBatchLoader, AMapFilePrefixesEveryExport) {
    if (HasFatalFailure()) return;
    const ReadelfView old_view = test::read_with_readelf(dir.path(), kLibraryPath);
    std::string map = "# every export under " + test::kPrefix + "\n\n";
    std::map<std::string, std::string> names;
    for (const std::string& name : test::export_names()) {
        map += name + "\t" + test::kPrefix + name + "\n";
        names[name] = test::kPrefix + name;
    }
    dir.write("renames.map", map);
    const RunResult r = test::run_tool(dir, {"-rename", kLibraryPath, "@renames.map"});
    // answer has two versions: one name more than symbols.
    expect_grew(r, "Renamed " + std::to_string(names.size() + 1) + " dynamic symbols under " +
                       std::to_string(names.size()) + " names; rebuilt the ");
    expect_runs(target(), dir, test::kPrefixedProgram, test::greeting_output());

    // Every new name where the old one was, no old name left.
    const std::map<std::string, std::string> exports = lookups_of(old_view);
    std::vector<std::string> asked;
    for (const auto& [name, offset] : exports) {
        const std::string bare = name.substr(0, name.find('@'));
        if (names.count(bare) == 0) continue;
        asked.push_back(name);
        asked.push_back(test::kPrefix + name);
    }
    const auto found = look_up(target(), dir, kLibraryPath, asked);
    for (const auto& [name, offset] : exports) {
        const std::string bare = name.substr(0, name.find('@'));
        if (names.count(bare) == 0) continue;
        EXPECT_EQ(found.at(test::kPrefix + name), offset) << test::kPrefix + name;
        EXPECT_EQ(found.at(name), "-") << name << " is still found";
    }
    const ReadelfView new_view = test::read_with_readelf(dir.path(), kLibraryPath);
    EXPECT_EQ(test::resolved_relocations(new_view), renamed(test::resolved_relocations(old_view), names));
    test::expect_no_new_elflint_complaints(dir, kLibraryPath, "linked", names);
}

// f001 and f002 trade names: the program, which adds up what every function
// returns, still gets its sum, and each name is found at the other's offset.
TEST_P(RenameBatchLoader, ASwapTradesTwoNames) {
    if (HasFatalFailure()) return;
    const auto exports = lookups_of(test::read_with_readelf(dir.path(), kLibraryPath));
    const Bytes before = dir.read(kLibraryPath);
    const RunResult r = test::run_tool(dir, {"-rename", kLibraryPath, "f001", "f002", "f002", "f001"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("Renamed 2 dynamic symbols under 2 names; rebuilt the ")) << r.out;
    EXPECT_EQ(r.out.find("grew"), std::string::npos) << "names of one length fit in place";
    EXPECT_EQ(dir.read(kLibraryPath).size(), before.size());
    expect_runs(target(), dir, test::program_for("hello_world"), test::greeting_output());
    const auto found = look_up(target(), dir, kLibraryPath, {"f001", "f002"});
    EXPECT_EQ(found.at("f001"), exports.at("f002"));
    EXPECT_EQ(found.at("f002"), exports.at("f001"));
    test::expect_no_new_elflint_complaints(dir, kLibraryPath, "linked");
}

INSTANTIATE_TEST_SUITE_P(Libraries, RenameBatchLoader, ::testing::ValuesIn(test::kLibraryRecipes),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The lookup program of the i386 and ARM fixtures, copied into `dir`.
void install_lookup(const LibraryRecipe& recipe, const ScratchDir& dir) {
    ScratchDir library;
    test::install_library(recipe, library);
    fs::copy_file(library / test::kNameLookupProgram, dir / test::kNameLookupProgram);
}

// Names that share bytes with another string: each used to be refused, and
// now moves to the grown table, every other string where it was.
TEST(RenameGrowthLoader, NamesSharingBytesGrowTheTable) {
    ScratchDir dir;
    install_lookup(test::kI386Both, dir);
    if (HasFatalFailure()) return;
    const fs::path names = test::names_library();
    ASSERT_FALSE(names.empty());
    fs::copy_file(names / "libnames.so", dir / "libnames.so");
    fs::copy_file(names / "libnames.so", dir / "linked");
    const ReadelfView old_view = test::read_with_readelf(dir.path(), "libnames.so");
    const auto exports = lookups_of(old_view);
    // The tail of hello_world, a name starting inside another, the names
    // shared with DT_SONAME, DT_NEEDED and the version definition, a longer
    // name.
    const std::map<std::string, std::string> pairs = {
        {"world", "earth"},         {"hello_world", "hello_earth"}, {"libnames.so", "libnames.sx"},
        {"libc.so.6", "libc.so.7"}, {"NAMES_1", "NAMES_2"},         {"alpha", "alpha_is_longer"}};
    std::string map;
    for (const auto& [from, to] : pairs) map += from + " " + to + "\n";
    dir.write("renames.map", map);
    expect_grew(test::run_tool(dir, {"-rename", "libnames.so", "@renames.map"}),
                "Renamed 6 dynamic symbols under 6 names; rebuilt the GNU and SysV hash tables; ");

    std::vector<std::string> asked;
    for (const auto& [from, to] : pairs) asked.insert(asked.end(), {from, to});
    for (const bool native : {false, true}) {
        SCOPED_TRACE(native ? "natively" : "under qemu-i386");
        const auto found = look_up(test::kI386, dir, "libnames.so", asked, native);
        for (const auto& [from, to] : pairs) {
            // NAMES_1, bfd's symbol for the version, is absolute 0: dlsym
            // cannot tell it from none.
            if (exports.at(from) == "0") continue;
            EXPECT_EQ(found.at(to), exports.at(from)) << to;
            EXPECT_EQ(found.at(from), "-") << from;
        }
    }
    // The strings that shared the bytes read as they did.
    const ReadelfView new_view = test::read_with_readelf(dir.path(), "libnames.so");
    EXPECT_EQ(lookups_of(new_view).at("NAMES_2"), "0");
    for (const auto& [type, name] :
         {std::pair<std::string, std::string>{"SONAME", "libnames.so"}, {"NEEDED", "libc.so.6"}}) {
        EXPECT_TRUE(std::any_of(new_view.dynamic.begin(), new_view.dynamic.end(), [&](const auto& e) {
            return e.type == type && e.name == name;
        })) << type;
    }
    EXPECT_EQ(test::resolved_relocations(new_view), renamed(test::resolved_relocations(old_view), pairs));
    const RunResult versions = test::run_program(dir.path(), {"readelf", "-V", "libnames.so"});
    EXPECT_NE(versions.out.find("Name: NAMES_1"), std::string::npos) << versions.out;
    EXPECT_NE(versions.out.find("Name: libnames.so"), std::string::npos) << versions.out;
    test::expect_no_new_elflint_complaints(dir, "libnames.so", "linked");
}

// Only the bytes whose value changes must be the name's own: the first
// letter of hello_world is, though its tail is world.
TEST(RenameGrowthLoader, ATailSharedNameWhoseOwnBytesChangeIsRenamedInPlace) {
    ScratchDir dir;
    install_lookup(test::kI386Both, dir);
    if (HasFatalFailure()) return;
    const fs::path names = test::names_library();
    ASSERT_FALSE(names.empty());
    fs::copy_file(names / "libnames.so", dir / "libnames.so");
    const Bytes before = dir.read("libnames.so");
    const auto [start, end] = test::section_range(before, ".dynstr");
    const RunResult r = test::run_tool(dir, {"-rename", "libnames.so", "hello_world", "Xello_world"});
    EXPECT_TRUE(r.out.starts_with("Renamed 1 dynamic symbol from hello_world to Xello_world; rebuilt the GNU "))
        << r.out;
    EXPECT_EQ(r.out.find("grew"), std::string::npos) << r.out;
    const Bytes after = dir.read("libnames.so");
    ASSERT_EQ(after.size(), before.size());
    std::size_t changed = 0;
    for (std::size_t i = start; i < end; ++i) changed += after[i] != before[i] ? 1 : 0;
    EXPECT_EQ(changed, 1u) << "bytes of .dynstr written";
    const auto found = look_up(test::kI386, dir, "libnames.so", {"Xello_world", "world", "hello_world"});
    EXPECT_NE(found.at("Xello_world"), "-");
    EXPECT_NE(found.at("world"), "-");
    EXPECT_EQ(found.at("hello_world"), "-");
}

// lld keeps every name whole; a name pointed into another's tail by hand
// grows the table all the same, and loads under qemu-arm.
TEST(RenameGrowthLoader, ATailSharedByHandInAnLldLibraryGrows) {
    ScratchDir dir;
    install_lookup(test::kArmGnu, dir);
    if (HasFatalFailure()) return;
    test::install_fixture(
        {.files = {{"names.c", "int world(void) { return 1; }\nint hello_world(void) { return 2; }\n"}},
         .commands = {test::kArm.compiler +
                      Command{"-shared", "-fPIC", "-Wl,--hash-style=both", "-o", "libnames.so", "names.c"} +
                      test::kArm.library_extras}},
        dir.path(), {"libnames.so"});
    if (HasFatalFailure()) return;
    const ReadelfView view = test::read_with_readelf(dir.path(), "libnames.so");
    const test::ReadelfSection* dynsym = view.section(".dynsym");
    ASSERT_NE(dynsym, nullptr);
    std::uint32_t world = 0, hello_world = 0;
    for (const auto& s : *view.dynsym) {
        if (s.bare_name() == "world") world = s.index;
        if (s.bare_name() == "hello_world") hello_world = s.index;
    }
    ASSERT_NE(world, 0u);
    ASSERT_NE(hello_world, 0u);
    Bytes bytes = dir.read("libnames.so");
    test::put_u32(bytes, dynsym->offset + 16 * world, test::get_u32(bytes, dynsym->offset + 16 * hello_world) + 6);
    dir.write("libnames.so", bytes);
    const auto exports = lookups_of(test::read_with_readelf(dir.path(), "libnames.so"));
    expect_grew(test::run_tool(dir, {"-rename", "libnames.so", "world", "earth"}),
                "Renamed 1 dynamic symbol from world to earth; rebuilt the GNU and SysV hash tables; ");
    const auto found = look_up(test::kArm, dir, "libnames.so", {"earth", "world", "hello_world"});
    EXPECT_EQ(found.at("earth"), exports.at("world"));
    EXPECT_EQ(found.at("world"), "-");
    EXPECT_EQ(found.at("hello_world"), exports.at("hello_world"));
}

// The new file cannot take the bytes after the old end (a file size limit
// at the old size): the failure is reported and the original stays whole.
TEST(RenameGrowthLoader, AGrowthThatCannotBeWrittenLeavesTheOriginal) {
    const fs::path names = test::names_library();
    ASSERT_FALSE(names.empty());
    ScratchDir dir;
    fs::copy_file(names / "libnames.so", dir / "libnames.so");
    const Bytes before = dir.read("libnames.so");
    const auto listing = test::directory_listing(dir.path());
    test::RunOptions options;
    options.file_size_limit = before.size();
    const RunResult r = test::run_tool(dir, {"-rename", "libnames.so", "alpha", "alpha_longer"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Writing the file failed (cannot write the new file: File too large); it is left as it was.\n");
    EXPECT_TRUE(dir.read("libnames.so") == before);
    EXPECT_EQ(test::directory_listing(dir.path()), listing);
}

// ---------------------------------------------------------------------------
// Executables: the new program headers are where every loader looks.

// Prints whether isupper('a') holds: 0, or 1 once isupper is renamed to
// isxdigit (same type).
constexpr const char* kClassifySource =
    "int printf(const char *, ...);\nint isupper(int);\n"
    "int main(void) { printf(\"%d\\n\", isupper('a') != 0); return 0; }\n";

struct ExecutableRecipe {
    const char* name;
    const Target* target;
    bool pie;
};

void PrintTo(const ExecutableRecipe& recipe, std::ostream* out) { *out << recipe.name; }

test::FixtureRecipe executable_fixture(const ExecutableRecipe& recipe) {
    const Target& t = *recipe.target;
    Command before = t.program_before;
    // A position-independent program starts from Scrt1.o.
    for (std::string& file : before) {
        if (recipe.pie && file.ends_with("/crt1.o")) file.replace(file.size() - 7, 7, "/Scrt1.o");
    }
    const Command kind = recipe.pie ? Command{"-fPIE", "-pie"} : Command{"-fno-pie", "-no-pie"};
    return {
        .files = {{"classify.c", kClassifySource}},
        .commands = {t.compiler + kind + Command{"-o", "classify"} + before + Command{"classify.c"} + t.program_after}};
}

class GrownExecutable : public ::testing::TestWithParam<ExecutableRecipe> {};

TEST_P(GrownExecutable, Runs) {
    const ExecutableRecipe& recipe = GetParam();
    const bool i386 = recipe.target == &test::kI386;
    ScratchDir dir;
    test::install_fixture(executable_fixture(recipe), dir.path(), {"classify"});
    if (HasFatalFailure()) return;
    fs::copy_file(dir / "classify", dir / "linked");
    expect_runs(*recipe.target, dir, "classify", "0\n", i386);
    const RunResult r = test::run_tool(dir, {"-rename", "classify", "isupper", "isxdigit"});
    expect_grew(r, "Renamed 1 dynamic symbol from isupper to isxdigit; ");
    // The import keeps its version requirement, which the line names.
    EXPECT_NE(r.out.find(std::string("; isxdigit keeps the version requirement GLIBC_2.") + (i386 ? "0" : "4")),
              std::string::npos)
        << r.out;
    expect_runs(*recipe.target, dir, "classify", "1\n", i386);
    test::expect_no_new_elflint_complaints(dir, "classify", "linked");
}

INSTANTIATE_TEST_SUITE_P(Programs, GrownExecutable,
                         ::testing::Values(ExecutableRecipe{"I386Pie", &test::kI386, true},
                                           ExecutableRecipe{"I386NotPie", &test::kI386, false},
                                           ExecutableRecipe{"ArmPie", &test::kArm, true},
                                           ExecutableRecipe{"ArmNotPie", &test::kArm, false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------
// A refused batch: one line per refused pair, naming it (and its line of a
// map file), and the file byte for byte as it was.

struct BatchRefusal {
    const char* name;
    Command args;                    // after the option and the file name
    std::string map;                 // written to renames.map first, when not empty
    std::vector<std::string> lines;  // standard error
};

void PrintTo(const BatchRefusal& c, std::ostream* out) { *out << c.name; }

class RenameBatchRefusal : public ::testing::TestWithParam<BatchRefusal> {};

TEST_P(RenameBatchRefusal, NamesEveryRefusedPairAndLeavesTheFileAlone) {
    const BatchRefusal& c = GetParam();
    const fs::path names = test::names_library();
    ASSERT_FALSE(names.empty());
    ScratchDir dir;
    fs::copy_file(names / "libnames.so", dir / "libnames.so");
    if (!c.map.empty()) dir.write("renames.map", c.map);
    const Bytes before = dir.read("libnames.so");
    const auto listing = test::directory_listing(dir.path());
    const RunResult r = test::run_tool(dir, Command{"-rename", "libnames.so"} + c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    std::string expected;
    for (const std::string& line : c.lines) expected += line + "\n";
    // {NAME}: the index of dynamic symbol NAME.
    const ReadelfView view = test::read_with_readelf(dir.path(), "libnames.so");
    for (const auto& s : *view.dynsym) {
        const std::string mark = "{" + s.bare_name() + "}";
        for (auto at = expected.find(mark); at != std::string::npos; at = expected.find(mark)) {
            expected.replace(at, mark.size(), std::to_string(s.index));
        }
    }
    EXPECT_EQ(r.err, expected);
    EXPECT_TRUE(dir.read("libnames.so") == before) << "a refused batch changed the file";
    EXPECT_EQ(test::directory_listing(dir.path()), listing);
}

const std::string kNot = "Symbol not renamed: ";

const BatchRefusal kBatchRefusals[] = {
    {"TwoBadPairsAmongGoodOnes",
     {"alpha", "alpha_renamed", "nothere", "x", "world", "earth", "beta", "Be@ta"},
     "",
     {kNot + "nothere -> x: no dynamic symbol is named nothere.",
      kNot + "beta -> Be@ta: the new name Be@ta holds '@': a version is not part of a name, and a renamed symbol "
             "keeps its own."}},
    {"ANameTakenAfterTheSet",
     {"alpha", "beta", "world", "alpha"},
     "",
     {kNot + "alpha -> beta: dynamic symbol {beta} is already named beta."}},
    {"MapFileLines",
     {"@renames.map"},
     "# two bad lines\nalpha gamma\nbeta gamma\nworld world_too\nnothere x\n",
     {kNot + "renames.map:3: beta -> gamma: gamma is also the new name of alpha.",
      kNot + "renames.map:5: nothere -> x: no dynamic symbol is named nothere."}},
    {"MapFileSyntax",
     {"@renames.map"},
     "alpha gamma\nlonely\nbeta b c\n",
     {kNot + "renames.map:2: one word (lonely); each line holds OLD NEW.",
      kNot + "renames.map:3: 3 words; each line holds OLD NEW."}},
    {"MapFileMissing",
     {"@missing.map"},
     "",
     {kNot + "cannot read the map file missing.map: No such file or directory"}},
    {"MapFileEmpty", {"@renames.map"}, "# nothing\n", {kNot + "the map file renames.map holds no OLD NEW pair."}},
};

INSTANTIATE_TEST_SUITE_P(Batches, RenameBatchRefusal, ::testing::ValuesIn(kBatchRefusals),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------
// Files that were refused though nothing about them needs it.

// A library that exports nothing, whose constructor calls puts: ld.bfd
// writes it a GNU table with one empty bucket and symoffset 1 below the
// imports.
TEST(RenameFormerlyRefused, AnEmptyGnuTable) {
    for (const char* style : {"gnu", "both"}) {
        SCOPED_TRACE(style);
        ScratchDir dir;
        install_lookup(test::kI386Gnu, dir);
        if (HasFatalFailure()) return;
        test::install_fixture(
            {.files = {{"quiet.c",
                        "int puts(const char *);\n"
                        "__attribute__((constructor)) static void greet(void) { puts(\"constructor\"); }\n"}},
             .commands = {test::kI386.compiler + Command{"-shared", "-fPIC", std::string("-Wl,--hash-style=") + style,
                                                         "-o", "libquiet.so", "quiet.c"}}},
            dir.path(), {"libquiet.so"});
        if (HasFatalFailure()) return;
        const RunResult dump = test::run_program(dir.path(), {"readelf", "-x", ".gnu.hash", "libquiet.so"});
        ASSERT_NE(dump.out.find("01000000 01000000 01000000 00000000"), std::string::npos)
            << "not the empty table this case is about:\n"
            << dump.out;
        RunResult r = test::run_tool(dir, {"-gnuhash", "libquiet.so"});
        EXPECT_EQ(r.out, "Hash tables already correct, nothing written.\n") << r.err;
        // puts adds a newline, printf does not.
        r = test::run_tool(dir, {"-rename", "libquiet.so", "puts", "printf"});
        EXPECT_EQ(r.status, 0) << r.err;
        r = test::run_program(dir.path(),
                              test::kI386.runner + Command{"./" + test::kNameLookupProgram, "./libquiet.so"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "constructor");
    }
}

// patchelf adds a segment before the first one of a non-PIE executable and
// moves .dynstr there; patchelf 0.19 lets it run on into the next segment,
// adjacent in file and memory. Made here from patchelf 0.14's output by
// splitting that segment where .dynstr crosses a page (a PT_NOTE gives up
// its header for the second half).
TEST(RenameFormerlyRefused, AStringTableAcrossTwoAdjacentSegments) {
    ScratchDir dir;
    test::install_fixture(executable_fixture({"I386NotPie", &test::kI386, false}), dir.path(), {"classify"});
    if (HasFatalFailure()) return;
    RunResult r = test::run_program(dir.path(), {"patchelf", "--set-rpath", std::string(6000, 'x'), "classify"});
    ASSERT_EQ(r.status, 0) << r.err;
    Bytes bytes = dir.read("classify");
    const ReadelfView view = test::read_with_readelf(dir.path(), "classify");
    const test::ReadelfSection* dynstr = view.section(".dynstr");
    ASSERT_NE(dynstr, nullptr);
    // The segment that holds .dynstr, and the page inside .dynstr to split at.
    std::size_t load = view.segments.size(), note = view.segments.size();
    for (std::size_t i = 0; i < view.segments.size(); ++i) {
        const auto& s = view.segments[i];
        if (s.type == "LOAD" && s.offset <= dynstr->offset && dynstr->offset < s.offset + s.file_size) load = i;
        if (s.type == "NOTE") note = i;
    }
    ASSERT_LT(load, view.segments.size());
    ASSERT_LT(note, view.segments.size());
    const std::uint32_t split = (dynstr->offset + 0x1000) & ~0xfffu;
    ASSERT_LT(split, dynstr->offset + dynstr->size) << ".dynstr does not cross a page";
    auto header = [&](std::size_t i) { return view.header.program_header_offset + 32 * i; };
    std::vector<Bytes> headers;
    for (std::size_t i = 0; i < view.segments.size(); ++i) {
        headers.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(header(i)),
                             bytes.begin() + static_cast<std::ptrdiff_t>(header(i) + 32));
    }
    const auto& whole = view.segments[load];
    Bytes first = headers[load], second = headers[load];
    test::put_u32(first, 16, split - whole.offset);  // p_filesz
    test::put_u32(first, 20, split - whole.offset);  // p_memsz
    test::put_u32(second, 4, split);
    test::put_u32(second, 8, whole.virtual_address + (split - whole.offset));
    test::put_u32(second, 12, whole.physical_address + (split - whole.offset));
    test::put_u32(second, 16, whole.file_size - (split - whole.offset));
    test::put_u32(second, 20, whole.memory_size - (split - whole.offset));
    headers[load] = first;
    headers.erase(headers.begin() + static_cast<std::ptrdiff_t>(note));
    headers.insert(headers.begin() + static_cast<std::ptrdiff_t>(load + 1), second);
    for (std::size_t i = 0; i < headers.size(); ++i) {
        std::copy(headers[i].begin(), headers[i].end(), bytes.begin() + static_cast<std::ptrdiff_t>(header(i)));
    }
    dir.write("classify", bytes);
    fs::copy_file(dir / "classify", dir / "linked");
    expect_runs(test::kI386, dir, "classify", "0\n", true);
    r = test::run_tool(dir, {"-rename", "classify", "isupper", "isxdigit"});
    EXPECT_EQ(r.status, 0) << r.err;
    expect_runs(test::kI386, dir, "classify", "1\n", true);
    test::expect_no_new_elflint_complaints(dir, "classify", "linked");
}

// foo@@V2 renamed bar beside bar@V1: glibc's dlsym finds the default
// version (the renamed foo), dlvsym each by its version.
TEST(RenameFormerlyRefused, ANameThatExistsOnlyInAnotherVersion) {
    constexpr const char* kSource =
        "int old_bar(void) { return 1; }\n__asm__(\".symver old_bar, bar@V1\");\n"
        "int foo(void) { return 2; }\n";
    for (const LibraryRecipe* recipe : {&test::kI386Gnu, &test::kArmGnu}) {
        const Target& t = *recipe->target;
        SCOPED_TRACE(t.name);
        ScratchDir dir;
        install_lookup(*recipe, dir);
        if (HasFatalFailure()) return;
        test::install_fixture(
            {.files = {{"v.c", kSource}, {"v.map", "V1 { global: bar; };\nV2 { global: foo; local: *; } V1;\n"}},
             .commands = {t.compiler +
                          Command{"-shared", "-fPIC", "-Wl,--version-script=v.map", "-o", "libv.so", "v.c"} +
                          t.library_extras}},
            dir.path(), {"libv.so"});
        if (HasFatalFailure()) return;
        const auto exports = lookups_of(test::read_with_readelf(dir.path(), "libv.so"));
        const RunResult r = test::run_tool(dir, {"-rename", "libv.so", "foo", "bar"});
        EXPECT_EQ(r.status, 0) << r.err;
        const auto found = look_up(t, dir, "libv.so", {"bar", "bar@V1", "bar@V2", "foo"});
        EXPECT_EQ(found.at("bar"), exports.at("foo"));
        EXPECT_EQ(found.at("bar@V2"), exports.at("foo"));
        EXPECT_EQ(found.at("bar@V1"), exports.at("bar@V1"));
        EXPECT_EQ(found.at("foo"), "-");
    }
}

}  // namespace
}  // namespace quorvix
