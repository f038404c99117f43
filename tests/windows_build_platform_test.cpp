// What the Win32 platform layer adds to the run, seen from outside.
// Share modes, through another program that holds the input open while
// Quorvix.exe runs: the tool lets others keep the file open for reading and
// writing, and cannot open a file that someone holds without granting write
// sharing ("locked"). File identity, through a probe built on the same layer.
//
// Runs in the Wine pass (scripts/test-windows.sh): QUORVIX_BINARY is
// Quorvix.exe and QUORVIX_WINDOWS_HELPERS the directory of the helpers built
// from tests/windows/.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/elf_builder.h"
#include "support/tool_runner.h"

namespace quorvix {
namespace {
using test::Bytes;
using test::ElfBuilder;
using test::RunResult;
using test::ScratchDir;

// The helper, started in the background through the same launcher as the
// tool, holding `name` in `dir` until this object goes away.
class HeldFile {
public:
    HeldFile(const ScratchDir& dir, const std::string& sharing, const std::string& name) {
        std::vector<std::string> argv = test::tool_command();
        argv.back() = test::windows_helper("hold_file.exe");
        argv.insert(argv.end(), {sharing, name});

        int to_child[2];
        int from_child[2];
        if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) throw std::runtime_error("pipe failed");
        child_ = ::fork();
        if (child_ < 0) throw std::runtime_error("fork failed");
        if (child_ == 0) {
            if (::dup2(to_child[0], 0) < 0 || ::dup2(from_child[1], 1) < 0) ::_exit(126);
            for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) ::close(fd);
            if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
            std::vector<char*> raw;
            for (std::string& a : argv) raw.push_back(a.data());
            raw.push_back(nullptr);
            ::execvp(raw[0], raw.data());
            ::_exit(127);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        stdin_ = to_child[1];
        stdout_ = from_child[0];
        // The first line tells whether the file is open.
        for (char c; ::read(stdout_, &c, 1) == 1 && c != '\n';) {
            if (c != '\r') state_.push_back(c);
        }
    }
    ~HeldFile() {
        ::close(stdin_);  // end of input: the helper closes the file and exits
        int status = 0;
        while (::waitpid(child_, &status, 0) < 0) {
        }
        ::close(stdout_);
    }
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

    // "held", "failed", or empty when the helper did not start.
    const std::string& state() const { return state_; }

private:
    pid_t child_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string state_;
};

TEST(WindowsBuildFileSharing, OthersMayKeepTheFileOpenForReadingAndWriting) {
    if (!test::tool_is_windows_build()) GTEST_SKIP() << "share modes of Quorvix.exe: set QUORVIX_BINARY";
    ScratchDir dir;
    const Bytes input = ElfBuilder().build();
    dir.write("lib.so", input);
    HeldFile held(dir, "read-write", "lib.so");
    ASSERT_EQ(held.state(), "held");

    const RunResult report = run_tool(dir, {"-r", "lib.so"});
    EXPECT_EQ(report.status, 0) << report.out << report.err;
    EXPECT_EQ(dir.read_text("out.txt").rfind("Type:\t\tDYN (Shared object file)\n", 0), 0u);

    const RunResult rebuild = run_tool(dir, {"-hash", "lib.so"});
    EXPECT_EQ(rebuild.status, 0) << rebuild.out << rebuild.err;
    EXPECT_EQ(rebuild.out, "");
    EXPECT_EQ(rebuild.err, "");
}

TEST(WindowsBuildFileSharing, FileHeldWithoutWriteSharingFailsToOpen) {
    if (!test::tool_is_windows_build()) GTEST_SKIP() << "share modes of Quorvix.exe: set QUORVIX_BINARY";
    for (const std::string sharing : {"none", "read"}) {
        ScratchDir dir;
        const Bytes input = ElfBuilder().build();
        dir.write("lib.so", input);
        HeldFile held(dir, sharing, "lib.so");
        ASSERT_EQ(held.state(), "held") << sharing;
        for (const std::string mode : {"-r", "-hash"}) {
            const RunResult r = run_tool(dir, {mode, "lib.so"});
            EXPECT_EQ(r.status, 1) << sharing << mode;
            EXPECT_EQ(r.out, "Open source file failed!\n") << sharing << mode;
            EXPECT_EQ(r.err, "quorvix: lib.so: in use by another program\n") << sharing << mode;
        }
        EXPECT_FALSE(dir.exists("out.txt")) << sharing;
        EXPECT_EQ(dir.read("lib.so"), input) << sharing;
    }
}

// Windows refuses to truncate a file while it is mapped, so through the tool
// alone the "input is out.txt" guard is hidden; the probe asks the layer.
TEST(WindowsBuildSameFile, IdentityByVolumeAndFileIndex) {
    if (!test::tool_is_windows_build()) GTEST_SKIP() << "the Win32 layer: set QUORVIX_BINARY";
    namespace fs = std::filesystem;
    ScratchDir dir;
    dir.write("out.txt", ElfBuilder().build());
    dir.write("copy.txt", ElfBuilder().build());
    fs::create_hard_link(dir / "out.txt", dir / "hard.txt");
    fs::create_symlink("out.txt", dir / "soft.txt");
    fs::create_directory(dir / "sub");

    std::vector<std::string> argv = test::tool_command();
    argv.back() = test::windows_helper("same_file_probe.exe");
    argv.insert(argv.end(), {"out.txt", "out.txt", "OUT.TXT", ".\\sub\\..\\out.txt", "hard.txt", "soft.txt", "copy.txt",
                             "missing.txt", "sub"});
    const RunResult r = test::run_program(dir.path(), argv);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::without_carriage_returns(r.out),
              "same\n"         // the name itself
              "same\n"         // names are not case-sensitive on Windows
              "same\n"         // another spelling of the path
              "same\n"         // a hard link
              "same\n"         // a symbolic link, followed
              "different\n"    // equal bytes, another file
              "different\n"    // does not exist
              "different\n");  // a directory
}

}  // namespace
}  // namespace quorvix
