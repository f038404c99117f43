// -gnuhash proven with real dynamic linkers (glibc on i386, ARM, x86-64,
// AArch64 and RISC-V 64): a name edited in .dynstr of a library or an
// executable linked with a GNU hash table is not found by the loader; after
// the rebuild it is, every export is found by dlsym and dlvsym where it was,
// every relocation still names the same symbol, eu-elflint finds no fault
// the linker's own output does not already have, and a second run changes
// nothing. Then the refusals, on patched real files of both classes, and the
// replacement of the file: interrupted, on a full disk, through a symbolic
// link.
//
// Needs gcc-multilib, clang, lld, the cross C libraries, qemu-user and
// elfutils (see scripts/install-deps.sh); a missing tool fails the test.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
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
using test::RunResult;
using test::ScratchDir;
using test::Target;

const std::string kAlreadyCorrect = "Hash tables already correct, nothing written.\n";

// What identifies a dynamic symbol wherever it sits in the table.
std::string identity(const test::ReadelfSymbol& s) {
    return s.name + "|" + std::to_string(s.value) + "|" + std::to_string(s.size) + "|" + s.type + "|" + s.binding +
           "|" + s.section;
}

std::uint32_t gnu_symoffset(const Bytes& bytes) {
    const auto [start, end] = test::section_range(bytes, ".gnu.hash");
    EXPECT_LT(start + 16, end) << "no .gnu.hash section";
    return start + 16 <= end ? test::get_u32(bytes, start + 4) : 0;
}

// The line -gnuhash prints after rebuilding the tables of `after`, predicted
// from readelf's reading of the file before and after: a symbol moved when
// its index changed. Also checks the rebuild only reordered the hashed
// symbols and left the others where they were.
std::string expected_rebuild_line(const ReadelfView& before, const ReadelfView& after, const Bytes& bytes) {
    const std::uint32_t symoffset = gnu_symoffset(bytes);
    const auto& old_symbols = *before.dynsym;
    const auto& new_symbols = *after.dynsym;
    EXPECT_EQ(old_symbols.size(), new_symbols.size());
    if (old_symbols.size() != new_symbols.size() || symoffset > old_symbols.size()) return "(tables differ in size)";
    std::vector<std::string> old_ids, new_ids;
    std::uint32_t moved = 0;
    for (std::size_t i = 0; i < old_symbols.size(); ++i) {
        const std::string was = identity(old_symbols[i]);
        const std::string is = identity(new_symbols[i]);
        if (i < symoffset) {
            EXPECT_EQ(is, was) << "unhashed symbol " << i << " moved";
        }
        if (i >= symoffset && is != was) ++moved;
        old_ids.push_back(was);
        new_ids.push_back(is);
    }
    std::sort(old_ids.begin(), old_ids.end());
    std::sort(new_ids.begin(), new_ids.end());
    EXPECT_EQ(old_ids, new_ids) << "the rebuild changed symbols, not only their order";
    const bool sysv = after.section(".hash") != nullptr;
    return std::string("Rebuilt the ") + (sysv ? "GNU and SysV hash tables" : "GNU hash table") + "; " +
           std::to_string(moved) + " of " + std::to_string(old_symbols.size() - symoffset) + " hashed symbols moved.\n";
}

