// The run sequence, seen from outside: arguments, console output, exit
// status, out.txt and the input file's bytes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "driver/command_line.h"
#include "driver/run.h"
#include "support/elf_builder.h"
#include "support/tool_runner.h"

namespace quorvix {
namespace {
using test::Bytes;
using test::ElfBuilder;
using test::RunResult;
using test::ScratchDir;
namespace fs = std::filesystem;

// Printed on standard error ahead of the detail line, unlike the open and create failure lines,
// which go to standard output.
const std::string kNotElf = "This does not appear to be an ELF file.\n";
const std::string kOpenFailed = "Open source file failed!\n";
const std::string kCreateFailed = "Create file 'out.txt' fail!\n";
// The report's first two lines for the builder's default file; tests check that out.txt starts
// with them through rfind(..., 0) == 0.
const std::string kHeaderStart = "Type:\t\tDYN (Shared object file)\nMachine:\tARM\n";

// The line on standard error that follows a failure line.
std::string detail(const std::string& file, const std::string& reason) {
    // For example, detail("lib.so", "Permission denied") gives "quorvix: lib.so: Permission
    // denied" followed by a newline.
    return "quorvix: " + file + ": " + reason + "\n";
}

// Filler bytes with no ELF magic at the start, in any chosen size.
Bytes not_elf(std::size_t size) { return Bytes(size, 'x'); }

TEST(Driver, UsageWithoutArguments) {
    ScratchDir dir;
    const RunResult r = run_tool(dir, {});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "Usage: Quorvix.exe [-option] filename \n"
              "optioin: -r show ELF info.  default \n"
              "         -hash rebuild hashtable. \n");
    EXPECT_EQ(r.err, "");
    // Without arguments only the usage is printed, and nothing, not even out.txt, is created in
    // the scratch directory.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(Driver, FilesThatCannotBeOpenedForUpdate) {
    ScratchDir dir;
    fs::create_directory(dir / "folder");
    for (const std::string mode : {"-r", "-hash"}) {
        for (const auto& [name, reason] :
             {std::pair<std::string, std::string>{"missing.so", "No such file or directory"},
              {"folder", "Is a directory"}}) {
            // A missing file and a directory both fail the open in either mode, with the system's
            // error text as the reason.
            const RunResult r = run_tool(dir, {mode, name});
            EXPECT_EQ(r.status, 1) << mode << " " << name;
            EXPECT_EQ(r.out, kOpenFailed) << mode << " " << name;
            EXPECT_EQ(r.err, detail(name, reason)) << mode << " " << name;
        }
    }
    // A lone "-hash" is the file name, not the option.
    const RunResult r = run_tool(dir, {"-hash"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kOpenFailed);
    EXPECT_EQ(r.err,
              "quorvix: warning: a single argument is the file name: '-hash' (did you mean quorvix -hash FILE?)\n" +
                  detail("-hash", "No such file or directory"));
    EXPECT_FALSE(dir.exists("out.txt"));
}

TEST(Driver, ReadOnlyFileFailsToOpenInBothModes) {
    ScratchDir dir;
    dir.write("lib.so", ElfBuilder().build());
    fs::permissions(dir / "lib.so", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // Root may write any file, so as root the tool runs as an ordinary user.
    test::RunOptions options;
    if (::geteuid() == 0) options.as_user = 65534;
    // The report would need to read only, but opens its file for writing
    // too; the line says so.
    const struct {
        std::string mode;
        std::string reason;
    } cases[] = {
        {"-r", "Permission denied (the report opens its file for reading and writing; -check needs read access only)"},
        {"-hash", "Permission denied"},
        {"-gnuhash", "Permission denied"},
    };
    // Each mode reaches the open with the same file, only -r adds an explanation to the permission
    // error, and no mode creates out.txt.
    for (const auto& c : cases) {
        const RunResult r = run_tool(dir, {c.mode, "lib.so"}, options);
        EXPECT_EQ(r.status, 1) << c.mode;
        EXPECT_EQ(r.out, kOpenFailed) << c.mode;
        EXPECT_EQ(r.err, detail("lib.so", c.reason)) << c.mode;
    }
    EXPECT_FALSE(dir.exists("out.txt"));
}

TEST(Driver, FilesShorterThanAnElfHeader) {
    // 51 is one byte short of the 52-byte bare header that BareHeaderRunsEveryStep accepts; 0 and
    // 1 cover empty and nearly empty files.
    for (std::size_t size : {0, 1, 51}) {
        for (const std::string mode : {"-r", "-hash"}) {
            ScratchDir dir;
            Bytes bytes = ElfBuilder().build();
            bytes.resize(size);
            dir.write("short.so", bytes);
            const RunResult r = run_tool(dir, {mode, "short.so"});
            EXPECT_EQ(r.status, 1) << size << mode;
            EXPECT_EQ(r.err,
                      kNotElf + detail("short.so", "shorter than an ELF header (" + std::to_string(size) + " bytes)"))
                << size << mode;
            EXPECT_EQ(r.out, "");
            // The size check rejects the file before out.txt is created, whereas a full-size
            // non-ELF file in report mode still leaves an empty out.txt.
            EXPECT_FALSE(dir.exists("out.txt")) << size << mode;
            EXPECT_EQ(dir.read("short.so"), bytes);
        }
    }
}

TEST(Driver, NotElfInReportModeLeavesAnEmptyReport) {
    ScratchDir dir;
    dir.write("data.bin", not_elf(52));
    dir.write("out.txt", std::string("an older report"));
    // The report is created, which truncates the older text, before the ELF check fails, so
    // out.txt ends up empty.
    const RunResult r = run_tool(dir, {"data.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kNotElf + detail("data.bin", "not an ELF file"));
    EXPECT_EQ(r.out, "");
    ASSERT_TRUE(dir.exists("out.txt"));
    EXPECT_EQ(dir.read_text("out.txt"), "");
}

TEST(Driver, NotElfInRebuildModeTouchesNothing) {
    // One size equals the header and one is larger, which shows that the refusal comes from the
    // identity bytes and not from the length.
    for (Bytes bytes : {not_elf(52), not_elf(4096)}) {
        ScratchDir dir;
        // A 64-bit identity is not ELF32 either.
        bytes[0] = 0x7f, bytes[1] = 'E', bytes[2] = 'L', bytes[3] = 'F', bytes[4] = 2, bytes[6] = 1;
        dir.write("lib.so", bytes);
        dir.write("out.txt", std::string("keep me"));
        const RunResult r = run_tool(dir, {"-hash", "lib.so"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, kNotElf + detail("lib.so",
                                          "a 64-bit ELF file (-hash reads 32-bit files; -gnuhash and -rename "
                                          "accept it)"));
        EXPECT_EQ(r.out, "");
        // In rebuild mode the failure leaves both the input and an existing out.txt byte for byte
        // as they were.
        EXPECT_EQ(dir.read("lib.so"), bytes);
        EXPECT_EQ(dir.read_text("out.txt"), "keep me");
    }
}

TEST(Driver, ReportThatCannotBeCreated) {
    // The same failure for a valid and for an invalid input shows that out.txt is created before
    // the input is checked as ELF.
    for (const Bytes& input : {ElfBuilder().build(), not_elf(100)}) {
        ScratchDir dir;
        dir.write("lib.so", input);
        // A directory named out.txt cannot be opened as the report, which gives the "Is a
        // directory" reason.
        fs::create_directory(dir / "out.txt");
        const RunResult r = run_tool(dir, {"lib.so"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kCreateFailed);
        EXPECT_EQ(r.err, detail("out.txt", "Is a directory"));
        EXPECT_EQ(dir.read("lib.so"), input);
    }
}

TEST(Driver, InputThatIsTheReportFileIsNeverTruncated) {
    const Bytes input = ElfBuilder().build();
    struct Case {
        const char* what;
        void (*arrange)(const ScratchDir&);
        const char* argument;
    } cases[] = {
        {"same name", [](const ScratchDir&) {}, "out.txt"},
        {"hard link", [](const ScratchDir& d) { fs::create_hard_link(d / "out.txt", d / "lib.so"); }, "lib.so"},
        {"symbolic link", [](const ScratchDir& d) { fs::create_symlink("out.txt", d / "lib.so"); }, "lib.so"},
        {"path through the directory", [](const ScratchDir&) {}, "./out.txt"},
    };
    // In each case the argument names the very file out.txt that holds the input: by name, by hard
    // link, by symbolic link, or by a path with a directory part, so the check must compare files
    // rather than spelled names.
    for (const Case& c : cases) {
        ScratchDir dir;
        dir.write("out.txt", input);
        c.arrange(dir);
        const RunResult r = run_tool(dir, {"-r", c.argument});
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.out, kCreateFailed) << c.what;
        EXPECT_EQ(r.err, detail("out.txt", "it is the file being read, which the report would overwrite")) << c.what;
        // The input still holds its bytes, so the refusal came before out.txt was opened for
        // writing.
        EXPECT_EQ(dir.read("out.txt"), input) << c.what;
    }
}

TEST(Driver, OptionSelectsTheMode) {
    // What looks mistyped runs as given, with a warning.
    const std::string w = "quorvix: warning: ";
    struct Case {
        std::vector<std::string> args;
        bool report;
        std::string err;
    } cases[] = {
        {{"lib.so"}, true, ""},
        {{"-r", "lib.so"}, true, ""},
        {{"-x", "lib.so"}, true, w + "unknown option '-x'; writing the report of lib.so\n"},
        {{"hash", "lib.so"}, true, w + "'hash' is not an option (did you mean -hash?); writing the report of lib.so\n"},
        {{"-hashes", "lib.so"}, true, w + "unknown option '-hashes'; writing the report of lib.so\n"},
        {{"-hash", "lib.so"}, false, ""},
        {{"-HASH", "lib.so"}, false, ""},
        {{"-HaSh", "lib.so"}, false, ""},
        {{"-hash", "lib.so", "ignored", "also-ignored"},
         false,
         w + "ignored after the file name: 'ignored' 'also-ignored'\n"},
        {{"-r", "lib.so", "missing-file-ignored"}, true, w + "ignored after the file name: 'missing-file-ignored'\n"},
    };
    // Every case succeeds; report says whether out.txt must exist, and in rebuild mode standard
    // output stays empty.
    for (const auto& c : cases) {
        ScratchDir dir;
        const Bytes input = ElfBuilder().build();
        dir.write("lib.so", input);
        const RunResult r = run_tool(dir, c.args);
        // c.args[0] labels failures; it is the option, or the file name in the first case.
        EXPECT_EQ(r.status, 0) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
        EXPECT_EQ(dir.exists("out.txt"), c.report) << c.args[0];
        if (c.report) {
            EXPECT_EQ(dir.read_text("out.txt").rfind(kHeaderStart, 0), 0u) << c.args[0];
        } else {
            EXPECT_EQ(r.out, "") << c.args[0];
        }
        // The input's bytes are expected unchanged in every case, the -hash cases included.
        EXPECT_EQ(dir.read("lib.so"), input);
    }
}

TEST(Driver, BareHeaderRunsEveryStep) {
    ScratchDir dir;
    const Bytes input = ElfBuilder().without_null_section().without_section_names().build();
    // The builder's options leave a file of exactly 52 bytes, the header alone, and the assert
    // stops the test if that size changes.
    ASSERT_EQ(input.size(), 52u);
    dir.write("lib.so", input);
    dir.write("out.txt", std::string(10000, 'z'));
    const RunResult r = run_tool(dir, {"lib.so"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(dir.read_text("out.txt").rfind(kHeaderStart, 0), 0u);
    EXPECT_EQ(dir.read_text("out.txt").find('z'), std::string::npos) << "an older report is truncated";
    EXPECT_EQ(dir.read("lib.so"), input);
}

TEST(Driver, InputOfFourGibibytesAndMore) {
    // A sparse file: the header, then a hole up to past 4 GiB. The whole file
    // is mapped, so the 32-bit size does not wrap to a tiny one.
    ScratchDir dir;
    const Bytes input = ElfBuilder().build();
    dir.write("big.so", input);
    // With a 32-bit size, 2^32 + 10 would read as 10 bytes, smaller than the 52-byte header, and
    // the short-file check would reject it.
    fs::resize_file(dir / "big.so", (std::uintmax_t{1} << 32) + 10);
    const RunResult r = run_tool(dir, {"big.so"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dir.read_text("out.txt").rfind(kHeaderStart, 0), 0u);
}

TEST(CompareIgnoringCase, AsciiLettersOnly) {
    EXPECT_EQ(compare_ignoring_case("-hash", "-HASH"), 0);
    EXPECT_EQ(compare_ignoring_case("-Hash", "-hash"), 0);
    // Strings of differing lengths compare unequal in both orders, so a prefix never matches.
    EXPECT_NE(compare_ignoring_case("-hash", "-has"), 0);
    EXPECT_NE(compare_ignoring_case("-has", "-hash"), 0);
    // 0xc3 and 0xe3 differ only in bit 0x20, as ASCII cases do, yet they stay unequal because only
    // ASCII letters are folded.
    EXPECT_NE(compare_ignoring_case("-hash\xc3", "-hash\xe3"), 0);
    EXPECT_EQ(compare_ignoring_case("", ""), 0);
}

}  // namespace
}  // namespace quorvix
