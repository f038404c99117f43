#include "support/tool_runner.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/fuzz_seeds.h"

namespace quorvix::test {
namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "quorvix-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    // Open to every user, so a run under another user id can work in it.
    fs::permissions(path_, fs::perms::all);
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

void ScratchDir::write(const std::string& name, const Bytes& bytes) const {
    offer_as_fuzz_seed(bytes);
    std::ofstream file(path_ / name, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void ScratchDir::write(const std::string& name, const std::string& text) const {
    std::ofstream file(path_ / name, std::ios::binary | std::ios::trunc);
    file << text;
}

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
    if (const char* launcher = std::getenv("QUORVIX_LAUNCHER"); launcher && *launcher) {
        std::istringstream words(launcher);
        for (std::string word; words >> word;) command.push_back(word);
    }
    const char* binary = std::getenv("QUORVIX_BINARY");
    command.emplace_back(binary && *binary ? binary : QUORVIX_DEFAULT_BINARY);
    return command;
}

bool tool_is_windows_build() {
    std::string binary = tool_command().back();
    for (char& c : binary) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return binary.ends_with(".exe");
}

std::string windows_helper(const std::string& name) {
    const char* directory = std::getenv("QUORVIX_WINDOWS_HELPERS");
    if (directory == nullptr || *directory == '\0') throw std::runtime_error("QUORVIX_WINDOWS_HELPERS is not set");
    return (fs::path(directory) / name).string();
}

namespace {
constexpr const char* kReportName = "out.txt";

std::optional<std::string> report_bytes(const ScratchDir& dir) {
    if (!fs::is_regular_file(dir / kReportName)) return std::nullopt;
    return dir.read_text(kReportName);
}

// A report the Windows build wrote must be in text mode: CR LF at every line
// end. Turned back into LF form, it compares with the Linux report.
void take_windows_report(const ScratchDir& dir, const std::optional<std::string>& before) {
    const std::optional<std::string> after = report_bytes(dir);
    if (!after || after == before) return;
    for (std::size_t at = after->find('\n'); at != std::string::npos; at = after->find('\n', at + 1)) {
        if (at == 0 || (*after)[at - 1] != '\r') {
            ADD_FAILURE() << "out.txt of the Windows build has a line feed without a carriage return at byte " << at;
            break;
        }
    }
    dir.write(kReportName, without_carriage_returns(*after));
}
}  // namespace

RunResult run_tool(const ScratchDir& dir, const std::vector<std::string>& args, const RunOptions& options) {
    std::vector<std::string> argv = tool_command();
    argv.insert(argv.end(), args.begin(), args.end());
    if (!tool_is_windows_build()) return run_program(dir.path(), argv, options);

    // Wine keeps its state in a prefix owned by the user running the suite.
    if (options.as_user) ADD_FAILURE() << "the Windows build cannot be run under another user id";
    const std::optional<std::string> report_before = report_bytes(dir);
    RunOptions as_owner = options;
    as_owner.as_user.reset();
    RunResult result = run_program(dir.path(), argv, as_owner);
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
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
    (void)error;
    return false;
#endif
}
}  // namespace

RunResult run_program(const fs::path& cwd, const std::vector<std::string>& argv, const RunOptions& options) {
    // Output goes to files beside, not inside, the working directory, so the
    // directory holds only what the program itself made.
    ScratchDir capture;
    const fs::path out_path = capture / "stdout";
    const fs::path err_path = capture / "stderr";

    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        const int in = ::open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::dup2(in, 0) < 0) ::_exit(126);
        if (options.out_to) {
            const int to = ::open(options.out_to->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            if (to < 0 || ::dup2(to, 1) < 0) ::_exit(126);
        }
        for (const int fd : options.closed) ::close(fd);
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        if (options.as_user && (::setgid(*options.as_user) != 0 || ::setuid(*options.as_user) != 0)) ::_exit(125);
        if (options.copy_file_range_error && !fail_copy_file_range(*options.copy_file_range_error)) ::_exit(125);
        if (options.file_size_limit) {
            const rlimit limit{*options.file_size_limit, *options.file_size_limit};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(125);
        }
        std::vector<char*> raw;
        for (const std::string& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
        raw.push_back(nullptr);
        ::execvp(raw[0], raw.data());
        ::_exit(127);
    }
    if (options.while_running) options.while_running(static_cast<int>(child));
    int wait_status = 0;
    bool reaped = false;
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
    while (!reaped && ::waitpid(child, &wait_status, 0) < 0) {
    }
    RunResult result;
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    result.out = slurp(out_path);
    result.err = slurp(err_path);
    return result;
}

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
