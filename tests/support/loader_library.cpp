#include "support/loader_library.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <sstream>

namespace quorvix::test {
namespace fs = std::filesystem;
namespace {

constexpr int kFunctions = 300;

std::string function_name(int i) {
    char name[8];
    std::snprintf(name, sizeof name, "f%03d", i);
    return name;
}

std::string library_source() {
    std::string source =
        "int puts(const char *);\n"
        "int toupper(int);\n"
        "int counter = 5;\n"
        "__thread int tls_counter = 9;\n";
    for (int i = 0; i < kFunctions; ++i)
        source += "int " + function_name(i) + "(void) { return " + std::to_string(i) + "; }\n";
    source +=
        "int old_answer(void) { return 1; }\n"
        "int new_answer(void) { return 2; }\n"
        "__asm__(\".symver old_answer, answer@VERS_1\");\n"
        "__asm__(\".symver new_answer, answer@@VERS_2\");\n"
        "typedef int pick_function(void);\n"
        "static int picked(void) { return 7; }\n"
        "static pick_function *pick_resolver(void) { return picked; }\n"
        "int pick(void) __attribute__((ifunc(\"pick_resolver\")));\n"
        "int hello_world(void) { puts(\"hello from the library\"); return f007() + f030() + counter; }\n"
        "int shout(int c) { return toupper(c); }\n"
        "int tls_bump(void) { return ++tls_counter; }\n";
    return source;
}

constexpr const char* kVersionScript =
    "VERS_1 { global: *; local: old_answer; new_answer; };\n"
    "VERS_2 { global: answer; } VERS_1;\n";

// GREET is the name the program imports the greeting function under.
std::string program_source() {
    std::string source =
        "int printf(const char *, ...);\n"
        "int GREET(void);\n"
        "int answer(void);\n"
        "int answer_v1(void);\n"
        "__asm__(\".symver answer_v1, answer@VERS_1\");\n"
        "int pick(void);\n"
        "extern __thread int tls_counter;\n"
        "int tls_bump(void);\n"
        "int shout(int);\n"
        "extern int counter;\n";
    std::string sum = "0";
    for (int i = 0; i < kFunctions; ++i) {
        source += "int " + function_name(i) + "(void);\n";
        sum += " + " + function_name(i) + "()";
    }
    source +=
        "int main(void) {\n"
        "    int sum = " +
        sum +
        ";\n"
        "    tls_counter = 20;\n"
        "    int ok = GREET() == 42 && answer() == 2 && answer_v1() == 1 && pick() == 7 && tls_bump() == 21 &&\n"
        "             counter == 5 && sum == " +
        std::to_string(kFunctions * (kFunctions - 1) / 2) +
        ";\n"
        "    printf(\"shout: %c\\n\", shout('q'));\n"
        "    return ok ? 0 : 3;\n"
        "}\n";
    return source;
}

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
    fixture.files = {{"greet.c", library_source()},
                     {"greet.map", kVersionScript},
                     {"main.c", program_source()},
                     {"lookup.c", kLookupSource}};
    fixture.directories = {"real"};
    const Command library = t.compiler +
                            Command{"-shared", "-fPIC", std::string("-Wl,--hash-style=") + recipe.hash_style,
                                    "-Wl,--version-script=greet.map", "-Wl,-soname,libgreet.so"} +
                            recipe.link_extras;
    fixture.commands.push_back(library + Command{"-o", kLibraryPath, "greet.c"} + t.library_extras);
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
const LibraryRecipe kLibraryRecipes[12] = {kI386Gnu,    kI386Both,    kArmGnu,        kArmBoth,
                                           kArmRela,    kX86_64Gnu,   kX86_64Both,    kX86_64LldGnu,
                                           kAarch64Gnu, kAarch64Both, kAarch64Lld64k, kRiscv64Both};

void PrintTo(const LibraryRecipe& recipe, std::ostream* out) { *out << recipe.name; }

std::string greeting_output(char shouted) { return std::string("hello from the library\nshout: ") + shouted + "\n"; }

void install_library(const LibraryRecipe& recipe, const ScratchDir& dir) {
    std::vector<std::string> files = {kLibraryPath};
    for (const std::string& name : kGreetingNames) files.push_back(program_for(name));
    files.push_back(kLookupProgram);
    install_fixture(library_fixture(recipe), dir.path(), files);
}

RunResult run_loaded(const Target& target, const ScratchDir& dir, const std::string& program, bool bind_now) {
    Command command = target.runner;
    if (bind_now) command = command + target.bind_now;
    return run_program(dir.path(), command + Command{"./" + program});
}

std::vector<ExportAddress> exports_of(const ReadelfView& view) {
    std::vector<ExportAddress> exports;
    EXPECT_TRUE(view.dynsym) << "no dynamic symbols";
    if (!view.dynsym) return exports;
    for (const ReadelfSymbol& s : *view.dynsym) {
        // An IFUNC shows as "<OS specific>: 10" in a file that does not say
        // it is for GNU/Linux (lld leaves EI_OSABI 0).
        const bool ifunc = s.type == "IFUNC" || s.type == "<OS specific>: 10";
        if (s.section == "UND" || s.section == "ABS" || s.binding == "LOCAL" || s.type == "TLS" || ifunc ||
            s.name.empty())
            continue;
        exports.push_back({s.bare_name(), s.version(), s.value});
    }
    return exports;
}

std::vector<ExportAddress> renamed_exports(std::vector<ExportAddress> exports, const std::string& from,
                                           const std::string& to) {
    for (ExportAddress& e : exports) {
        if (e.name == from) e.name = to;
    }
    return exports;
}

void expect_exports_found(const Target& target, const ScratchDir& dir, const std::string& library,
                          const std::vector<ExportAddress>& exports) {
    Command command = target.runner + Command{"./" + kLookupProgram, "./" + library};
    int lookups = 0;
    for (const ExportAddress& e : exports) {
        char value[24];
        std::snprintf(value, sizeof value, "%x", e.value);
        command = command + Command{e.name, e.version, value};
        lookups += e.version.empty() || e.version.starts_with("@@") ? 1 : 0;
        lookups += e.version.empty() ? 0 : 1;
    }
    const RunResult r = run_program(dir.path(), command);
    EXPECT_EQ(r.status, 0) << library << ":\n" << r.out << r.err;
    EXPECT_EQ(r.out, std::to_string(lookups) + " lookups\n") << library;
}

std::vector<std::string> elflint_complaints(const ScratchDir& dir, const std::string& file) {
    const RunResult r = run_program(dir.path(), {"eu-elflint", "--gnu-ld", file});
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

void expect_no_new_elflint_complaints(const ScratchDir& dir, const std::string& file, const std::string& reference) {
    const std::vector<std::string> known = elflint_complaints(dir, reference);
    for (const std::string& complaint : elflint_complaints(dir, file)) {
        EXPECT_TRUE(std::find(known.begin(), known.end(), complaint) != known.end())
            << "eu-elflint on " << file << ": " << complaint;
    }
}

std::vector<std::string> directory_listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace quorvix::test