// A second run, in another letter case, finds nothing to do and leaves the
// file alone, modification time included.
void expect_second_run_writes_nothing(const ScratchDir& dir, const std::string& file) {
    const Bytes before = dir.read(file);
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(dir / file, old_time);
    const RunResult r = test::run_tool(dir, {"-GNUHASH", file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, kAlreadyCorrect);
    EXPECT_TRUE(dir.read(file) == before) << "a run with nothing to do changed " << file;
    EXPECT_EQ(fs::last_write_time(dir / file), old_time);
}

// The program runs and prints `output`, with lazy binding and with every
// symbol bound at start-up.
void expect_runs(const Target& target, const ScratchDir& dir, const std::string& program, const std::string& output) {
    for (const bool bind_now : {false, true}) {
        const RunResult r = test::run_loaded(target, dir, program, bind_now);
        EXPECT_EQ(r.status, 0) << program << (bind_now ? " with LD_BIND_NOW" : "") << ":\n" << r.err;
        EXPECT_EQ(r.out, output) << program << (bind_now ? " with LD_BIND_NOW" : "");
    }
}

// The loader does not find `name`, lazily or at start-up.
void expect_undefined(const Target& target, const ScratchDir& dir, const std::string& program,
                      const std::string& name) {
    for (const bool bind_now : {false, true}) {
        const RunResult r = test::run_loaded(target, dir, program, bind_now);
        EXPECT_NE(r.status, 0) << program << ": the loader found " << name << " through the stale table";
        EXPECT_NE(r.err.find("undefined symbol: " + name), std::string::npos) << r.err;
    }
}

// The whole story on one file: `file` of `dir` gets `old_name` edited to
// `new_name` in .dynstr by hand, `program` fails to find it, -gnuhash
// rebuilds, and `program` runs and prints `output`.
void prove_rebuild(const Target& target, const ScratchDir& dir, const std::string& file, const std::string& old_name,
                   const std::string& new_name, const std::string& program, const std::string& output) {
    fs::copy_file(dir / file, dir / "linked", fs::copy_options::overwrite_existing);
    Bytes bytes = dir.read(file);
    ASSERT_NE(test::edit_dynstr(bytes, old_name, new_name), 0u) << old_name << " not in .dynstr of " << file;
    dir.write(file, bytes);
    const ReadelfView edited = test::read_with_readelf(dir.path(), file);
    ASSERT_TRUE(edited.dynsym);
    expect_undefined(target, dir, program, new_name);

    const RunResult r = test::run_tool(dir, {"-gnuhash", file});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const Bytes rebuilt = dir.read(file);
    ASSERT_EQ(rebuilt.size(), bytes.size());
    const ReadelfView view = test::read_with_readelf(dir.path(), file);
    ASSERT_TRUE(view.dynsym);
    EXPECT_EQ(r.out, expected_rebuild_line(edited, view, rebuilt));

    expect_runs(target, dir, program, output);
    EXPECT_EQ(test::resolved_relocations(view), test::resolved_relocations(edited));
    const auto [dynstr_start, dynstr_end] = test::section_range(bytes, ".dynstr");
    EXPECT_TRUE(std::equal(bytes.begin() + static_cast<std::ptrdiff_t>(dynstr_start),
                           bytes.begin() + static_cast<std::ptrdiff_t>(dynstr_end),
                           rebuilt.begin() + static_cast<std::ptrdiff_t>(dynstr_start)))
        << ".dynstr changed";
    test::expect_no_new_elflint_complaints(dir, file, "linked");
    expect_second_run_writes_nothing(dir, file);
}

class GnuHashLoader : public ::testing::TestWithParam<LibraryRecipe> {};

TEST_P(GnuHashLoader, EditedExportFoundAgainAfterRebuild) {
    const LibraryRecipe& recipe = GetParam();
    ScratchDir dir;
    test::install_library(recipe, dir);
    if (HasFatalFailure()) return;
    expect_runs(*recipe.target, dir, program_for("hello_world"), test::greeting_output());
    const auto exports = test::exports_of(test::read_with_readelf(dir.path(), kLibraryPath));
    test::expect_exports_found(*recipe.target, dir, kLibraryPath, exports);
    prove_rebuild(*recipe.target, dir, kLibraryPath, "hello_world", "hellO_world", program_for("hellO_world"),
                  test::greeting_output());
    test::expect_exports_found(*recipe.target, dir, kLibraryPath,
                               test::renamed_exports(exports, "hello_world", "hellO_world"));
}

// The program copies the library's variable and reaches its thread-local
// one at a fixed offset, the relocations the rebuild must keep naming them.
TEST_P(GnuHashLoader, ProgramCopiesTheVariable) {
    ScratchDir dir;
    test::install_library(GetParam(), dir);
    if (HasFatalFailure()) return;
    const auto relocations =
        test::resolved_relocations(test::read_with_readelf(dir.path(), program_for("hello_world")));
    const auto has = [&](const std::string& type, const std::string& name) {
        return std::any_of(relocations.begin(), relocations.end(),
                           [&](const auto& r) { return r.type.find(type) != std::string::npos && r.name == name; });
    };
    EXPECT_TRUE(has("_COPY", "counter"));
    EXPECT_TRUE(has("TPREL", "tls_counter") || has("TPOFF", "tls_counter")) << "no thread-local relocation";
}

TEST_P(GnuHashLoader, LinkerOutputStaysByteIdentical) {
    ScratchDir dir;
    test::install_library(GetParam(), dir);
    if (HasFatalFailure()) return;
    expect_second_run_writes_nothing(dir, kLibraryPath);
}

TEST_P(GnuHashLoader, StaleSysvTableAloneIsRebuiltAlone) {
    const LibraryRecipe& recipe = GetParam();
    ScratchDir dir;
    test::install_library(recipe, dir);
    if (HasFatalFailure()) return;
    const ReadelfView view = test::read_with_readelf(dir.path(), kLibraryPath);
    const auto* sysv = view.section(".hash");
    if (sysv == nullptr) return;  // a GNU-only recipe has no SysV table to spoil
    // Every bucket emptied: the GNU table still finds everything, the SysV
    // table nothing.
    Bytes bytes = dir.read(kLibraryPath);
    const std::uint32_t nbucket = test::get_u32(bytes, sysv->offset);
    for (std::uint32_t b = 0; b < nbucket; ++b) test::put_u32(bytes, sysv->offset + 8 + 4 * b, 0);
    dir.write(kLibraryPath, bytes);

    const RunResult r = test::run_tool(dir, {"-gnuhash", kLibraryPath});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Rebuilt the SysV hash table.\n");
    const Bytes after = dir.read(kLibraryPath);
    ASSERT_EQ(after.size(), bytes.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
        if (after[i] != bytes[i]) {
            EXPECT_TRUE(i >= sysv->offset + 8 && i < sysv->offset + sysv->size)
                << "byte " << i << " outside .hash changed";
        }
    }
    expect_runs(*recipe.target, dir, program_for("hello_world"), test::greeting_output());
    expect_second_run_writes_nothing(dir, kLibraryPath);
}

INSTANTIATE_TEST_SUITE_P(Libraries, GnuHashLoader, ::testing::ValuesIn(test::kLibraryRecipes),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The report and -hash read 32-bit files only: on a real 64-bit library
// they keep their line and status, say why on the next line, and leave the
// file as it was.
TEST(ReportAndHashOn64BitFiles, KeepTheirLineAndLeaveTheFile) {
    for (const LibraryRecipe* recipe : {&test::kX86_64Gnu, &test::kAarch64Lld64k}) {
        SCOPED_TRACE(recipe->name);
        ScratchDir dir;
        test::install_library(*recipe, dir);
        if (HasFatalFailure()) return;
        const Bytes before = dir.read(kLibraryPath);
        for (const auto& [args, command] :
             {std::pair<Command, std::string>{{kLibraryPath}, "the report"}, {{"-hash", kLibraryPath}, "-hash"}}) {
            const RunResult r = test::run_tool(dir, args);
            EXPECT_EQ(r.status, 1) << command;
            EXPECT_EQ(r.out, "") << command;
            EXPECT_EQ(r.err, "This does not appear to be an ELF file.\nquorvix: " + kLibraryPath +
                                 ": a 64-bit ELF file (" + command +
                                 " reads 32-bit files; -gnuhash and -rename accept it)\n");
            EXPECT_TRUE(dir.read(kLibraryPath) == before) << command;
        }
    }
}

// ld.bfd writes the GNU table of a library that exports nothing with every
// bucket empty and symoffset 1, its imports above it with no chain word:
// right as it is, in both classes. A rename of an import leaves it so, and
// the program that loads the library runs.
TEST(GnuHashEmptyTable, LibraryThatExportsNothingIsAlreadyRight) {
    for (const Target* target : {&test::kI386, &test::kX86_64}) {
        for (const std::string style : {"gnu", "both"}) {
            SCOPED_TRACE(std::string(target->name) + ", " + style);
            ScratchDir dir;
            test::install_fixture(
                {.files = {{"quiet.c",
                            "int puts(const char *);\n"
                            "__attribute__((constructor)) static void loaded(void) { puts(\"loaded\"); }\n"},
                           {"quiet.map", "{ local: *; };\n"},
                           {"main.c", "int main(void) { return 0; }\n"}},
                 .commands = {target->compiler + Command{"-shared", "-fPIC", "-Wl,--hash-style=" + style,
                                                         "-Wl,--version-script=quiet.map", "-o", "libquiet.so",
                                                         "quiet.c"},
                              target->compiler + Command{"-o", "prog", "main.c", "-Wl,--no-as-needed", "-L.", "-lquiet",
                                                         "-Wl,-rpath,$ORIGIN"}}},
                dir.path(), {"libquiet.so", "prog"});
            if (HasFatalFailure()) return;
            const Bytes bytes = dir.read("libquiet.so");
            const auto [start, end] = test::section_range(bytes, ".gnu.hash");
            ASSERT_EQ(end - start, 16u + (target == &test::kX86_64 ? 8u : 4u) + 4u) << "not an empty table";
            expect_second_run_writes_nothing(dir, "libquiet.so");
            expect_runs(*target, dir, "prog", "loaded\n");
            // -check finds nothing missing: the imports are no loader's to find.
            const RunResult checked = test::run_tool(dir, {"-check", "libquiet.so"});
            EXPECT_EQ(checked.status, 0) << checked.out;

            const RunResult r = test::run_tool(dir, {"-rename", "libquiet.so", "puts", "atoi"});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out,
                      std::string("Renamed 1 dynamic symbol from puts to atoi; ") +
                          (style == "both" ? "rebuilt the SysV hash table" : "the hash tables needed no change") +
                          "; atoi keeps the version requirement " +
                          (target == &test::kX86_64 ? "GLIBC_2.2.5" : "GLIBC_2.0") + ".\n");
            expect_runs(*target, dir, "prog", "");
            expect_second_run_writes_nothing(dir, "libquiet.so");
        }
    }
}

// An executable exporting its own functions (-rdynamic), linked without PIE
// so that it copies the library's variable (a COPY relocation) and reaches
// the library's thread-local variable at a fixed offset. The library calls
// back into the program under the edited name.
struct ExecutableCase {
    const char* name;
    const Target* target;
    const char* hash_style;
};

void PrintTo(const ExecutableCase& c, std::ostream* out) { *out << c.name; }

constexpr const char* kHookLibrary = R"(int exe_hooK(void);
int counter = 5;
__thread int tls_counter = 9;
int hooked(void) { return exe_hooK() + counter; }
)";

