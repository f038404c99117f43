// The library the loader tests edit, built for real with each target's
// toolchain and C library: 36 exported functions (enough for many buckets),
// a function with two versions (answer@VERS_1 and the default
// answer@@VERS_2), an exported variable the library reads through its GOT,
// a thread-local variable, exported functions it calls itself through the
// PLT, and calls into the C library (puts, toupper).
//
// Its programs import the greeting function, hello_world, under several
// names: each is linked against a stand-in of the same soname, built from the
// same source with the function renamed, and finds the real library at run
// time in real/ beside it. A program exits 0 only when every import binds to
// the right definition (both versions of answer, all 36 functions, the
// variables) and prints kGreetingOutput (with the shouted letter).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "support/loader_target.h"
#include "support/tool_runner.h"

namespace quorvix::test {

struct LibraryRecipe {
    const char* name;  // names the test case
    const Target* target;
    const char* hash_style;  // "gnu" or "both"
    Command link_extras;     // e.g. {"-Wl,-z,rela"}
};

// Names the parameter in test output.
void PrintTo(const LibraryRecipe& recipe, std::ostream* out);

// Each target with a GNU table alone and with both tables, and an ARM
// library with RELA relocations (lld -z rela).
extern const LibraryRecipe kI386Gnu, kI386Both, kArmGnu, kArmBoth, kArmRela;
extern const LibraryRecipe kLibraryRecipes[5];

// The path of the library in a test directory, and its soname.
inline const std::string kLibraryPath = "real/libgreet.so";

// The names programs import the greeting function under.
inline const std::vector<std::string> kGreetingNames = {"hello_world", "hellO_world", "hi_world"};

// What a program prints when the library calls toupper, and with the letter
// `shouted` instead.
std::string greeting_output(char shouted = 'Q');

// The program that imports the greeting function as `name`.
inline std::string program_for(const std::string& name) { return "prog-" + name; }

// The names the library exports (answer in two versions), and the program
// that imports every one of them as kPrefix + its name, linked against a
// stand-in whose exports have those names.
std::vector<std::string> export_names();
inline const std::string kPrefix = "mylib_";
inline const std::string kPrefixedProgram = "prog-mylib";

// A program of the target that looks names up in a library with dlsym and
// dlvsym: lookup LIBRARY NAME[@VERSION]... prints a line per name, "NAME
// OFFSET" (hex, from the library's base), "NAME found" (an address in no
// mapped file: a thread-local variable) or "NAME -" (not found).
inline const std::string kLookupProgram = "lookup";

// Copies the library, one program per greeting name, the prefixed program
// and the lookup program into `dir`
// (kLibraryPath, program_for), built once per recipe for every test process
// (support/fixture_cache.h). A failed build is a fatal test failure.
void install_library(const LibraryRecipe& recipe, const ScratchDir& dir);

// A library (i386, ld.bfd) whose names share bytes with other strings, as
// ld.bfd makes them share by itself: `world` is the tail of `hello_world`,
// the function named like the soname (libnames.so) shares it with DT_SONAME
// and the base version definition, the one named like the C library
// (libc.so.6) with DT_NEEDED and the version requirement, and bfd's own
// NAMES_1 symbol with the version definition; alpha and beta share nothing.
// The folder holding libnames.so, built once: copy it before changing it.
std::filesystem::path names_library();

// Runs `program` of `dir` under the target's dynamic linker; with `bind_now`
// every symbol is bound at start-up (LD_BIND_NOW), not at its first call.
RunResult run_loaded(const Target& target, const ScratchDir& dir, const std::string& program, bool bind_now = false);

// What eu-elflint --gnu-ld finds wrong with `file`, one complaint a line
// (empty when it finds nothing).
std::vector<std::string> elflint_complaints(const ScratchDir& dir, const std::string& file);

// Expects every complaint about `file` to be one eu-elflint already makes
// about `reference` (the linker's own output): the edit added none.
void expect_no_new_elflint_complaints(const ScratchDir& dir, const std::string& file, const std::string& reference);

// The file names in `dir`, sorted: a temporary file left behind shows here.
std::vector<std::string> directory_listing(const std::filesystem::path& dir);

}  // namespace quorvix::test
