// What the user reads beyond the report: the help and the version, the line
// that tells why a run failed, the warnings about arguments that look
// mistyped, and names from the file shown so that they cannot act on the
// terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/dynamic_image.h"
#include "support/elf_builder.h"
#include "support/hash_file.h"
#include "support/tool_runner.h"

namespace quorvix {
namespace {
using test::Bytes;
using test::ElfBuilder;
using test::RunResult;
using test::ScratchDir;
namespace fs = std::filesystem;

const std::string kOpenFailed = "Open source file failed!\n";
const std::string kNotElf = "This does not appear to be an ELF file.\n";
const std::string kHeaderStart = "Type:\t\tDYN (Shared object file)\n";

std::string detail(const std::string& file, const std::string& reason) {
    return "quorvix: " + file + ": " + reason + "\n";
}

std::string help_of_this_build() {
    ScratchDir dir;
    return test::run_tool(dir, {"--help"}).out;
}

TEST(Help, HelpAndVersionOnStandardOutput) {
    const std::string version = "quorvix " QUORVIX_PROJECT_VERSION "\n";
    const struct {
        std::string arg;
        bool help;
    } cases[] = {{"--help", true}, {"-h", true}, {"--version", false}, {"-V", false}};
    for (const auto& c : cases) {
        ScratchDir dir;
        const RunResult r = test::run_tool(dir, {c.arg});
        EXPECT_EQ(r.status, 0) << c.arg;
        EXPECT_EQ(r.err, "") << c.arg;
        if (c.help) {
            EXPECT_EQ(r.out.rfind("Usage: quorvix [OPTION] FILE", 0), 0u) << r.out;
        } else {
            EXPECT_EQ(r.out, version);
        }
        EXPECT_TRUE(fs::is_empty(dir.path())) << c.arg << " wrote a file";
    }
}

TEST(Help, NamesEveryCommandWithAnExample) {
    const std::string help = help_of_this_build();
    for (const std::string line : {
             "\n  -r FILE ",
             "\n                   quorvix -r libfoo.so\n",
             "\n  -hash FILE ",
             "\n                   quorvix -hash libfoo.so\n",
             "\n  -gnuhash FILE ",
             "\n                   quorvix -gnuhash libfoo.so\n",
             "\n  -rename FILE OLD NEW\n",
             "\n                   quorvix -rename libfoo.so foo_open bar_open\n",
             "\n  -rename FILE OLD NEW [OLD NEW]...\n",
             "\n                   quorvix -rename libfoo.so foo_open bar_open foo_end bar_end\n",
             "\n  -rename FILE @MAPFILE\n",
             "\n                   quorvix -rename libfoo.so @renames.txt\n",
             "\n  -check FILE ",
             "\n                   quorvix -check libfoo.so\n",
             "\n  -h, --help ",
             "\n  -V, --version ",
             "\nExit status:\n  0  ",
             "\n  1  ",
             "\n  2  -check: ",
         }) {
        EXPECT_NE(help.find(line), std::string::npos) << "the help lacks: " << line;
    }
    std::size_t from = 0;
    for (std::size_t end = help.find('\n'); end != std::string::npos; from = end + 1, end = help.find('\n', from)) {
        EXPECT_LE(end - from, 80u) << "a line wider than a terminal: " << help.substr(from, end - from);
    }
}

TEST(Help, ConsoleThatCannotBeWrittenFails) {
    ScratchDir dir;
    test::RunOptions options;
    options.out_to = "/dev/full";
    const RunResult r = test::run_tool(dir, {"--help"}, options);
    EXPECT_EQ(r.status, 1);
    // The reason is the runtime's: Wine's gives "Input/output error".
    EXPECT_TRUE(r.err.starts_with("Writing to the console failed: ")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

// A single argument is a file name first: a file that goes by the name of
// the help or version option is reported, or fails as any file would.
TEST(Help, FileOfThatNameIsReported) {
    for (const std::string name : {"--help", "-h", "--version", "-V"}) {
        ScratchDir dir;
        const Bytes input = ElfBuilder().build();
        dir.write(name, input);
        const RunResult r = test::run_tool(dir, {name});
        EXPECT_EQ(r.status, 0) << name << r.err;
        EXPECT_EQ(r.err, "") << name;
        EXPECT_EQ(r.out.find("quorvix"), std::string::npos) << name << ": " << r.out;
        EXPECT_EQ(dir.read_text("out.txt").rfind(kHeaderStart, 0), 0u) << name;
        EXPECT_EQ(dir.read(name), input);
    }
    ScratchDir dir;
    fs::create_directory(dir / "--help");
    const RunResult r = test::run_tool(dir, {"--help"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kOpenFailed);
    EXPECT_EQ(r.err, detail("--help", "Is a directory"));
}

// A 64-bit file: the identity bytes of ELF64 after a 32-bit body.
Bytes elf64_identity() {
    Bytes bytes = ElfBuilder().build();
    bytes[4] = 2;
    return bytes;
}

// Every failure line stays as it was, on its stream, and one line on
// standard error follows it with the file's name and the reason.
TEST(FailureDetail, EveryCommandSaysWhy) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::function<void(const ScratchDir&)> arrange;
        std::string out;
        std::string err;
    } cases[] = {
        {"missing, -gnuhash",
         {"-gnuhash", "lib.so"},
         [](const ScratchDir&) {},
         kOpenFailed,
         detail("lib.so", "No such file or directory")},
        {"missing, -rename",
         {"-rename", "lib.so", "a", "b"},
         [](const ScratchDir&) {},
         kOpenFailed,
         detail("lib.so", "No such file or directory")},
        {"directory, -gnuhash",
         {"-gnuhash", "lib.so"},
         [](const ScratchDir& d) { fs::create_directory(d / "lib.so"); },
         kOpenFailed,
         detail("lib.so", "Is a directory")},
        {"64-bit, report",
         {"lib.so"},
         [](const ScratchDir& d) { d.write("lib.so", elf64_identity()); },
         "",
         kNotElf + detail("lib.so",
                          "a 64-bit ELF file (the report reads 32-bit files; -gnuhash and -rename "
                          "accept it)")},
        {"64-bit, -hash",
         {"-hash", "lib.so"},
         [](const ScratchDir& d) { d.write("lib.so", elf64_identity()); },
         "",
         kNotElf + detail("lib.so", "a 64-bit ELF file (-hash reads 32-bit files; -gnuhash and -rename accept it)")},
        // The edit commands read 64-bit files: this one is refused for what
        // it lacks, not for its class.
        {"64-bit, -gnuhash",
         {"-gnuhash", "lib.so"},
         [](const ScratchDir& d) { d.write("lib.so", elf64_identity()); },
         "",
         "Hash tables not rebuilt: the file has no dynamic table (PT_DYNAMIC).\n"},
        {"not ELF, -gnuhash",
         {"-gnuhash", "lib.so"},
         [](const ScratchDir& d) { d.write("lib.so", Bytes(100, 'x')); },
         "",
         kNotElf + detail("lib.so", "not an ELF file")},
        {"not ELF, -rename",
         {"-rename", "lib.so", "a", "b"},
         [](const ScratchDir& d) { d.write("lib.so", Bytes(100, 'x')); },
         "",
         kNotElf + detail("lib.so", "not an ELF file")},
        {"an unknown class",
         {"lib.so"},
         [](const ScratchDir& d) {
             Bytes bytes = ElfBuilder().build();
             bytes[4] = 3;
             d.write("lib.so", bytes);
         },
         "",
         kNotElf + detail("lib.so", "an ELF file of no known class (byte 4 is 3)")},
        {"an unknown version",
         {"-hash", "lib.so"},
         [](const ScratchDir& d) {
             Bytes bytes = ElfBuilder().build();
             bytes[6] = 0;
             d.write("lib.so", bytes);
         },
         "",
         kNotElf + detail("lib.so", "an ELF file of no known version (byte 6 is 0)")},
        {"an unknown version, 64-bit, -gnuhash",
         {"-gnuhash", "lib.so"},
         [](const ScratchDir& d) {
             Bytes bytes = elf64_identity();
             bytes[6] = 0;
             d.write("lib.so", bytes);
         },
         "",
         kNotElf + detail("lib.so", "an ELF file of no known version (byte 6 is 0)")},
        {"short, -rename",
         {"-rename", "lib.so", "a", "b"},
         [](const ScratchDir& d) { d.write("lib.so", Bytes(20, 0x7f)); },
         "",
         kNotElf + detail("lib.so", "shorter than an ELF header (20 bytes)")},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        c.arrange(dir);
        const RunResult r = test::run_tool(dir, c.args);
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.out, c.out) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
    }
}

// Through one pipe the line that explains comes after the line it explains.
TEST(FailureDetail, FollowsTheFailureLineOnOnePipe) {
    ScratchDir dir;
    std::string line;
    for (const std::string& part : test::tool_command()) line += "'" + part + "' ";
    const RunResult r = test::run_program(dir.path(), {"/bin/sh", "-c", line + "missing.so 2>&1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(test::without_carriage_returns(r.out), kOpenFailed + detail("missing.so", "No such file or directory"));
}

// Arguments that look mistyped run as the command line's rules say, and a
// warning says what was read.
TEST(MistypedArguments, RunAsGivenWithAWarning) {
    const std::string w = "quorvix: warning: ";
    struct Case {
        std::vector<std::string> args;
        std::string reported;  // the file whose report is written
        std::string err;
    } cases[] = {
        {{"--gnuhash", "lib.so"},
         "lib.so",
         w + "unknown option '--gnuhash' (did you mean -gnuhash?); writing the report of lib.so\n"},
        {{"-Gnu_Hash", "lib.so"},
         "lib.so",
         w + "unknown option '-Gnu_Hash' (did you mean -gnuhash?); writing the report of lib.so\n"},
        {{"--rename", "lib.so", "sym1", "sym9"},
         "lib.so",
         w + "unknown option '--rename' (did you mean -rename?); writing the report of lib.so\n" + w +
             "ignored after the file name: 'sym1' 'sym9'\n"},
        {{"other.so", "lib.so"},
         "lib.so",
         w + "'other.so' is not an option and was ignored (quorvix reads one file per run); writing the report of "
             "lib.so\n"},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        const Bytes input = ElfBuilder().build();
        dir.write("lib.so", input);
        dir.write("other.so", input);
        const RunResult r = test::run_tool(dir, c.args);
        EXPECT_EQ(r.status, 0) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
        EXPECT_EQ(r.out, "") << c.args[0];
        EXPECT_EQ(dir.read_text("out.txt").rfind(kHeaderStart, 0), 0u) << c.args[0];
        EXPECT_EQ(dir.read("lib.so"), input);
        EXPECT_EQ(dir.read("other.so"), input);
    }
}

// Names from the file reach the terminal with their control bytes escaped;
// the report keeps them byte for byte.
TEST(TerminalText, ControlBytesInNamesAreEscaped) {
    test::DynamicImage d;
    // "lib" ESC "]0;owned" BEL ".so" (a window title), then a name with a
    // tab and DEL.
    d.strings = std::string("\0lib\x1b]0;owned\x07.so\0tab\there\x7f\0", 29);
    d.dynamic = {{DT_STRTAB, test::kStringsAt}, {DT_NEEDED, 1}, {DT_NEEDED, 18}, {DT_NULL, 0}};
    d.interpreter = "/lib/ld\x1b[2J.so";
    ScratchDir dir;
    dir.write("lib.so", d.build());
    const RunResult r = test::run_tool(dir, {"lib.so"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "Interpreter:\t/lib/ld\\x1b[2J.so\n"
              "Dependancies:\n"
              "\tlib\\x1b]0;owned\\x07.so\n"
              "\ttab\\x09here\\x7f\n");
    const std::string report = dir.read_text("out.txt");
    EXPECT_NE(report.find("needed library: lib\x1b]0;owned\x07.so\n"), std::string::npos) << "not raw in out.txt";
    EXPECT_NE(report.find("needed library: tab\there\x7f\n"), std::string::npos) << "not raw in out.txt";
    EXPECT_EQ(report.find("\\x"), std::string::npos) << "escaped in out.txt";
}

TEST(TerminalText, ControlBytesInRefusalsAreEscaped) {
    // Symbol 2's name "b" is the tail of symbol 1's, and the file has no
    // DT_STRSZ to grow the table by: renaming it is refused, and the
    // refusal names symbol 1, whose name holds ESC [2J.
    test::HashFileSpec spec{{"", "a\x1b[2Jb", "c"}, {1, 3, 1, 0, 2, 0}};
    spec.extra_dynamic.push_back({DT_HASH, 0});
    spec.extra_segments.push_back({PT_LOAD, 0, 0, 0, 0x400, 0x400, 5, 0x1000});
    test::HashFile file = test::build_hash_file(spec);
    file.set_dynamic_value(DT_HASH, file.table);
    test::put_u32(file.bytes, file.symbol(2), test::get_u32(file.bytes, file.symbol(1)) + 5);
    ScratchDir dir;
    dir.write("lib.so", file.bytes);
    const RunResult r = test::run_tool(dir, {"-rename", "lib.so", "b", "d"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "Symbol not renamed: the bytes of b are also part of the name of dynamic symbol 1 (a\\x1b[2Jb); the "
              "dynamic string table cannot grow: the dynamic table has no DT_STRSZ to give the grown string table's "
              "size.\n");
    EXPECT_EQ(dir.read("lib.so"), file.bytes);
}

}  // namespace
}  // namespace quorvix
