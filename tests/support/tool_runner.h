// Runs the built tool as a user would: a separate process in a scratch
// directory, with its console output, exit status and files examined after.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/elf_builder.h"

namespace quorvix::test {

// A fresh directory, removed with everything in it at the end of the test.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

    void write(const std::string& name, const Bytes& bytes) const;
    void write(const std::string& name, const std::string& text) const;
    Bytes read(const std::string& name) const;
    std::string read_text(const std::string& name) const;
    bool exists(const std::string& name) const;

private:
    std::filesystem::path path_;
};

struct RunResult {
    int status = -1;  // exit status, or -1 when the process did not exit normally
    std::string out;  // standard output
    std::string err;  // standard error
};

// A system call of the program, stopped on its way into the kernel (a
// seccomp user notification) until the test has looked at it and answered.
struct StoppedCall {
    int pid;
    long number;  // SYS_...
    std::array<std::uint64_t, 6> args;
};

struct RunOptions {
    // Run under this user id instead of our own (used to make a read-only
    // file really unwritable when the tests run as root), with the group id
    // of the same number and the supplementary groups `groups`.
    std::optional<unsigned> as_user;
    std::vector<unsigned> groups;
    // Kill the process (SIGKILL) when it still runs this long after its
    // start, as a user or a crash would interrupt it.
    std::optional<std::chrono::microseconds> kill_after;
    // Standard descriptors (0, 1, 2) the program is started without.
    std::vector<int> closed;
    // Standard output goes to this file (e.g. /dev/full) instead of being
    // captured.
    std::optional<std::filesystem::path> out_to;
    // The largest file the program may write (RLIMIT_FSIZE): no byte at or
    // beyond this offset of any file can be written.
    std::optional<std::uint64_t> file_size_limit;
    // copy_file_range fails with this error in the program (a seccomp
    // filter), as it does where the kernel or a sandbox offers no copy
    // between files, or where the disk fails.
    std::optional<int> copy_file_range_error;
    // Standard output goes to this descriptor of ours (e.g. a pipe).
    std::optional<int> out_fd;
    // Run in a mount namespace of its own where /proc is an empty file
    // system, as in a container or chroot without it (in the instrumented
    // build, only /proc/self/fd: the instrumentation reads /proc itself).
    bool without_proc = false;
    // Every call of this system call is stopped and handed to
    // `on_stopped_call` (on a thread of its own), which answers 0 to let it
    // run, or an error number for it to fail with, without running.
    std::optional<long> stop_at_call;
    std::function<int(const StoppedCall&)> on_stopped_call;
    // Called with the program's process id while it runs; the program is
    // waited for when this returns.
    std::function<void(int pid)> while_running;
};

// The tool under test: QUORVIX_BINARY from the environment, or the one this
// build made. QUORVIX_LAUNCHER, when set, is put in front (e.g. an emulator).
std::vector<std::string> tool_command();

// True when the tool under test is the Windows build (QUORVIX_BINARY names
// a .exe, run here through a launcher such as wine).
bool tool_is_windows_build();

// A helper program of the Windows build's tests (tests/windows/), found in
// QUORVIX_WINDOWS_HELPERS; run it through the same launcher as the tool.
std::string windows_helper(const std::string& name);

// Runs the tool in `dir`. For the Windows build the results are handed back
// in the form the Linux build gives, so every test holds for both: CR LF on
// the console becomes LF, and an out.txt that the run wrote is checked to
// have every LF preceded by CR (text mode) and is then rewritten with LF
// line ends -- it then equals the Linux report exactly when the Windows one
// equals it with every LF turned into CR LF.
RunResult run_tool(const ScratchDir& dir, const std::vector<std::string>& args, const RunOptions& options = {});

// Runs any program the same way (compilers, emulators, readelf).
RunResult run_program(const std::filesystem::path& cwd, const std::vector<std::string>& argv,
                      const RunOptions& options = {});

// Turns CR LF into LF, so output of the Windows build compares with ours.
std::string without_carriage_returns(std::string text);

}  // namespace quorvix::test
