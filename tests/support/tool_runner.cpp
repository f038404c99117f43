/*
 * Starts programs for the tests and collects what they print. run_program forks a child that sends
 * its standard output and error to files in a separate scratch directory. The child then applies
 * the RunOptions in a fixed order (descriptors, working directory, hidden /proc, user id, seccomp
 * filters, file-size limit) and execs. The parent can answer seccomp notifications on a thread,
 * using a listener the child hands over a socket pair. It then waits for the child, killing it at
 * a deadline when asked, and reads the captured files. run_tool builds the command from
 * environment variables and, for a Windows build, turns CR LF back into LF in the output and in
 * out.txt. ScratchDir gives each use a temporary directory that is removed with it.
 */
#include "support/tool_runner.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/fuzz_seeds.h"

namespace quorvix::test {
namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
    // mkdtemp rewrites the XXXXXX in place, which is why it is handed the string's own buffer.
    std::string pattern = (fs::temp_directory_path() / "quorvix-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    // Open to every user, so a run under another user id can work in it.
    fs::permissions(path_, fs::perms::all);
}

// Errors are ignored so the destructor cannot throw, even if the directory is already gone.
ScratchDir::~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

void ScratchDir::write(const std::string& name, const Bytes& bytes) const {
    // Only byte files are offered as fuzz seeds; the text overload below is not.
    offer_as_fuzz_seed(bytes);
    std::ofstream file(path_ / name, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void ScratchDir::write(const std::string& name, const std::string& text) const {
    std::ofstream file(path_ / name, std::ios::binary | std::ios::trunc);
    file << text;
}

// A missing file yields no bytes, because the failed stream ends the iteration at once.
Bytes ScratchDir::read(const std::string& name) const {
    std::ifstream file(path_ / name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::string ScratchDir::read_text(const std::string& name) const {
    std::ifstream file(path_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

bool ScratchDir::exists(const std::string& name) const { return fs::exists(path_ / name); }

std::vector<std::string> tool_command() {
    std::vector<std::string> command;
    // The launcher is split on whitespace into leading words, with no quoting. An empty variable
    // counts as unset, as it does for QUORVIX_BINARY.
    if (const char* launcher = std::getenv("QUORVIX_LAUNCHER"); launcher && *launcher) {
        std::istringstream words(launcher);
        for (std::string word; words >> word;) command.push_back(word);
    }
    const char* binary = std::getenv("QUORVIX_BINARY");
    command.emplace_back(binary && *binary ? binary : QUORVIX_DEFAULT_BINARY);
    return command;
}

bool tool_is_windows_build() {
    // Judged only by the binary's name ending in ".exe" in any case: "TOOL.EXE" counts.
    std::string binary = tool_command().back();
    for (char& c : binary) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return binary.ends_with(".exe");
}

std::string windows_helper(const std::string& name) {
    const char* directory = std::getenv("QUORVIX_WINDOWS_HELPERS");
    // Throws rather than building a path from an empty directory.
    if (directory == nullptr || *directory == '\0') throw std::runtime_error("QUORVIX_WINDOWS_HELPERS is not set");
    return (fs::path(directory) / name).string();
}

namespace {
constexpr const char* kReportName = "out.txt";

// nullopt when no regular file exists, so "no report" differs from an empty report.
std::optional<std::string> report_bytes(const ScratchDir& dir) {
    if (!fs::is_regular_file(dir / kReportName)) return std::nullopt;
    return dir.read_text(kReportName);
}

// A report the Windows build wrote must be in text mode: CR LF at every line
// end. Turned back into LF form, it compares with the Linux report.
void take_windows_report(const ScratchDir& dir, const std::optional<std::string>& before) {
    // A report identical to the one present before the run was not written by this run and is left
    // alone.
    const std::optional<std::string> after = report_bytes(dir);
    if (!after || after == before) return;
    for (std::size_t at = after->find('\n'); at != std::string::npos; at = after->find('\n', at + 1)) {
        // at == 0 guards the look back at at - 1. Only the first bare LF is reported.
        if (at == 0 || (*after)[at - 1] != '\r') {
            ADD_FAILURE() << "out.txt of the Windows build has a line feed without a carriage return at byte " << at;
            break;
        }
    }
    // The report is rewritten in LF form so tests compare it as they would a Linux report.
    dir.write(kReportName, without_carriage_returns(*after));
}
}  // namespace

RunResult run_tool(const ScratchDir& dir, const std::vector<std::string>& args, const RunOptions& options) {
    std::vector<std::string> argv = tool_command();
    argv.insert(argv.end(), args.begin(), args.end());
    // Any other build runs directly, under the options exactly as given.
    if (!tool_is_windows_build()) return run_program(dir.path(), argv, options);

    // Wine keeps its state in a prefix owned by the user running the suite.
    if (options.as_user) ADD_FAILURE() << "the Windows build cannot be run under another user id";
    // Taken before the run so take_windows_report can tell whether this run wrote out.txt.
    const std::optional<std::string> report_before = report_bytes(dir);
    RunOptions as_owner = options;
    // The request is dropped after the failure is recorded, so the run still goes ahead as the
    // suite's user.
    as_owner.as_user.reset();
    RunResult result = run_program(dir.path(), argv, as_owner);
    // Standard output and error get the same CR LF to LF treatment as the report.
    result.out = without_carriage_returns(result.out);
    result.err = without_carriage_returns(result.err);
    take_windows_report(dir, report_before);
    return result;
}

namespace {
std::string slurp(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}
}  // namespace

namespace {
// From here on, in this process and the programs it starts, copy_file_range
// answers `error` and copies nothing; every other call is let through.
bool fail_copy_file_range(int error) {
#if defined(__x86_64__) && defined(SYS_copy_file_range)
    // Loads the architecture and allows every call unless it is x86_64. Otherwise it loads the
    // call number and makes copy_file_range fail with `error`, masked to SECCOMP_RET_DATA, while
    // every other call is allowed.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_copy_file_range, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // An unprivileged process must set NO_NEW_PRIVS before it may install a filter. The filter
    // then holds for this process and everything it execs.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
    (void)error;
    // Without the filter the child exits 125, so a test on another architecture sees the setup
    // fail rather than a silent run.
    return false;
#endif
}

// From here on, in this process and the programs it starts, every call of
// `number` waits for an answer on the descriptor returned (a seccomp user
// notification listener); -1 when the filter cannot be had.
int stop_at_call(long number) {
#if defined(__x86_64__)
    // Same shape as the copy_file_range filter, but the chosen call becomes a user notification
    // instead of an error.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(number), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
    // With NEW_LISTENER, the seccomp call returns the listener descriptor, or -1 on failure.
    return static_cast<int>(
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
#else
    (void)number;
    return -1;
#endif
}

// Hands descriptor `fd` over the socket `socket` to the process at its other
// end, or takes one from it.
bool send_descriptor(int socket, int fd) {
    // Sends one ordinary byte to carry the SCM_RIGHTS message; the receiver insists on getting
    // exactly that byte.
    char byte = 0;
    iovec data{&byte, 1};
    // Aligned for cmsghdr because the CMSG macros read and write the buffer through that type.
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = space;
    message.msg_controllen = sizeof space;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    return ::sendmsg(socket, &message, 0) == 1;
}

int receive_descriptor(int socket) {
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = space;
    message.msg_controllen = sizeof space;
    // -1 when the byte did not arrive, for example when the child exited before sending.
    if (::recvmsg(socket, &message, 0) != 1) return -1;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (header == nullptr || header->cmsg_type != SCM_RIGHTS) return -1;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return fd;
}

// Answers the stopped calls that arrive on `listener` until the program has
// ended.
void answer_stopped_calls(int listener, const std::function<int(const StoppedCall&)>& answer) {
    for (;;) {
        pollfd wait{listener, POLLIN, 0};
        if (::poll(&wait, 1, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Neither the child nor anything it started is left to stop, so the thread ends.
        if ((wait.revents & POLLIN) == 0) return;  // no process left to stop
        seccomp_notif request{};
        if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) {
            // ENOENT means the stopped process went away before its request was read, so listening
            // goes on.
            if (errno == EINTR || errno == ENOENT) continue;
            return;
        }
        StoppedCall call{static_cast<int>(request.pid), request.data.nr, {}};
        for (std::size_t i = 0; i < call.args.size(); ++i) call.args[i] = request.data.args[i];
        // The callback returns an errno value. 0, or no callback, lets the call run unchanged; any
        // other value, such as EIO, makes it fail with that error.
        const int error = answer ? answer(call) : 0;
        seccomp_notif_resp response{};
        response.id = request.id;
        if (error == 0) {
            response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        } else {
            response.error = -error;
        }
        ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);  // fails only when the call was given up
    }
}

// In the child, before the program starts: a mount namespace of its own,
// with /proc covered by an empty file system. An instrumented build reads
// /proc itself (its options, and its threads as it ends), so there only the
// program's descriptors (/proc/self/fd, the process id being kept across
// exec) are covered.
bool hide_proc() {
#ifdef QUORVIX_SANITIZED_BUILD
    // Only this pid's fd directory is covered. The pid is kept across exec, so the program's
    // descriptors are hidden while the rest of /proc stays readable.
    const std::string covered = "/proc/" + std::to_string(::getpid()) + "/fd";
#else
    const std::string covered = "/proc";
#endif
    // Making / recursively private first keeps the read-only tmpfs from spreading back into the
    // parent's namespace. Any step that fails, for want of privilege for example, returns false.
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("none", covered.c_str(), "tmpfs", MS_RDONLY, "size=4k") == 0;
}
}  // namespace

RunResult run_program(const fs::path& cwd, const std::vector<std::string>& argv, const RunOptions& options) {
    // Output goes to files beside, not inside, the working directory, so the
    // directory holds only what the program itself made.
    ScratchDir capture;
    // These paths live in `capture`, which is removed when run_program returns, after they have
    // been read.
    const fs::path out_path = capture / "stdout";
    const fs::path err_path = capture / "stderr";

    int sockets[2] = {-1, -1};
    // The pair is made only when a call is to be stopped. CLOEXEC keeps both ends out of the
    // exec'd program.
    if (options.stop_at_call && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
        throw std::runtime_error("socketpair failed");
    }
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        const int in = ::open("/dev/null", O_RDONLY);
        // Setup failures exit 126, failed restrictions 125, and a failed exec 127, so a test can
        // tell them from the program's own status.
        if (out < 0 || err < 0 || in < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::dup2(in, 0) < 0) ::_exit(126);
        // out_to replaces the captured standard output. out_fd, applied after it, wins over both.
        if (options.out_to) {
            const int to = ::open(options.out_to->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            if (to < 0 || ::dup2(to, 1) < 0) ::_exit(126);
        }
        if (options.out_fd && ::dup2(*options.out_fd, 1) < 0) ::_exit(126);
        // Closing runs after the dup2 calls, so naming 0, 1 or 2 leaves the program without that
        // stream.
        for (const int fd : options.closed) ::close(fd);
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        // Done before the user change, while the process may still have the privilege to mount.
        if (options.without_proc && !hide_proc()) ::_exit(125);
        if (options.as_user) {
            const std::vector<gid_t> groups(options.groups.begin(), options.groups.end());
            // Groups and gid are changed before the uid, because after setuid the process may no
            // longer change them.
            if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(*options.as_user) != 0 ||
                ::setuid(*options.as_user) != 0) {
                ::_exit(125);
            }
        }
        if (options.copy_file_range_error && !fail_copy_file_range(*options.copy_file_range_error)) ::_exit(125);
        if (options.stop_at_call) {
            const int listener = stop_at_call(*options.stop_at_call);
            // The listener goes to the parent, and the child closes its own copy. The filter stays
            // in force across exec, so the program's calls reach the parent.
            if (listener < 0 || !send_descriptor(sockets[1], listener)) ::_exit(125);
            ::close(listener);
        }
        if (options.file_size_limit) {
            // The soft and hard limits are equal, so the program cannot raise its own limit.
            const rlimit limit{*options.file_size_limit, *options.file_size_limit};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(125);
        }
        std::vector<char*> raw;
        // execvp takes char* const[]; the strings in argv outlive the exec.
        for (const std::string& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
        raw.push_back(nullptr);
        ::execvp(raw[0], raw.data());
        ::_exit(127);
    }
    std::thread answering;
    if (options.stop_at_call) {
        ::close(sockets[1]);
        // The child's end is closed first, so if the child exits without sending, recvmsg sees end
        // of file and no thread starts.
        const int listener = receive_descriptor(sockets[0]);
        ::close(sockets[0]);
        if (listener >= 0) {
            answering = std::thread([listener, answer = options.on_stopped_call] {
                answer_stopped_calls(listener, answer);
                ::close(listener);
            });
        }
    }
    // Runs while the child may still be running, before any wait.
    if (options.while_running) options.while_running(static_cast<int>(child));
    int wait_status = 0;
    bool reaped = false;
    // Polls with WNOHANG every 100 microseconds until the deadline, then kills the child. The
    // blocking wait below then reaps it.
    if (options.kill_after) {
        const auto deadline = std::chrono::steady_clock::now() + *options.kill_after;
        while (!reaped) {
            const pid_t done = ::waitpid(child, &wait_status, WNOHANG);
            if (done == child)
                reaped = true;
            else if (std::chrono::steady_clock::now() >= deadline)
                break;
            else
                std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        if (!reaped) ::kill(child, SIGKILL);
    }
    // Retries until waitpid succeeds, for example after EINTR.
    while (!reaped && ::waitpid(child, &wait_status, 0) < 0) {
    }
    // Joined only after the child is reaped.
    if (answering.joinable()) answering.join();
    RunResult result;
    // A child ended by a signal, including a SIGKILL from kill_after, reports -1.
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    result.out = slurp(out_path);
    result.err = slurp(err_path);
    return result;
}

// Removes only a CR directly before an LF; a lone CR stays. "a\r\r\nb" becomes "a\r\nb".
std::string without_carriage_returns(std::string text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out.push_back(text[i]);
    }
    return out;
}

}  // namespace quorvix::test
