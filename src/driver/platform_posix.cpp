#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "driver/platform.h"

namespace quorvix::platform {
namespace {
int descriptor(FileHandle file) { return static_cast<int>(file.value); }

// The reason of a failure the system has no error number for; otherwise
// errno tells it.
const char* failure_note = nullptr;

// While it lives, SIGXFSZ is ignored. A write past the file size limit
// (RLIMIT_FSIZE) raises it, and it would end the process before the tool
// could say so; ignored, the write fails instead (EFBIG) and the failure is
// reported like any other.
class FileSizeSignalIgnored {
public:
    FileSizeSignalIgnored() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGXFSZ, &ignore, &before_);
    }
    ~FileSizeSignalIgnored() { ::sigaction(SIGXFSZ, &before_, nullptr); }
    FileSizeSignalIgnored(const FileSizeSignalIgnored&) = delete;
    FileSizeSignalIgnored& operator=(const FileSizeSignalIgnored&) = delete;

private:
    struct sigaction before_ {};
};

// What the fault handler needs, set before it is installed.
std::byte* fault_view_base = nullptr;
std::uint64_t fault_view_size = 0;
const char* fault_message = nullptr;
std::size_t fault_message_size = 0;
struct sigaction earlier_bus_action {};

// A read or store on a page of the view that now lies beyond the end of the
// file raises SIGBUS. Only calls that are safe in a signal handler: one
// write, then _exit, which leaves buffered output unwritten and stores
// nothing more.
void on_bus_fault(int, siginfo_t* info, void*) {
    const auto* at = static_cast<const std::byte*>(info->si_addr);
    if (at >= fault_view_base && static_cast<std::uint64_t>(at - fault_view_base) < fault_view_size) {
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, fault_message, fault_message_size);
        ::_exit(1);
    }
    // Not the view: with the earlier action back in place, the access is made
    // again on return and faults as it would have without this handler.
    ::sigaction(SIGBUS, &earlier_bus_action, nullptr);
}
}  // namespace

bool guard_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number is taken, and the lower ones are open by now.
        const int null_device = ::open("/dev/null", O_RDWR);
        if (null_device == fd) continue;
        if (null_device >= 0) ::close(null_device);
        return false;
    }
    return true;
}

void exit_on_view_fault(const View& view, const char* message) {
    fault_view_base = view.base;
    fault_view_size = view.size;
    fault_message = message;
    fault_message_size = std::strlen(message);
    struct sigaction action {};
    action.sa_sigaction = on_bus_fault;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &earlier_bus_action);
}

void stop_exit_on_view_fault() { ::sigaction(SIGBUS, &earlier_bus_action, nullptr); }

std::optional<FileHandle> open_existing_for_update(const char* path) {
    failure_note = nullptr;
    const int fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    // A directory or device is not a file the tool can map and rewrite.
    const bool examined = ::fstat(fd, &info) == 0;
    if (!examined || !S_ISREG(info.st_mode)) {
        const int error = errno;
        ::close(fd);
        errno = error;
        if (examined) failure_note = kNotARegularFile;
        return std::nullopt;
    }
#ifdef POSIX_FADV_SEQUENTIAL
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    return FileHandle{fd};
}

std::optional<std::uint64_t> file_size(FileHandle file) {
    struct stat info {};
    if (::fstat(descriptor(file), &info) != 0 || info.st_size < 0) return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
}

std::optional<MappingHandle> create_mapping(FileHandle file) { return MappingHandle{file.value}; }

std::optional<View> map_view(FileHandle file, MappingHandle, std::uint64_t size, Reading reading) {
    if (size == 0 || size > SIZE_MAX) return std::nullopt;
    // Mapping every page at once costs the kernel less than a fault for each
    // few pages as they come, where nearly all of them will be read.
    const int flags = reading == Reading::every_page ? MAP_SHARED | MAP_POPULATE : MAP_SHARED;
    void* base = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, flags, descriptor(file), 0);
    if (base == MAP_FAILED) return std::nullopt;
    return View{static_cast<std::byte*>(base), size};
}

