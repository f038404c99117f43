#include "support/loader_library.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace quorvix::test {
namespace fs = std::filesystem;
namespace {

constexpr int kFunctions = 36;

std::string function_name(int i) {
    char name[8];
    std::snprintf(name, sizeof name, "f%02d", i);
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
        "int hello_world(void) { puts(\"hello from the library\"); return f07() + f30() + counter; }\n"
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
        "    int ok = GREET() == 42 && answer() == 2 && answer_v1() == 1 && tls_bump() == 21 && counter == 5 &&\n"
        "             sum == " +
        std::to_string(kFunctions * (kFunctions - 1) / 2) +
        ";\n"
        "    printf(\"shout: %c\\n\", shout('q'));\n"
        "    return ok ? 0 : 3;\n"
        "}\n";
    return source;
}

FixtureRecipe library_fixture(const LibraryRecipe& recipe) {
    const Target& t = *recipe.target;
    FixtureRecipe fixture;
    fixture.files = {{"greet.c", library_source()}, {"greet.map", kVersionScript}, {"main.c", program_source()}};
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
            t.compiler + Command{"-o", program_for(name)} + t.program_before +
            Command{"-DGREET=" + name, "main.c", "-L" + stand_in, "-lgreet", "-Wl,-rpath,$ORIGIN/real"} +
            t.program_after);
    }
    return fixture;
}

}  // namespace

const LibraryRecipe kI386Gnu{"I386Gnu", &kI386, "gnu", {}};
const LibraryRecipe kI386Both{"I386Both", &kI386, "both", {}};
const LibraryRecipe kArmGnu{"ArmGnu", &kArm, "gnu", {}};
const LibraryRecipe kArmBoth{"ArmBoth", &kArm, "both", {}};
const LibraryRecipe kArmRela{"ArmRela", &kArm, "gnu", {"-Wl,-z,rela"}};
const LibraryRecipe kLibraryRecipes[5] = {kI386Gnu, kI386Both, kArmGnu, kArmBoth, kArmRela};

void PrintTo(const LibraryRecipe& recipe, std::ostream* out) { *out << recipe.name; }

std::string greeting_output(char shouted) { return std::string("hello from the library\nshout: ") + shouted + "\n"; }

void install_library(const LibraryRecipe& recipe, const ScratchDir& dir) {
    std::vector<std::string> files = {kLibraryPath};
    for (const std::string& name : kGreetingNames) files.push_back(program_for(name));
    install_fixture(library_fixture(recipe), dir.path(), files);
}

RunResult run_loaded(const Target& target, const ScratchDir& dir, const std::string& program, bool bind_now) {
    Command command = target.runner;
    if (bind_now) command = command + Command{"-E", "LD_BIND_NOW=1"};
    return run_program(dir.path(), command + Command{"./" + program});
}

std::vector<std::string> elflint_complaints(const ScratchDir& dir, const std::string& file) {
    const RunResult r = run_program(dir.path(), {"eu-elflint", "--gnu-ld", file});
    EXPECT_TRUE(r.status == 0 || r.status == 1) << "eu-elflint " << file << ": " << r.err;
    std::vector<std::string> complaints;
    std::istringstream lines(r.out + r.err);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line != "No errors") complaints.push_back(line);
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
