#include "support/loader_library.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <sstream>

namespace quorvix::test {
namespace fs = std::filesystem;
namespace {

// Exported functions f000 to f299; each returns its own index, so the program can check their sum,
// 300 * 299 / 2 = 44850.
constexpr int kFunctions = 300;

// Zero-pads to three digits, so 7 gives "f007"; below 1000 the four characters and the terminator
// fit the 8-byte buffer.
std::string function_name(int i) {
    char name[8];
    std::snprintf(name, sizeof name, "f%03d", i);
    return name;
}

// The library's source with every export named `prefix` + its name.
std::string library_source(const std::string& prefix = "") {
    // counter starts at 5 and tls_counter at 9; the program checks these values, so they must
    // change together with its expectations.
    std::string source =
        "int puts(const char *);\n"
        "int toupper(int);\n"
        "int " +
        prefix +
        "counter = 5;\n"
        "__thread int " +
        prefix + "tls_counter = 9;\n";
    // Each function's body returns its index, which is what makes the sum computed in
    // program_source checkable.
    for (int i = 0; i < kFunctions; ++i)
        source += "int " + prefix + function_name(i) + "(void) { return " + std::to_string(i) + "; }\n";
    // The two .symver lines bind old_answer to answer@VERS_1 and new_answer to the default
    // answer@@VERS_2. pick is an IFUNC whose resolver returns picked, hence 7. hello_world returns
    // f007() + f030() + counter = 7 + 30 + 5 = 42, the value main checks GREET() against.
    source +=
        "int old_answer(void) { return 1; }\n"
        "int new_answer(void) { return 2; }\n"
        "__asm__(\".symver old_answer, " +
        prefix +
        "answer@VERS_1\");\n"
        "__asm__(\".symver new_answer, " +
        prefix +
        "answer@@VERS_2\");\n"
        "typedef int pick_function(void);\n"
        "static int picked(void) { return 7; }\n"
        "static pick_function *pick_resolver(void) { return picked; }\n"
        "int " +
        prefix +
        "pick(void) __attribute__((ifunc(\"pick_resolver\")));\n"
        "int " +
        prefix + "hello_world(void) { puts(\"hello from the library\"); return " + prefix + "f007() + " + prefix +
        "f030() + " + prefix +
        "counter; }\n"
        "int " +
        prefix +
        "shout(int c) { return toupper(c); }\n"
        "int " +
        prefix + "tls_bump(void) { return ++" + prefix + "tls_counter; }\n";
    return source;
}

// VERS_1 exports every name but keeps old_answer and new_answer local, so they are reachable only
// as the two answer versions. VERS_2 inherits VERS_1 and holds only the prefixed answer, which
// must match the name the .symver lines use.
std::string version_script(const std::string& prefix = "") {
    return "VERS_1 { global: *; local: old_answer; new_answer; };\n"
           "VERS_2 { global: " +
           prefix + "answer; } VERS_1;\n";
}

// GREET is the name the program imports the greeting function under; every
// other import is named `prefix` + its name.
std::string program_source(const std::string& prefix = "") {
    // GREET stays a bare macro that the build defines with -D. answer_v1 is tied to answer@VERS_1
    // by .symver, so the program imports both versions of answer.
    const std::string p = prefix;
    std::string source =
        "int printf(const char *, ...);\n"
        "int GREET(void);\n"
        "int " +
        p +
        "answer(void);\n"
        "int answer_v1(void);\n"
        "__asm__(\".symver answer_v1, " +
        p +
        "answer@VERS_1\");\n"
        "int " +
        p +
        "pick(void);\n"
        "extern __thread int " +
        p +
        "tls_counter;\n"
        "int " +
        p +
        "tls_bump(void);\n"
        "int " +
        p +
        "shout(int);\n"
        "extern int " +
        p + "counter;\n";
    // Builds the expression "0 + f000() + f001() + ..." so main calls every one of the 300
    // imports.
    std::string sum = "0";
    for (int i = 0; i < kFunctions; ++i) {
        source += "int " + p + function_name(i) + "(void);\n";
        sum += " + " + p + function_name(i) + "()";
    }
    // main writes 20 into the library's thread-local variable, so tls_bump must return 21. Any
    // wrong binding makes ok false and the exit status 3. shout('q') goes through toupper, so a
    // correct run prints "shout: Q", the default of greeting_output.
    source +=
        "int main(void) {\n"
        "    int sum = " +
        sum +
        ";\n"
        "    " +
        p +
        "tls_counter = 20;\n"
        "    int ok = GREET() == 42 && " +
        p + "answer() == 2 && answer_v1() == 1 && " + p + "pick() == 7 && " + p +
        "tls_bump() == 21 &&\n"
        "             " +
        p + "counter == 5 && sum == " + std::to_string(kFunctions * (kFunctions - 1) / 2) +
        ";\n"
        "    printf(\"shout: %c\\n\", " +
        p +
        "shout('q'));\n"
        "    return ok ? 0 : 3;\n"
        "}\n";
    return source;
}

// lookup-names LIBRARY NAME[@VERSION]...: looks each name up in the library given first: NAME with dlsym,
// NAME@VERSION with dlvsym; prints "NAME OFFSET" (from the library's base,
// in hex), "NAME found" where the address lies in no mapped file (a
// thread-local variable), or "NAME -".
constexpr const char* kNameLookupSource = R"(#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
int main(int argc, char **argv) {
    void *library = dlopen(argv[1], RTLD_NOW);
    if (!library) { printf("dlopen: %s\n", dlerror()); return 2; }
    for (int i = 2; i < argc; ++i) {
        char name[256];
        snprintf(name, sizeof name, "%s", argv[i]);
        char *at = strchr(name, '@');
        void *found;
        if (at) { *at = 0; found = dlvsym(library, name, at + 1); } else { found = dlsym(library, name); }
        Dl_info info;
        if (!found) printf("%s -\n", argv[i]);
        else if (dladdr(found, &info) && info.dli_fbase) printf("%s %lx\n", argv[i], (unsigned long)((char *)found - (char *)info.dli_fbase));
        else printf("%s found\n", argv[i]);
    }
    return 0;
}
)";

// lookup LIBRARY [NAME VERSION VALUE]...: VERSION as readelf shows it ("",
// "@V" or the default "@@V"), VALUE in hexadecimal. Prints each export not
// found where it belongs, then how many lookups were made; exits 0 when
// every one found its export.
constexpr const char* kLookupSource = R"(#define _GNU_SOURCE
#include <dlfcn.h>
#include <link.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int wrong;

static void expect(const char *how, const char *name, const char *version, void *found, struct link_map *map,
                   unsigned long long value) {
    if (found == NULL) {
        printf("%s %s%s: not found\n", how, name, version);
        ++wrong;
    } else if ((unsigned long long)((char *)found - (char *)map->l_addr) != value) {
        printf("%s %s%s: at 0x%llx, not 0x%llx\n", how, name, version,
               (unsigned long long)((char *)found - (char *)map->l_addr), value);
        ++wrong;
    }
}

int main(int argc, char **argv) {
    void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        printf("dlopen: %s\n", dlerror());
        return 2;
    }
    struct link_map *map = NULL;
    if (dlinfo(library, RTLD_DI_LINKMAP, &map) != 0) {
        printf("dlinfo: %s\n", dlerror());
        return 2;
    }
    int lookups = 0;
    for (int i = 2; i + 2 < argc; i += 3) {
        const char *name = argv[i], *version = argv[i + 1];
        const unsigned long long value = strtoull(argv[i + 2], NULL, 16);
        const char *bare = version + strspn(version, "@");
        if (*bare != '\0') {
            expect("dlvsym", name, version, dlvsym(library, name, bare), map, value);
            ++lookups;
        }
        if (*bare == '\0' || strncmp(version, "@@", 2) == 0) {
            expect("dlsym", name, version, dlsym(library, name), map, value);
            ++lookups;
        }
    }
    printf("%d lookups\n", lookups);
    return wrong == 0 ? 0 : 1;
}
)";

