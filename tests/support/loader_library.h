// The library the loader tests edit, built for real with each target's
// toolchain and C library: 300 exported functions (enough for many buckets
// and bloom words), a function with two versions (answer@VERS_1 and the
// default answer@@VERS_2), an exported variable that programs copy (a COPY
// relocation: they are linked without PIE) and the library reads through
// its GOT, a thread-local variable, an IFUNC, exported functions it calls
// itself through the PLT, and calls into the C library (puts, toupper).
//
// Its programs import the greeting function, hello_world, under several
// names: each is linked against a stand-in of the same soname, built from the
// same source with the function renamed, and finds the real library at run
// time in real/ beside it. A program exits 0 only when every import binds to
// the right definition (both versions of answer, all 300 functions, the
// IFUNC, the variables) and prints kGreetingOutput (with the shouted letter).
// A lookup program beside them opens a library with dlopen and finds its
// exports with dlsym and dlvsym.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "support/loader_target.h"
#include "support/readelf_view.h"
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

// The 32-bit targets with a GNU table alone and with both tables, and an
// ARM library with RELA relocations (lld -z rela); the 64-bit ones with each
// linker: x86-64 and AArch64 by ld.bfd with a GNU table alone and with both,
// and by lld (the AArch64 one with 64 KiB pages, -z max-page-size=65536),
// RISC-V 64 by ld.bfd with both tables.
extern const LibraryRecipe kI386Gnu, kI386Both, kArmGnu, kArmBoth, kArmRela;
extern const LibraryRecipe kX86_64Gnu, kX86_64Both, kX86_64LldGnu, kAarch64Gnu, kAarch64Both, kAarch64Lld64k,
    kRiscv64Both;
extern const LibraryRecipe kLibraryRecipes[12];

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
// dlvsym: lookup-names LIBRARY NAME[@VERSION]... prints a line per name, "NAME
// OFFSET" (hex, from the library's base), "NAME found" (an address in no
// mapped file: a thread-local variable) or "NAME -" (not found).
inline const std::string kNameLookupProgram = "lookup-names";

// Copies the library, one program per greeting name, the prefixed program
// and both lookup programs into `dir` (kLibraryPath, program_for,
// kPrefixedProgram, kNameLookupProgram, kLookupProgram), built once per recipe for every test process
// (support/fixture_cache.h). A failed build is a fatal test failure.
void install_library(const LibraryRecipe& recipe, const ScratchDir& dir);

// A library (ld.bfd, for `target`) whose names share bytes with other strings, as
// ld.bfd makes them share by itself: `world` is the tail of `hello_world`,
// the function named like the soname (libnames.so) shares it with DT_SONAME
// and the base version definition, the one named like the C library
// (libc.so.6) with DT_NEEDED and the version requirement, and bfd's own
// NAMES_1 symbol with the version definition; alpha and beta share nothing.
// The folder holding libnames.so, built once: copy it before changing it.
std::filesystem::path names_library(const Target& target = kI386);

// The program that looks up a library's exports (expect_exports_found).
inline const std::string kLookupProgram = "lookup";

// An export as dlsym and dlvsym return it: its name, its version as readelf
// shows it ("", "@VERS_1" or the default "@@VERS_2") and its value.
struct ExportAddress {
    std::string name;
    std::string version;
    std::uint32_t value = 0;
};

// The exports of a linked library whose address a lookup returns as it
// stands in the file: every defined dynamic symbol but thread-local ones
// (the lookup returns this thread's copy), IFUNCs (it returns what the
// resolver picks) and absolute ones (the version names).
std::vector<ExportAddress> exports_of(const ReadelfView& view);

// The same list with the export `from` called `to`.
std::vector<ExportAddress> renamed_exports(std::vector<ExportAddress> exports, const std::string& from,
                                           const std::string& to);

// Opens `library` of `dir` with dlopen in the target's lookup program and
// finds every one of `exports` at its value past the load base: by dlvsym
// under its version, and by dlsym when that version is the default one.
void expect_exports_found(const Target& target, const ScratchDir& dir, const std::string& library,
                          const std::vector<ExportAddress>& exports);

// Runs `program` of `dir` under the target's dynamic linker; with `bind_now`
// every symbol is bound at start-up (LD_BIND_NOW), not at its first call.
RunResult run_loaded(const Target& target, const ScratchDir& dir, const std::string& program, bool bind_now = false);

// What eu-elflint --gnu-ld finds wrong with `file`, one complaint a line
// (empty when it finds nothing).
std::vector<std::string> elflint_complaints(const ScratchDir& dir, const std::string& file);

// Expects every complaint about `file` to be one eu-elflint already makes
// about `reference` (the linker's own output): the edit added none. A
// complaint about a symbol of `renamed` (old name -> new) is known under
// its new name.
void expect_no_new_elflint_complaints(const ScratchDir& dir, const std::string& file, const std::string& reference,
                                      const std::map<std::string, std::string>& renamed = {});

// The file names in `dir`, sorted: a temporary file left behind shows here.
std::vector<std::string> directory_listing(const std::filesystem::path& dir);

}  // namespace quorvix::test