std::string hook_program() {
    std::string source =
        "int printf(const char *, ...);\n"
        "int hooked(void);\n"
        "extern int counter;\n"
        "extern __thread int tls_counter;\n"
        "int exe_hook(void) { return 30; }\n";
    for (int i = 0; i < 30; ++i)
        source += "int export_" + std::to_string(i) + "(void) { return " + std::to_string(i) + "; }\n";
    source +=
        "int main(void) {\n"
        "    counter = 12;\n"
        "    tls_counter += 1;\n"
        "    printf(\"hooked %d, thread-local %d\\n\", hooked(), tls_counter);\n"
        "    return 0;\n"
        "}\n";
    return source;
}

const std::string kHookOutput = "hooked 42, thread-local 10\n";

void build_hook_program(const ExecutableCase& c, const ScratchDir& dir) {
    const Target& t = *c.target;
    test::FixtureRecipe fixture;
    fixture.files = {{"hook.c", kHookLibrary}, {"prog.c", hook_program()}};
    fixture.commands = {
        t.compiler + Command{"-shared", "-fPIC", "-Wl,-soname,libhook.so", "-o", "libhook.so", "hook.c"} +
            t.library_extras,
        t.compiler +
            Command{"-fno-pic", "-no-pie", "-rdynamic", std::string("-Wl,--hash-style=") + c.hash_style, "-o", "prog"} +
            t.program_before + Command{"prog.c", "-L.", "-lhook", "-Wl,-rpath,$ORIGIN", "-Wl,--allow-shlib-undefined"} +
            t.program_after,
    };
    test::install_fixture(fixture, dir.path(), {"libhook.so", "prog"});
}