FixtureRecipe library_fixture(const LibraryRecipe& recipe) {
    const Target& t = *recipe.target;
    FixtureRecipe fixture;
    fixture.files = {{"greet.c", library_source()},          {"greet.map", version_script()},
                     {"main.c", program_source()},           {"mylib.c", library_source(kPrefix)},
                     {"mylib.map", version_script(kPrefix)}, {"mylib-main.c", program_source(kPrefix)},
                     {"lookup-names.c", kNameLookupSource},  {"lookup.c", kLookupSource}};
    // Directories are listed here and in the loop below so that the commands writing into them
    // have a place to write.
    fixture.directories = {"real", "stand-in-mylib"};
    const Command library = t.compiler +
                            Command{"-shared", "-fPIC", std::string("-Wl,--hash-style=") + recipe.hash_style,
                                    "-Wl,--version-script=greet.map", "-Wl,-soname,libgreet.so"} +
                            recipe.link_extras;
    // The real library is built from greet.c with unprefixed export names.
    fixture.commands.push_back(library + Command{"-o", kLibraryPath, "greet.c"} + t.library_extras);
    // The program that imports every export under its prefixed name.
    const Command prefixed = t.compiler +
                             Command{"-shared", "-fPIC", std::string("-Wl,--hash-style=") + recipe.hash_style,
                                     "-Wl,--version-script=mylib.map", "-Wl,-soname,libgreet.so"} +
                             recipe.link_extras;
    fixture.commands.push_back(prefixed + Command{"-o", "stand-in-mylib/libgreet.so", "mylib.c"} + t.library_extras);
    fixture.commands.push_back(t.compiler + Command{"-o", kPrefixedProgram} + t.program_before +
                               Command{"-DGREET=" + kPrefix + "hello_world", "mylib-main.c", "-Lstand-in-mylib",
                                       "-lgreet", "-Wl,-rpath,$ORIGIN/real"} +
                               t.program_after);
    fixture.commands.push_back(t.compiler + Command{"-o", kNameLookupProgram} + t.program_before +
                               Command{"lookup-names.c"} + t.program_after);
    for (const std::string& name : kGreetingNames) {
        const std::string stand_in = "stand-in-" + name;
        fixture.directories.push_back(stand_in);
        fixture.commands.push_back(
            library + Command{"-Dhello_world=" + name, "-o", stand_in + "/libgreet.so", "greet.c"} + t.library_extras);
        fixture.commands.push_back(
            t.compiler + Command{"-fno-pic", "-no-pie", "-o", program_for(name)} + t.program_before +
            Command{"-DGREET=" + name, "main.c", "-L" + stand_in, "-lgreet", "-Wl,-rpath,$ORIGIN/real"} +
            t.program_after);
    }
    fixture.commands.push_back(t.compiler + Command{"-o", kLookupProgram} + t.program_before + Command{"lookup.c"} +
                               t.program_after);
    return fixture;
}

}  // namespace