bool write_at(FileHandle file, std::uint64_t offset, std::span<const std::byte> bytes) {
    const FileSizeSignalIgnored file_size_signal;
    while (!bytes.empty()) {
        if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return false;
        const ssize_t put = ::pwrite(descriptor(file), bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        bytes = bytes.subspan(static_cast<std::size_t>(put));
        offset += static_cast<std::uint64_t>(put);
    }
    return true;
}

bool flush_file(FileHandle file) {
    // The data and what is needed to read it back (the size), not the
    // times: those a later write of the inode carries.
    while (::fdatasync(descriptor(file)) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

ReadResult copy_whole_file(FileHandle file, std::uint64_t size, FileCopy& copy) {
    if (size == 0 || size > SIZE_MAX) return ReadResult::failed;
    void* base =
        ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE, MAP_PRIVATE, descriptor(file), 0);
    if (base == MAP_FAILED) return ReadResult::failed;
    copy = {static_cast<std::byte*>(base), size};
    return ReadResult::read;
}

void release_copy(const FileCopy& copy) { ::munmap(copy.base, static_cast<std::size_t>(copy.size)); }

namespace {

std::string reason(const char* what, int error) { return std::string(what) + ": " + std::strerror(error); }

bool write_all(int fd, std::span<const std::byte> contents) {
    while (!contents.empty()) {
        const ssize_t put = ::write(fd, contents.data(), contents.size());
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            if (put == 0) errno = EIO;
            return false;
        }
        contents = contents.subspan(static_cast<std::size_t>(put));
    }
    return true;
}

// The spans of the new file to write from the copy, in file order and each
// within the file. Spans less than kKernelCopyAtLeast apart are joined (the
// copy holds the bytes between them too): a short copy by the kernel costs
// more than writing the bytes.
constexpr std::uint64_t kKernelCopyAtLeast = 64 * 1024;

std::vector<ByteRange> spans_from_copy(std::span<const ByteRange> changed, std::uint64_t size) {
    std::vector<ByteRange> spans;
    for (ByteRange span : changed) {
        span.end = std::min(span.end, size);
        if (!span.empty()) spans.push_back(span);
    }
    std::sort(spans.begin(), spans.end(), [](const ByteRange& a, const ByteRange& b) { return a.begin < b.begin; });
    std::vector<ByteRange> joined;
    for (const ByteRange& span : spans) {
        if (!joined.empty() && span.begin < joined.back().end + kKernelCopyAtLeast) {
            joined.back().end = std::max(joined.back().end, span.end);
        } else {
            joined.push_back(span);
        }
    }
    return joined;
}

// Appends bytes [offset, offset + length) of the file `from` to `to`, copied
// by the kernel from file to file while it can, which spares reading them
// into the copy and writing them out again; else written from `copy`, which
// holds the same bytes (and faults, as any read of it does, where the file
// was cut short meanwhile).
bool append_from_file(int from, int to, std::span<const std::byte> copy, std::uint64_t offset, std::uint64_t length,
                      bool& kernel_copies) {
#ifdef __linux__
    while (length > 0 && kernel_copies) {
        loff_t at = static_cast<loff_t>(offset);
        const std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(length, std::uint64_t{1} << 30));
        const ssize_t put = ::copy_file_range(from, &at, to, nullptr, ask, 0);
        if (put > 0) {
            offset += static_cast<std::uint64_t>(put);
            length -= static_cast<std::uint64_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR) continue;
        // No copy between these files (an older kernel, file systems that
        // cannot, a filter that forbids the call) or a file that ends early.
        if (put == 0 || errno == ENOSYS || errno == EXDEV || errno == EOPNOTSUPP || errno == EINVAL || errno == EPERM) {
            kernel_copies = false;
            break;
        }
        return false;
    }
#else
    (void)from;
    kernel_copies = false;
#endif
    return write_all(to, copy.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length)));
}

// Writes the new file from its start: the changed spans from the copy, the
// rest from the file.
bool write_new_file(int from, int to, std::span<const std::byte> copy, std::span<const ByteRange> changed) {
    bool kernel_copies = true;
    std::uint64_t done = 0;
    for (const ByteRange& span : spans_from_copy(changed, copy.size())) {
        if (!append_from_file(from, to, copy, done, span.begin - done, kernel_copies)) return false;
        const auto begin = static_cast<std::size_t>(span.begin);
        if (!write_all(to, copy.subspan(begin, static_cast<std::size_t>(span.end) - begin))) return false;
        done = span.end;
    }
    return append_from_file(from, to, copy, done, copy.size() - done, kernel_copies);
}

// Signals that would end the run are held back while the new file is made
// and put in place, and delivered afterwards: an interrupted run leaves the
// original or the whole new file, and never a half-made new one by name.
// SIGXFSZ is not held but ignored (FileSizeSignalIgnored): held back, the
// one a write raises would end the run once let through, before the
// failure is reported.
class HeldSignals {
public:
    HeldSignals() {
        sigset_t held;
        sigemptyset(&held);
        for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGPIPE}) {
            sigaddset(&held, signal);
        }
        ::sigprocmask(SIG_BLOCK, &held, &before_);
    }
    ~HeldSignals() { ::sigprocmask(SIG_SETMASK, &before_, nullptr); }
    HeldSignals(const HeldSignals&) = delete;
    HeldSignals& operator=(const HeldSignals&) = delete;