class GnuHashExecutable : public ::testing::TestWithParam<ExecutableCase> {};

TEST_P(GnuHashExecutable, EditedExportFoundAgainAfterRebuild) {
    const ExecutableCase& c = GetParam();
    ScratchDir dir;
    build_hook_program(c, dir);
    if (HasFatalFailure()) return;
    const ReadelfView linked = test::read_with_readelf(dir.path(), "prog");
    const auto relocations = test::resolved_relocations(linked);
    const auto has = [&](const std::string& type, const std::string& name) {
        return std::any_of(relocations.begin(), relocations.end(),
                           [&](const auto& r) { return r.type.find(type) != std::string::npos && r.name == name; });
    };
    ASSERT_TRUE(has("_COPY", "counter")) << "the program does not copy the library's variable";
    ASSERT_TRUE(has("TPOFF", "tls_counter") || has("TPREL", "tls_counter"))
        << "the program has no thread-local relocation";
    expect_undefined(*c.target, dir, "prog", "exe_hooK");
    prove_rebuild(*c.target, dir, "prog", "exe_hook", "exe_hooK", "prog", kHookOutput);
}

TEST_P(GnuHashExecutable, RenamedExportFoundByTheLibrary) {
    const ExecutableCase& c = GetParam();
    ScratchDir dir;
    build_hook_program(c, dir);
    if (HasFatalFailure()) return;
    const auto before = test::resolved_relocations(test::read_with_readelf(dir.path(), "prog"));
    const RunResult r = test::run_tool(dir, {"-rename", "prog", "exe_hook", "exe_hooK"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, std::string("Renamed 1 dynamic symbol from exe_hook to exe_hooK; rebuilt the ") +
                         (std::string(c.hash_style) == "both" ? "GNU and SysV hash tables" : "GNU hash table") + ".\n");
    expect_runs(*c.target, dir, "prog", kHookOutput);
    EXPECT_EQ(test::resolved_relocations(test::read_with_readelf(dir.path(), "prog")), before);
    expect_second_run_writes_nothing(dir, "prog");
}

const ExecutableCase kExecutables[] = {
    {"I386Gnu", &test::kI386, "gnu"},
    {"ArmBoth", &test::kArm, "both"},
    {"X86_64Gnu", &test::kX86_64, "gnu"},
    {"Aarch64Both", &test::kAarch64, "both"},
};

INSTANTIATE_TEST_SUITE_P(Executables, GnuHashExecutable, ::testing::ValuesIn(kExecutables),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------
// Refusals, on real libraries patched where a linker would never put a fault.

// Where the patches go, read with readelf; `wide` in a 64-bit file, whose
// dynamic entries are 16 bytes and whose PLT relocations are RELA (24 bytes,
// the symbol index in the high half of r_info).
struct Layout {
    bool wide = false;
    std::uint32_t gnu_hash = 0, sysv_hash = 0, dynamic = 0, dynamic_entries = 0, dynamic_used = 0, plt_relocations = 0;
    std::uint32_t dynsym_count = 0;

    std::uint32_t entry(std::uint32_t i) const { return dynamic + (wide ? 16 : 8) * i; }
};

Layout layout_of(const ReadelfView& view) {
    Layout l;
    l.wide = view.header.program_header_offset == 64;  // right after the ELF64 header, as linkers put it
    const auto offset = [&](const char* name) { return view.section(name) ? view.section(name)->offset : 0u; };
    l.gnu_hash = offset(".gnu.hash");
    l.sysv_hash = offset(".hash");
    l.dynamic = offset(".dynamic");
    l.dynamic_entries = view.section(".dynamic") ? view.section(".dynamic")->size / (l.wide ? 16 : 8) : 0;
    l.dynamic_used = static_cast<std::uint32_t>(view.dynamic.size());
    l.plt_relocations = offset(l.wide ? ".rela.plt" : ".rel.plt");
    l.dynsym_count = view.dynsym ? static_cast<std::uint32_t>(view.dynsym->size()) : 0;
    return l;
}

void put_dynamic_value(Bytes& bytes, const Layout& l, std::uint32_t i, std::uint32_t value) {
    if (l.wide)
        test::put_u64(bytes, l.entry(i) + 8, value);
    else
        test::put_u32(bytes, l.entry(i) + 4, value);
}

void set_dynamic(Bytes& bytes, const Layout& l, std::uint32_t tag, std::uint32_t value) {
    for (std::uint32_t i = 0; i < l.dynamic_used; ++i) {
        if (test::get_u32(bytes, l.entry(i)) == tag) {
            put_dynamic_value(bytes, l, i, value);
            return;
        }
    }
    ADD_FAILURE() << "no dynamic entry with tag " << tag;
}

void retag_dynamic(Bytes& bytes, const Layout& l, std::uint32_t from, std::uint32_t to) {
    for (std::uint32_t i = 0; i < l.dynamic_used; ++i) {
        if (test::get_u32(bytes, l.entry(i)) == from) {
            test::put_u32(bytes, l.entry(i), to);
            return;
        }
    }
    ADD_FAILURE() << "no dynamic entry with tag " << from;
}

// Turns the first spare DT_NULL after the table's end into `tag`; another
// DT_NULL still ends the table (ld.bfd leaves several; the tags fit the low
// half of a 64-bit entry's tag, whose high half stays 0).
void add_dynamic(Bytes& bytes, const Layout& l, std::uint32_t tag, std::uint32_t value) {
    ASSERT_LT(l.dynamic_used + 1, l.dynamic_entries) << "no spare dynamic entry";
    test::put_u32(bytes, l.entry(l.dynamic_used), tag);
    put_dynamic_value(bytes, l, l.dynamic_used, value);
}

void set_machine(Bytes& bytes, std::uint16_t machine) { test::put_u16(bytes, 18, machine); }

constexpr std::uint32_t kDtRelaent = 9, kDtRelent = 19, kDtGnuHash = 0x6ffffef5, kDtDebug = 21, kDtVersym = 0x6ffffff0;

struct Refusal {
    const char* name;
    const LibraryRecipe* library;
    const char* reason;  // what the line must say
    void (*patch)(Bytes&, const Layout&);
};

void PrintTo(const Refusal& c, std::ostream* out) { *out << c.name; }

// ld.bfd's output with both tables and with a GNU table alone, and lld's, of
// each class. lld maps its first segment at address 0, so a table's offset
// there is its address.
const LibraryRecipe& kBfdBoth = test::kI386Both;
const LibraryRecipe& kBfdGnu = test::kI386Gnu;
const LibraryRecipe& kLldBoth = test::kArmBoth;
const LibraryRecipe& kBfdBoth64 = test::kX86_64Both;
const LibraryRecipe& kBfdGnu64 = test::kX86_64Gnu;
const LibraryRecipe& kLld64 = test::kAarch64Lld64k;

// What both classes refuse alike, on a library of each.
#define QUORVIX_REFUSAL_OF_EACH_CLASS(name, library32, library64, reason, patch) \
    {name, &library32, reason, patch}, { name "64", &library64, reason, patch }

const Refusal kRefusals[] = {
    QUORVIX_REFUSAL_OF_EACH_CLASS("BloomWordsNotPowerOfTwo", kBfdBoth, kBfdBoth64, "is not a power of two",
                                  [](Bytes& b, const Layout& l) { test::put_u32(b, l.gnu_hash + 8, 3); }),
    QUORVIX_REFUSAL_OF_EACH_CLASS("NoBuckets", kLldBoth, kLld64, "0 buckets",
                                  [](Bytes& b, const Layout& l) { test::put_u32(b, l.gnu_hash, 0); }),
    QUORVIX_REFUSAL_OF_EACH_CLASS(
        "SymoffsetBeyondSymbols", kBfdGnu, kBfdGnu64, "symoffset",
        [](Bytes& b, const Layout& l) { test::put_u32(b, l.gnu_hash + 4, l.dynsym_count + 1); }),
    QUORVIX_REFUSAL_OF_EACH_CLASS(
        "SysvCountDisagrees", kBfdBoth, kBfdBoth64, "the symbol counts disagree",
        [](Bytes& b, const Layout& l) { test::put_u32(b, l.sysv_hash + 4, l.dynsym_count - 1); }),
    QUORVIX_REFUSAL_OF_EACH_CLASS("GnuConflictTable", kBfdGnu, kBfdGnu64, "DT_GNU_CONFLICT",
                                  [](Bytes& b, const Layout& l) { add_dynamic(b, l, 0x6ffffef8, 0); }),
    QUORVIX_REFUSAL_OF_EACH_CLASS("SymbolInformationTable", kBfdGnu, kBfdGnu64, "DT_SYMINFO",
                                  [](Bytes& b, const Layout& l) { add_dynamic(b, l, 0x6ffffeff, 0); }),
    QUORVIX_REFUSAL_OF_EACH_CLASS(
        "AndroidPackedRelocations", kBfdGnu, kBfdGnu64, "Android packed relocations",
        [](Bytes& b, const Layout& l) { add_dynamic(b, l, l.wide ? 0x60000011 : 0x6000000f, 0); }),
    QUORVIX_REFUSAL_OF_EACH_CLASS("MipsMachine", kBfdGnu, kBfdGnu64, "MIPS",
                                  [](Bytes& b, const Layout&) { set_machine(b, 8); }),
    {"MipsRs3LeMachine", &kLldBoth, "MIPS", [](Bytes& b, const Layout&) { set_machine(b, 10); }},
    QUORVIX_REFUSAL_OF_EACH_CLASS("BigEndian", kBfdBoth, kBfdBoth64, "big-endian",
                                  [](Bytes& b, const Layout&) { b[5] = 2; }),
    // s390x and Alpha lay DT_HASH out in 8-byte words.
    {"S390xSysvTable", &kBfdBoth64, "8-byte entries", [](Bytes& b, const Layout&) { set_machine(b, 22); }},
    {"AlphaSysvTable", &kBfdBoth64, "8-byte entries", [](Bytes& b, const Layout&) { set_machine(b, 0x9026); }},
    QUORVIX_REFUSAL_OF_EACH_CLASS("RelocationEntrySizeWrong", kBfdGnu, kBfdGnu64, "ENT is ",
                                  [](Bytes& b, const Layout& l) {
                                      if (l.wide)
                                          set_dynamic(b, l, kDtRelaent, 16);
                                      else
                                          set_dynamic(b, l, kDtRelent, 12);
                                  }),
    QUORVIX_REFUSAL_OF_EACH_CLASS("RelocationSymbolBeyondTable", kBfdBoth, kBfdBoth64, "beyond the",
                                  [](Bytes& b, const Layout& l) {
                                      if (l.wide) {
                                          test::put_u32(b, l.plt_relocations + 12, l.dynsym_count);
                                      } else {
                                          const std::uint32_t info = test::get_u32(b, l.plt_relocations + 4);
                                          test::put_u32(b, l.plt_relocations + 4,
                                                        (l.dynsym_count << 8) | (info & 0xff));
                                      }
                                  }),
    QUORVIX_REFUSAL_OF_EACH_CLASS("GnuTableOutsideEveryLoad", kLldBoth, kLld64, "DT_GNU_HASH 0x",
                                  [](Bytes& b, const Layout& l) { set_dynamic(b, l, kDtGnuHash, 0x7ff00000); }),
    QUORVIX_REFUSAL_OF_EACH_CLASS("NeitherTable", kBfdGnu, kBfdGnu64, "neither a GNU",
                                  [](Bytes& b, const Layout& l) { retag_dynamic(b, l, kDtGnuHash, kDtDebug); }),
    // The version array moved along the symbols would overwrite the table.
    QUORVIX_REFUSAL_OF_EACH_CLASS("VersionsOverlapTheGnuTable", kLldBoth, kLld64, "overlaps",
                                  [](Bytes& b, const Layout& l) { set_dynamic(b, l, kDtVersym, l.gnu_hash); }),
};
#undef QUORVIX_REFUSAL_OF_EACH_CLASS

// Status 1, one line on stderr with `prefix`, nothing on stdout, the file
// byte-identical and nothing left beside it; the line.
std::string expect_refused(const ScratchDir& dir, const Command& args, const std::string& file,
                           const std::string& prefix) {
    const Bytes before = dir.read(file);
    const auto listing = test::directory_listing(dir.path() / fs::path(file).parent_path());
    const RunResult r = test::run_tool(dir, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(prefix)) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n")) << r.err;
    EXPECT_TRUE(dir.read(file) == before) << "a refused run changed " << file;
    EXPECT_EQ(test::directory_listing(dir.path() / fs::path(file).parent_path()), listing);
    return r.err;
}

class GnuHashRefusal : public ::testing::TestWithParam<Refusal> {};

// Both edit commands refuse: -gnuhash the file with an edited name, so
// that a tool ignoring the fault would write, and -rename a name.
TEST_P(GnuHashRefusal, LeavesTheFileAlone) {
    const Refusal& c = GetParam();
    ScratchDir dir;
    test::install_library(*c.library, dir);
    if (HasFatalFailure()) return;
    Bytes bytes = dir.read(kLibraryPath);
    ASSERT_NE(test::edit_dynstr(bytes, "hello_world", "hellO_world"), 0u);
    const Layout layout = layout_of(test::read_with_readelf(dir.path(), kLibraryPath));
    const bool wide = c.library->target != &test::kI386 && c.library->target != &test::kArm;
    ASSERT_EQ(layout.wide, wide) << "the patches would miss their places";
    c.patch(bytes, layout);
    if (HasFatalFailure()) return;
    dir.write(kLibraryPath, bytes);
    for (const auto& [args, prefix] :
         {std::pair<Command, std::string>{{"-gnuhash", kLibraryPath}, "Hash tables not rebuilt: "},
          {{"-rename", kLibraryPath, "f001", "g001"}, "Symbol not renamed: "}}) {
        const std::string line = expect_refused(dir, args, kLibraryPath, prefix);
        EXPECT_NE(line.find(c.reason), std::string::npos) << args[0] << " does not say \"" << c.reason << "\"";
    }
}

INSTANTIATE_TEST_SUITE_P(Patched, GnuHashRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(GnuHashRefusalWithoutDynamicTable, RelocatableObject) {
    for (const Target* target : {&test::kI386, &test::kX86_64}) {
        ScratchDir dir;
        test::install_fixture({.files = {{"one.c", "int one(void) { return 1; }\n"}},
                               .commands = {target->compiler + Command{"-c", "-fPIC", "-o", "one.o", "one.c"}}},
                              dir.path(), {"one.o"});
        if (HasFatalFailure()) return;
        const std::string line = expect_refused(dir, {"-gnuhash", "one.o"}, "one.o", "Hash tables not rebuilt: ");
        EXPECT_NE(line.find("no dynamic table"), std::string::npos) << target->name;
    }
}

// ---------------------------------------------------------------------------
// Replacing the file.

// The i386 library with both tables and an edited name, ready to rebuild.
void install_edited(const ScratchDir& dir) {
    test::install_library(kBfdBoth, dir);
    if (testing::Test::HasFatalFailure()) return;
    Bytes bytes = dir.read(kLibraryPath);
    ASSERT_NE(test::edit_dynstr(bytes, "hello_world", "hellO_world"), 0u);
    dir.write(kLibraryPath, bytes);
}

TEST(GnuHashReplacement, LinkStaysALinkAndTheTargetKeepsModeAndOwner) {
    ScratchDir dir;
    install_edited(dir);
    if (HasFatalFailure()) return;
    const fs::path target = dir / kLibraryPath;
    fs::create_symlink("real/libgreet.so", dir / "link.so");
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ASSERT_EQ(::chown(target.c_str(), 4321, 4322), 0);

    const RunResult r = test::run_tool(dir, {"-gnuhash", "link.so"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("Rebuilt the GNU and SysV hash tables; ")) << r.out;
    ASSERT_TRUE(fs::is_symlink(dir / "link.so"));
    EXPECT_EQ(fs::read_symlink(dir / "link.so"), "real/libgreet.so");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
    EXPECT_EQ(test::directory_listing(dir / "real"), std::vector<std::string>{"libgreet.so"});
    expect_runs(test::kI386, dir, program_for("hellO_world"), test::greeting_output());
}

// A small file system of its own, unmounted at the end.
class SmallTmpfs {
public:
    SmallTmpfs(const fs::path& at, std::size_t bytes) : at_(at) {
        fs::create_directory(at_);
        const std::string options = "size=" + std::to_string(bytes);
        mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallTmpfs() {
        if (mounted_) ::umount(at_.c_str());
    }
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;
    bool mounted() const { return mounted_; }

private:
    fs::path at_;
    bool mounted_ = false;
};

TEST(GnuHashReplacement, FullDiskLeavesTheOriginalAndNoTemporaryFile) {
    ScratchDir dir;
    install_edited(dir);
    if (HasFatalFailure()) return;
    const Bytes edited = dir.read(kLibraryPath);
    // Room for the file and less than one more page: no room for a copy.
    const std::size_t pages = (edited.size() + 4095) / 4096;
    SmallTmpfs disk(dir / "disk", (pages + 1) * 4096);
    ASSERT_TRUE(disk.mounted()) << "mounting a tmpfs failed (the tests run as root)";
    dir.write("disk/libgreet.so", edited);
    ASSERT_TRUE(dir.read("disk/libgreet.so") == edited) << "the file does not fit the small disk";

    const RunResult r = test::run_tool(dir, {"-gnuhash", "disk/libgreet.so"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(dir.read("disk/libgreet.so") == edited);
    EXPECT_EQ(test::directory_listing(dir / "disk"), std::vector<std::string>{"libgreet.so"});
}

TEST(GnuHashReplacement, FileSizeLimitIsReportedAndLeavesTheOriginal) {
    // The new file cannot be written whole: the write fails, and the
    // limit's signal must not end the run before it says so.
    ScratchDir dir;
    install_edited(dir);
    if (HasFatalFailure()) return;
    const Bytes edited = dir.read(kLibraryPath);
    const fs::path folder = (dir / kLibraryPath).parent_path();
    const auto listing = test::directory_listing(folder);
    test::RunOptions options;
    options.file_size_limit = edited.size() / 2;
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-gnuhash", kLibraryPath},
                                                 {"-rename", kLibraryPath, "hellO_world", "hello_world"}}) {
        const RunResult r = test::run_tool(dir, args, options);
        EXPECT_EQ(r.status, 1) << args[0] << ": " << r.out;
        EXPECT_EQ(r.out, "") << args[0];
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << args[0] << ": " << r.err;
        EXPECT_TRUE(dir.read(kLibraryPath) == edited) << args[0];
        EXPECT_EQ(test::directory_listing(folder), listing) << args[0] << ": a temporary file was left";
    }
}

// A library with many exported functions, written as assembly so that it
// links fast; every name then edited, so that the rebuild moves most symbols.
void build_large_library(const ScratchDir& dir) {
    std::string source = ".text\n";
    for (int i = 0; i < 60000; ++i) {
        const std::string name = "sym_" + std::to_string(i);
        source += ".globl " + name + "\n.type " + name + ", @function\n" + name + ":\nret\n";
    }
    test::install_fixture({.files = {{"large.s", source}},
                           .commands = {test::kI386.compiler + Command{"-shared", "-nostdlib", "-Wl,--hash-style=both",
                                                                       "-o", "large.so", "large.s"}}},
                          dir.path(), {"large.so"});
    if (testing::Test::HasFatalFailure()) return;
    Bytes bytes = dir.read("large.so");
    const auto [start, end] = test::section_range(bytes, ".dynstr");
    const std::string from("\0sym_", 5);
    for (auto at = std::search(bytes.begin() + static_cast<std::ptrdiff_t>(start),
                               bytes.begin() + static_cast<std::ptrdiff_t>(end), from.begin(), from.end());
         at < bytes.begin() + static_cast<std::ptrdiff_t>(end);
         at = std::search(at + 1, bytes.begin() + static_cast<std::ptrdiff_t>(end), from.begin(), from.end())) {
        at[1] = 'S';
    }
    dir.write("large.so", bytes);
}

// large.so copied to `name` and rebuilt by the tool: the run, the file it
// left and how long the run took.
struct RebuiltCopy {
    RunResult run;
    Bytes bytes;
    std::chrono::microseconds took;
};
RebuiltCopy rebuild_copy(const ScratchDir& dir, const std::string& name, const test::RunOptions& options = {}) {
    fs::copy_file(dir / "large.so", dir / name, fs::copy_options::overwrite_existing);
    const auto started = std::chrono::steady_clock::now();
    RunResult run = test::run_tool(dir, {"-gnuhash", name}, options);
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    return {std::move(run), dir.read(name), took};
}

// The new file takes the bytes no edit changed from the file itself, copied
// by the kernel; where it cannot copy between files, they are written from
// the copy in memory, and the new file is the same.
TEST(GnuHashReplacement, SameFileWhereTheKernelCannotCopyBetweenFiles) {
    ScratchDir dir;
    build_large_library(dir);
    if (HasFatalFailure()) return;
    const Bytes original = dir.read("large.so");
    const RebuiltCopy plain = rebuild_copy(dir, "plain.so");
    ASSERT_EQ(plain.run.status, 0) << plain.run.err;
    ASSERT_FALSE(plain.bytes == original);
    for (const int error : {ENOSYS, EXDEV, EOPNOTSUPP, EINVAL, EPERM}) {
        test::RunOptions options;
        options.copy_file_range_error = error;
        const RebuiltCopy other = rebuild_copy(dir, "other.so", options);
        EXPECT_EQ(other.run.status, 0) << std::strerror(error) << ": " << other.run.err;
        EXPECT_EQ(other.run.out, plain.run.out) << std::strerror(error);
        EXPECT_TRUE(other.bytes == plain.bytes) << std::strerror(error);
    }
}

TEST(GnuHashReplacement, FailedCopyBetweenFilesIsReportedAndLeavesTheOriginal) {
    ScratchDir dir;
    build_large_library(dir);
    if (HasFatalFailure()) return;
    const Bytes original = dir.read("large.so");
    const auto listing = test::directory_listing(dir.path());
    for (const int error : {EIO, ENOSPC}) {
        test::RunOptions options;
        options.copy_file_range_error = error;
        const RunResult r = test::run_tool(dir, {"-gnuhash", "large.so"}, options);
        EXPECT_EQ(r.status, 1) << std::strerror(error) << ": " << r.out;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("Writing the file failed (cannot write the new file: ") + std::strerror(error) +
                             "); it is left as it was.\n");
        EXPECT_TRUE(dir.read("large.so") == original) << std::strerror(error);
        EXPECT_EQ(test::directory_listing(dir.path()), listing) << "a temporary file was left";
    }
}

TEST(GnuHashReplacement, InterruptedRunLeavesTheOriginalOrTheWholeResult) {
    ScratchDir dir;
    build_large_library(dir);
    if (HasFatalFailure()) return;
    const Bytes original = dir.read("large.so");

    const RebuiltCopy whole = rebuild_copy(dir, "whole.so");
    ASSERT_EQ(whole.run.status, 0) << whole.run.err;
    const Bytes& result = whole.bytes;
    const auto took = whole.took;
    ASSERT_FALSE(result == original);

    // Killed at ten moments spread over the run's length.
    int originals = 0, results = 0;
    for (int step = 0; step < 10; ++step) {
        test::RunOptions options;
        options.kill_after = took * step / 10;
        const Bytes after = rebuild_copy(dir, "killed.so", options).bytes;
        if (after == original)
            ++originals;
        else if (after == result)
            ++results;
        else
            ADD_FAILURE() << "killed after " << options.kill_after->count() << " us: the file is neither";
    }
    RecordProperty("run_microseconds", static_cast<int>(took.count()));
    RecordProperty("kills_leaving_original", originals);
    RecordProperty("kills_leaving_result", results);
}

}  // namespace
}  // namespace quorvix