// Each recipe gives the test-case name, the target, the --hash-style value and extra link flags
// appended to every library command.
const LibraryRecipe kI386Gnu{"I386Gnu", &kI386, "gnu", {}};
const LibraryRecipe kI386Both{"I386Both", &kI386, "both", {}};
const LibraryRecipe kArmGnu{"ArmGnu", &kArm, "gnu", {}};
const LibraryRecipe kArmBoth{"ArmBoth", &kArm, "both", {}};
const LibraryRecipe kArmRela{"ArmRela", &kArm, "gnu", {"-Wl,-z,rela"}};
const LibraryRecipe kX86_64Gnu{"X86_64Gnu", &kX86_64, "gnu", {}};
const LibraryRecipe kX86_64Both{"X86_64Both", &kX86_64, "both", {}};
const LibraryRecipe kX86_64LldGnu{"X86_64LldGnu", &kX86_64Lld, "gnu", {}};
const LibraryRecipe kAarch64Gnu{"Aarch64Gnu", &kAarch64, "gnu", {}};
const LibraryRecipe kAarch64Both{"Aarch64Both", &kAarch64, "both", {}};
const LibraryRecipe kAarch64Lld64k{"Aarch64Lld64k", &kAarch64Lld, "gnu", {"-Wl,-z,max-page-size=65536"}};
const LibraryRecipe kRiscv64Both{"Riscv64Both", &kRiscv64, "both", {}};
// The recipe list that parameterised tests iterate over; its size must match the twelve recipes
// above.
const LibraryRecipe kLibraryRecipes[12] = {kI386Gnu,    kI386Both,    kArmGnu,        kArmBoth,
                                           kArmRela,    kX86_64Gnu,   kX86_64Both,    kX86_64LldGnu,
                                           kAarch64Gnu, kAarch64Both, kAarch64Lld64k, kRiscv64Both};