private:
    const FileSizeSignalIgnored file_size_signal_;
    sigset_t before_{};
};

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

}  // namespace

std::optional<std::string> replace_file(const char* path, FileHandle file, const FileCopy& copy,
                                        std::span<const ByteRange> changed) {
    Descriptor source(descriptor(file));
    char resolved[PATH_MAX];
    if (::realpath(path, resolved) == nullptr) return reason("cannot resolve the file name", errno);
    const std::string target(resolved);
    const auto slash = target.rfind('/');
    const std::string directory = slash == 0 ? "/" : target.substr(0, slash);
    const std::string name = target.substr(slash + 1);
    struct stat original {};
    if (::stat(resolved, &original) != 0) return reason("cannot read the file's permissions", errno);
    const Descriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return reason("cannot open the file's directory", errno);

    const HeldSignals held;
    // A file without a name first: if the run is killed while it is written,
    // nothing is left behind. Where the file system cannot do that, a named
    // one, removed on every failure.
    Descriptor temporary(::openat(dir.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    const bool unnamed = temporary.get() >= 0;
    const std::string temporary_name = "." + name + ".quorvix-" + std::to_string(::getpid());
    if (!unnamed) {
        temporary.reset(::openat(dir.get(), temporary_name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600));
        if (temporary.get() < 0) return reason("cannot create a new file beside it", errno);
    }
    bool named = !unnamed;
    auto fail = [&](const char* what) {
        const int error = errno;
        if (named) ::unlinkat(dir.get(), temporary_name.c_str(), 0);
        return reason(what, error);
    };
    const std::span<const std::byte> contents(copy.base, static_cast<std::size_t>(copy.size));
    if (!write_new_file(source.get(), temporary.get(), contents, changed)) return fail("cannot write the new file");
    source.reset(-1);
    // The owner first: a change of owner clears set-user-ID bits.
    if (::geteuid() == 0 && ::fchown(temporary.get(), original.st_uid, original.st_gid) != 0) {
        return fail("cannot give the new file the original's owner");
    }
    if (::fchmod(temporary.get(), original.st_mode & 07777) != 0) {
        return fail("cannot give the new file the original's permissions");
    }
    if (::fsync(temporary.get()) != 0) return fail("cannot carry the new file to the disk");
    if (unnamed) {
        const std::string self = "/proc/self/fd/" + std::to_string(temporary.get());
        if (::linkat(AT_FDCWD, self.c_str(), dir.get(), temporary_name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            return fail("cannot name the new file");
        }
        named = true;
    }
    if (::renameat(dir.get(), temporary_name.c_str(), dir.get(), name.c_str()) != 0) {
        return fail("cannot put the new file in place of the old one");
    }
    if (::fsync(dir.get()) != 0) {
        return reason("the new file is in place, but its directory could not be carried to the disk", errno);
    }
    return std::nullopt;
}

void unmap_view(const View& view) { ::munmap(view.base, static_cast<std::size_t>(view.size)); }

void close_mapping(MappingHandle) {}

void close_file(FileHandle file) { ::close(descriptor(file)); }

bool is_same_file(FileHandle file, const char* path) {
    struct stat opened {};
    struct stat named {};
    if (::fstat(descriptor(file), &opened) != 0 || ::stat(path, &named) != 0) return false;
    return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

int compare_ignoring_case(const char* left, const char* right) {
    // Not strcasecmp: its idea of a letter follows the locale.
    auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; };
    for (;; ++left, ++right) {
        const int difference = lower(static_cast<unsigned char>(*left)) - lower(static_cast<unsigned char>(*right));
        if (difference != 0 || *left == '\0') return difference;
    }
}

Failure last_failure() {
    if (failure_note != nullptr) return {failure_note, false};
    const int error = errno;
    return {std::strerror(error), error == EACCES || error == EPERM || error == EROFS || error == ETXTBSY};
}

PathKind path_kind(const char* path) {
    struct stat info {};
    if (::stat(path, &info) == 0) return S_ISDIR(info.st_mode) ? PathKind::directory : PathKind::other;
    // A symbolic link that leads nowhere is still there.
    return ::lstat(path, &info) == 0 ? PathKind::other : PathKind::absent;
}

}  // namespace quorvix::platform