// Prints only the recipe name, so gtest output names the parameter readably.
void PrintTo(const LibraryRecipe& recipe, std::ostream* out) { *out << recipe.name; }

// The first line comes from puts in hello_world and the second from main's printf of shout('q').
std::string greeting_output(char shouted) { return std::string("hello from the library\nshout: ") + shouted + "\n"; }

// The __asm__ labels give two functions symbol names equal to a soname and a C library name. The
// folder comes from built_fixture, so tests must copy it before changing it.
fs::path names_library(const Target& target) {
    constexpr const char* kNamesSource = R"(int world(void) { return 1; }
int hello_world(void) { return 2; }
int puts(const char *);
int alpha(void) { return puts("alpha"); }
int beta(void) { return 4; }
int soname_twin(void) __asm__("libnames.so");
int soname_twin(void) { return 5; }
int needed_twin(void) __asm__("libc.so.6");
int needed_twin(void) { return 6; }
)";
    return built_fixture(
        {.files = {{"names.c", kNamesSource}, {"names.map", "NAMES_1 { global: *; };\n"}},
         .commands = {target.compiler + Command{"-shared", "-fPIC", "-Wl,--hash-style=both",
                                                "-Wl,--version-script=names.map", "-Wl,-soname,libnames.so", "-o",
                                                "libnames.so", "names.c"}}});
}

// Seven named exports plus f000 to f299, 307 names in total; answer appears once although it has
// two versions.
std::vector<std::string> export_names() {
    std::vector<std::string> names = {"counter", "tls_counter", "answer", "hello_world", "shout", "tls_bump", "pick"};
    for (int i = 0; i < kFunctions; ++i) names.push_back(function_name(i));
    return names;
}

// The files to copy are the real library, the prefixed program, both lookup programs and one
// program per greeting name, matching the outputs of library_fixture.
void install_library(const LibraryRecipe& recipe, const ScratchDir& dir) {
    std::vector<std::string> files = {kLibraryPath, kPrefixedProgram, kNameLookupProgram, kLookupProgram};
    for (const std::string& name : kGreetingNames) files.push_back(program_for(name));
    install_fixture(library_fixture(recipe), dir.path(), files);
}

// The command is the runner, then bind_now when asked, then the program. For kI386 this gives
// qemu-i386 -L / -E LD_BIND_NOW=1 ./prog-hello_world; for kX86_64 it gives env LD_BIND_NOW=1
// ./prog-hello_world.
RunResult run_loaded(const Target& target, const ScratchDir& dir, const std::string& program, bool bind_now) {
    Command command = target.runner;
    if (bind_now) command = command + target.bind_now;
    return run_program(dir.path(), command + Command{"./" + program});
}

std::vector<ExportAddress> exports_of(const ReadelfView& view) {
    std::vector<ExportAddress> exports;
    // EXPECT_TRUE does not stop the test, so the early return below hands back an empty list
    // instead of reading a missing table.
    EXPECT_TRUE(view.dynsym) << "no dynamic symbols";
    if (!view.dynsym) return exports;
    for (const ReadelfSymbol& s : *view.dynsym) {
        // An IFUNC shows as "<OS specific>: 10" in a file that does not say
        // it is for GNU/Linux (lld leaves EI_OSABI 0).
        const bool ifunc = s.type == "IFUNC" || s.type == "<OS specific>: 10";
        // Skips symbols whose looked-up address would differ from the file value: undefined,
        // absolute, local, thread-local, IFUNC and unnamed ones.
        if (s.section == "UND" || s.section == "ABS" || s.binding == "LOCAL" || s.type == "TLS" || ifunc ||
            s.name.empty())
            continue;
        exports.push_back({s.bare_name(), s.version(), s.value});
    }
    return exports;
}

// Takes the list by value and returns the changed copy; every entry named from is renamed, so both
// versions of answer change together.
std::vector<ExportAddress> renamed_exports(std::vector<ExportAddress> exports, const std::string& from,
                                           const std::string& to) {
    for (ExportAddress& e : exports) {
        if (e.name == from) e.name = to;
    }
    return exports;
}

// Arguments go in triples of name, version and hex value, and the expected count mirrors the
// lookup program. For example, answer with @VERS_1 counts 1 (dlvsym), answer with @@VERS_2 counts
// 2 (dlvsym and dlsym), and counter with "" counts 1 (dlsym).
void expect_exports_found(const Target& target, const ScratchDir& dir, const std::string& library,
                          const std::vector<ExportAddress>& exports) {
    Command command = target.runner + Command{"./" + kLookupProgram, "./" + library};
    int lookups = 0;
    for (const ExportAddress& e : exports) {
        char value[24];
        // An empty version is still passed as its own argument, which keeps the triples aligned.
        // The lookup program reads the value back with strtoull in base 16.
        std::snprintf(value, sizeof value, "%x", e.value);
        command = command + Command{e.name, e.version, value};
        lookups += e.version.empty() || e.version.starts_with("@@") ? 1 : 0;
        lookups += e.version.empty() ? 0 : 1;
    }
    const RunResult r = run_program(dir.path(), command);
    EXPECT_EQ(r.status, 0) << library << ":\n" << r.out << r.err;
    // The lookup program prints a line for each export not found before the count, so any miss
    // also makes this output differ.
    EXPECT_EQ(r.out, std::to_string(lookups) + " lookups\n") << library;
}

std::vector<std::string> elflint_complaints(const ScratchDir& dir, const std::string& file) {
    const RunResult r = run_program(dir.path(), {"eu-elflint", "--gnu-ld", file});
    // Any exit status other than 0 or 1 fails this check; stdout and stderr are then read
    // together.
    EXPECT_TRUE(r.status == 0 || r.status == 1) << "eu-elflint " << file << ": " << r.err;
    std::vector<std::string> complaints;
    std::istringstream lines(r.out + r.err);
    // A complaint about a symbol names it by its index too, which a rebuild
    // changes: "symbol 12 (pick): unknown type" is the same complaint as
    // "symbol 195 (pick): unknown type".
    static const std::regex symbol_index("symbol [0-9]+ \\(");
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line != "No errors")
            complaints.push_back(std::regex_replace(line, symbol_index, "symbol ("));
    }
    return complaints;
}

// Complaints about the reference are rewritten to use the new names of renamed symbols. Each
// complaint about file must then appear among them, though how often a complaint repeats is not
// compared.
void expect_no_new_elflint_complaints(const ScratchDir& dir, const std::string& file, const std::string& reference,
                                      const std::map<std::string, std::string>& renamed) {
    std::vector<std::string> known = elflint_complaints(dir, reference);
    for (std::string& complaint : known) {
        // Only the first matching rename is applied to each complaint.
        if (complaint.find("'.dynsym'") == std::string::npos) continue;  // .symtab keeps the old names
        for (const auto& [from, to] : renamed) {
            const std::string was = "(" + from + ")";
            if (const auto at = complaint.find(was); at != std::string::npos) {
                complaint.replace(at, was.size(), "(" + to + ")");
                break;
            }
        }
    }
    for (const std::string& complaint : elflint_complaints(dir, file)) {
        EXPECT_TRUE(std::find(known.begin(), known.end(), complaint) != known.end())
            << "eu-elflint on " << file << ": " << complaint;
    }
}

// The names are sorted so a comparison does not depend on the order the directory iterator yields
// entries.
std::vector<std::string> directory_listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace quorvix::test
