#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <utility>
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

namespace {

// `path` opened with `flags`, when it is a regular file.
std::optional<FileHandle> open_regular_file(const char* path, int flags) {
    failure_note = nullptr;
    const int fd = ::open(path, flags | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    // A directory or device is not a file the tool can map and rewrite.
    const bool examined = ::fstat(fd, &info) == 0;
    if (!examined || !S_ISREG(info.st_mode)) {
        // Opened for reading alone, a directory opens; it fails as it does
        // when opened for writing.
        const int error = examined && S_ISDIR(info.st_mode) ? EISDIR : errno;
        ::close(fd);
        errno = error;
        if (examined && error != EISDIR) failure_note = kNotARegularFile;
        return std::nullopt;
    }
    return FileHandle{fd};
}

}  // namespace

std::optional<FileHandle> open_existing_for_update(const char* path) {
    const auto file = open_regular_file(path, O_RDWR);
#ifdef POSIX_FADV_SEQUENTIAL
    if (file) ::posix_fadvise(descriptor(*file), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    return file;
}

std::optional<FileHandle> open_existing_for_reading(const char* path) { return open_regular_file(path, O_RDONLY); }

std::optional<std::uint64_t> file_size(FileHandle file) {
    struct stat info {};
    if (::fstat(descriptor(file), &info) != 0 || info.st_size < 0) return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
}

std::optional<MappingHandle> create_mapping(FileHandle file, bool) { return MappingHandle{file.value}; }

std::optional<View> map_view(FileHandle file, MappingHandle, std::uint64_t size, Reading reading) {
    if (size == 0 || size > SIZE_MAX) return std::nullopt;
    // Mapping every page at once costs the kernel less than a fault for each
    // few pages as they come, where nearly all of them will be read. Not
    // where the file has holes: a file system in memory (tmpfs) would fill
    // each with a page of its own, and a sparse file could fill it up.
    struct stat info {};
    const bool whole = ::fstat(descriptor(file), &info) == 0 &&
                       static_cast<std::uint64_t>(info.st_blocks) * 512 >= static_cast<std::uint64_t>(info.st_size);
    const int flags = reading == Reading::every_page && whole ? MAP_SHARED | MAP_POPULATE : MAP_SHARED;
    void* base = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, flags, descriptor(file), 0);
    if (base == MAP_FAILED) return std::nullopt;
    return View{static_cast<std::byte*>(base), size};
}

bool write_at(FileHandle file, std::uint64_t offset, std::span<const std::byte> bytes, std::uint64_t* written) {
    const FileSizeSignalIgnored file_size_signal;
    std::uint64_t done = 0;
    while (!bytes.empty()) {
        ssize_t put = -1;
        if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
            errno = EFBIG;
        } else {
            put = ::pwrite(descriptor(file), bytes.data(), bytes.size(), static_cast<off_t>(offset));
        }
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            if (put == 0) errno = EIO;
            if (written != nullptr) *written = done;
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(put));
        offset += static_cast<std::uint64_t>(put);
        done += static_cast<std::uint64_t>(put);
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
constexpr std::uint64_t kKernelCopyAtLeast = std::uint64_t{64} * 1024;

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
// rest from the file, then the bytes that follow the copy.
bool write_new_file(int from, int to, std::span<const std::byte> copy, std::span<const ByteRange> changed,
                    std::span<const std::byte> appended) {
    bool kernel_copies = true;
    std::uint64_t done = 0;
    for (const ByteRange& span : spans_from_copy(changed, copy.size())) {
        if (!append_from_file(from, to, copy, done, span.begin - done, kernel_copies)) return false;
        const auto begin = static_cast<std::size_t>(span.begin);
        if (!write_all(to, copy.subspan(begin, static_cast<std::size_t>(span.end) - begin))) return false;
        done = span.end;
    }
    return append_from_file(from, to, copy, done, copy.size() - done, kernel_copies) && write_all(to, appended);
}

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

FileStamp stamp_of(const struct stat& info) {
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
            static_cast<std::uint64_t>(info.st_size), static_cast<std::int64_t>(info.st_mtim.tv_sec),
            static_cast<std::int64_t>(info.st_mtim.tv_nsec)};
}

bool same_file(const struct stat& left, const struct stat& right) {
    return left.st_dev == right.st_dev && left.st_ino == right.st_ino;
}

// A first try and this many starts over, each after another edit replaced
// the file while this run waited for it.
constexpr int kOpenAttempts = 20;

// The exclusive lock every edit takes, waiting for it as long as another
// holds it (a signal ends the wait and the run). A file system without
// such locks does without: the checks before the file is written still see
// another program's change.
void lock(int fd) {
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
}

}  // namespace

OpenedTarget open_edit_target(const char* path) {
    failure_note = nullptr;
    OpenedTarget opened;
    char resolved[PATH_MAX];
    if (::realpath(path, resolved) == nullptr) {
        // A path that leads to a file whose name cannot be found: a deleted
        // file, or one under /proc/self/fd whose link text names nothing.
        // Any other failure (a name too long) is the open's own.
        const int error = errno;
        struct stat info {};
        if (error == ENOENT && ::stat(path, &info) == 0) opened.result = TargetOpen::name_elsewhere;
        errno = error;
        return opened;
    }
    const std::string target(resolved);
    const auto slash = target.rfind('/');
    const std::string directory = slash == 0 ? "/" : target.substr(0, slash);
    const std::string name = target.substr(slash + 1);
    if (name.empty()) {  // "/" itself
        failure_note = "Is a directory";
        return opened;
    }
    // Only a path: -hash needs no more than the right to search the
    // directory, as it never writes there.
    Descriptor dir(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return opened;

    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        const TargetOpen gone = attempt == 0 ? TargetOpen::cannot_open : TargetOpen::replaced;
        Descriptor file(::openat(dir.get(), name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
        struct stat info {};
        // A directory or device is not a file the tool can map and rewrite.
        const bool examined = file.get() >= 0 && ::fstat(file.get(), &info) == 0;
        if (!examined || !S_ISREG(info.st_mode)) {
            if (examined) failure_note = kNotARegularFile;
            opened.result = gone;
            return opened;
        }
        if (attempt == 0) {
            // The name found must lead to the very file the path leads to;
            // otherwise the path does not name the file (a link under /proc
            // whose text names another file, or a path changed meanwhile).
            struct stat by_path {};
            const bool found = ::stat(path, &by_path) == 0;
            if (!found || !same_file(by_path, info)) {
                // Unless another program put a new file under the name
                // since it was opened (an edit that held the lock ending):
                // then the path and the name agree, on the new file.
                struct stat named {};
                if (found && ::fstatat(dir.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                    same_file(by_path, named)) {
                    continue;
                }
                opened.result = TargetOpen::name_elsewhere;
                return opened;
            }
        }
        lock(file.get());
        struct stat named {};
        if (::fstat(file.get(), &info) != 0) return opened;
        if (::fstatat(dir.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(named, info)) {
#ifdef POSIX_FADV_SEQUENTIAL
            ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
            opened.result = TargetOpen::opened;
            opened.target = {FileHandle{file.release()}, dir.release(), name, stamp_of(info)};
            return opened;
        }
        // The edit that held the lock put a new file in its place: that
        // one is the file now.
    }
    opened.result = TargetOpen::replaced_each_time;
    return opened;
}

void close_edit_target(const EditTarget& target) {
    if (target.directory >= 0) ::close(static_cast<int>(target.directory));
}

TargetState check_edit_target(const EditTarget& target) {
    struct stat info {};
    struct stat named {};
    const int dir = static_cast<int>(target.directory);
    if (::fstat(descriptor(target.file), &info) != 0) return TargetState::changed;
    if (::fstatat(dir, target.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(named, info)) {
        return TargetState::replaced;
    }
    // The descriptor's own file is the one opened: the name check above is
    // what finds it replaced.
    const FileStamp now = stamp_of(info);
    if (now.size != target.stamp.size) return TargetState::changed_size;
    if (now.modified_seconds != target.stamp.modified_seconds ||
        now.modified_nanoseconds != target.stamp.modified_nanoseconds) {
        return TargetState::changed;
    }
    return TargetState::as_opened;
}

void hold_ending_signals() {
    sigset_t held;
    sigemptyset(&held);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGPIPE}) sigaddset(&held, signal);
    ::sigprocmask(SIG_BLOCK, &held, nullptr);
}

namespace {

// A name for the new file beside the original: short and of one length
// whatever the original's name (which may be as long as a name can be),
// random, so that a file left by a killed run is not met again.
std::string temporary_name() {
    static std::random_device random;
    std::string name = ".quorvix-";
    for (int i = 0; i < 10; ++i) name += static_cast<char>('a' + random() % 26);
    return name;
}

// Tries for a free name: a name another file holds is passed over.
constexpr int kNameAttempts = 100;

// The extended attributes of a file, each name with its value.
struct Attribute {
    std::string name;
    std::string value;
};

bool list_attribute_names(int fd, std::vector<std::string>& names) {
    std::vector<char> list;
    for (;;) {
        const ssize_t size = ::flistxattr(fd, nullptr, 0);
        if (size < 0) return errno == ENOTSUP;  // a file system without them: none
        list.resize(static_cast<std::size_t>(size));
        const ssize_t got = size == 0 ? 0 : ::flistxattr(fd, list.data(), list.size());
        if (got < 0 && errno == ERANGE) continue;  // one was added meanwhile
        if (got < 0) return false;
        list.resize(static_cast<std::size_t>(got));
        break;
    }
    for (std::size_t at = 0; at < list.size();) {
        const std::size_t end =
            std::find(list.begin() + static_cast<std::ptrdiff_t>(at), list.end(), '\0') - list.begin();
        if (end > at) names.emplace_back(list.data() + at, end - at);
        at = end + 1;
    }
    return true;
}

// Every attribute the process may read: the user's, the security ones (file
// capabilities, SELinux labels), the POSIX access control list, and the
// trusted ones when run by root. Else the attribute that could not be read.
std::optional<std::string> read_attributes(int fd, std::vector<Attribute>& attributes) {
    std::vector<std::string> names;
    if (!list_attribute_names(fd, names)) return reason("cannot list the extended attributes", errno);
    for (const std::string& name : names) {
        std::string value;
        for (;;) {
            const ssize_t size = ::fgetxattr(fd, name.c_str(), nullptr, 0);
            if (size < 0 && errno == ENODATA) break;  // removed meanwhile
            if (size < 0) return reason(("cannot read the extended attribute " + name).c_str(), errno);
            value.resize(static_cast<std::size_t>(size));
            const ssize_t got = size == 0 ? 0 : ::fgetxattr(fd, name.c_str(), value.data(), value.size());
            if (got < 0 && errno == ERANGE) continue;
            if (got < 0) return reason(("cannot read the extended attribute " + name).c_str(), errno);
            value.resize(static_cast<std::size_t>(got));
            attributes.push_back({name, std::move(value)});
            break;
        }
    }
    return std::nullopt;
}

// What the new file is to be given, read from the original just before.
struct Original {
    struct stat info {};
    std::vector<Attribute> attributes;
};

// Gives the new file the original's owner, group, extended attributes and
// permission bits; else the reason, naming what could not be kept. The
// owner first: a change of owner clears set-user-ID bits and file
// capabilities. The permission bits last: setting an access control list
// sets them too, and may clear the set-group-ID bit.
std::optional<std::string> give_attributes(int fd, const Original& original, Replacement& notes) {
    const struct stat& from = original.info;
    // Root may give any owner; anyone may give a group they belong to.
    if (::fchown(fd, from.st_uid, from.st_gid) != 0) {
        if (errno != EPERM) return reason("cannot give the new file the original's owner", errno);
        if (::fchown(fd, static_cast<uid_t>(-1), from.st_gid) != 0 && errno != EPERM) {
            return reason("cannot give the new file the original's group", errno);
        }
    }
    for (const Attribute& attribute : original.attributes) {
        if (::fsetxattr(fd, attribute.name.c_str(), attribute.value.data(), attribute.value.size(), 0) != 0) {
            return reason(("cannot keep the extended attribute " + attribute.name).c_str(), errno);
        }
    }
    // The new file may have been given attributes of its own (a directory's
    // default access control list): it keeps only the original's.
    std::vector<std::string> names;
    if (!list_attribute_names(fd, names)) return reason("cannot list the new file's extended attributes", errno);
    for (const std::string& name : names) {
        const bool kept = std::any_of(original.attributes.begin(), original.attributes.end(),
                                      [&](const Attribute& attribute) { return attribute.name == name; });
        if (!kept && ::fremovexattr(fd, name.c_str()) != 0 && errno != ENODATA) {
            return reason(("cannot leave out the extended attribute " + name + ", which the original has not").c_str(),
                          errno);
        }
    }
    struct stat made {};
    if (::fstat(fd, &made) != 0) return reason("cannot read the new file's owner", errno);
    notes.owner_lost = made.st_uid != from.st_uid;
    notes.group_lost = made.st_gid != from.st_gid;
    // A set-ID bit goes only with the owner or group it was set for.
    mode_t mode = from.st_mode & 07777;
    if (notes.owner_lost) mode &= ~static_cast<mode_t>(S_ISUID);
    if (notes.group_lost) mode &= ~static_cast<mode_t>(S_ISGID);
    notes.set_user_id_dropped = (from.st_mode & S_ISUID) != 0 && (mode & S_ISUID) == 0;
    notes.set_group_id_dropped = (from.st_mode & S_ISGID) != 0 && (mode & S_ISGID) == 0;
    if (::fchmod(fd, mode) != 0 || ::fstat(fd, &made) != 0) {
        return reason("cannot give the new file the original's permissions", errno);
    }
    // The system may clear a set-group-ID bit instead of failing.
    if ((made.st_mode & 07777) != mode) return reason("cannot give the new file the original's permissions", EPERM);
    return std::nullopt;
}

// A new file beside the original, holding the new contents with the
// original's attributes, carried to the disk, and named `name`.
struct NewFile {
    Descriptor fd;
    std::string name;
};

enum class Naming { unnamed, named };

// Makes the new file. An unnamed one (O_TMPFILE) first: if the run is killed
// while it is written, nothing is left behind. It is given its name only
// once complete, through /proc or, where there is no /proc, linkat with
// AT_EMPTY_PATH (which needs a privilege). Where neither can name it, or the
// file system has no unnamed files, a named one is made, removed on every
// failure.
std::optional<std::string> make_new_file(int dir, int source, const Original& original,
                                         std::span<const std::byte> contents, std::span<const ByteRange> changed,
                                         std::span<const std::byte> appended, Replacement& notes, NewFile& made) {
    for (const Naming naming : {Naming::unnamed, Naming::named}) {
        Descriptor temporary;
        std::string name;
        if (naming == Naming::unnamed) {
            temporary.reset(::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
            if (temporary.get() < 0) continue;
        } else {
            for (int attempt = 0; attempt < kNameAttempts && temporary.get() < 0; ++attempt) {
                name = temporary_name();
                temporary.reset(::openat(dir, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600));
                if (temporary.get() < 0 && errno != EEXIST) break;
            }
            if (temporary.get() < 0) return reason("cannot create a new file beside it", errno);
        }
        auto fail = [&](const std::string& why) {
            if (!name.empty()) ::unlinkat(dir, name.c_str(), 0);
            return why;
        };
        if (!write_new_file(source, temporary.get(), contents, changed, appended)) {
            return fail(reason("cannot write the new file", errno));
        }
        if (const auto failure = give_attributes(temporary.get(), original, notes)) return fail(*failure);
        if (::fsync(temporary.get()) != 0) return fail(reason("cannot carry the new file to the disk", errno));
        if (naming == Naming::unnamed) {
            const std::string self = "/proc/self/fd/" + std::to_string(temporary.get());
            bool through_proc = true;
            for (int attempt = 0; attempt < kNameAttempts && name.empty(); ++attempt) {
                const std::string candidate = temporary_name();
                const int linked = through_proc
                                       ? ::linkat(AT_FDCWD, self.c_str(), dir, candidate.c_str(), AT_SYMLINK_FOLLOW)
                                       : ::linkat(temporary.get(), "", dir, candidate.c_str(), AT_EMPTY_PATH);
                if (linked == 0) {
                    name = candidate;
                } else if (errno != EEXIST) {
                    if (!through_proc) break;
                    through_proc = false;
                }
            }
            if (name.empty()) continue;  // made again, with a name from the start
        }
        made.fd.reset(temporary.release());
        made.name = name;
        return std::nullopt;
    }
    return reason("cannot name the new file", errno);
}

}  // namespace

Replacement replace_edit_target(const EditTarget& target, const FileCopy& copy, std::span<const ByteRange> changed,
                                std::span<const std::byte> appended) {
    Replacement done;
    const Descriptor source(descriptor(target.file));
    const int dir = static_cast<int>(target.directory);
    const FileSizeSignalIgnored file_size_signal;
    // The directory opened for reading, to carry the new name to the disk.
    const Descriptor readable(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (readable.get() < 0) {
        done.reason = reason("cannot open the file's directory", errno);
        return done;
    }
    Original original;
    if (::fstat(source.get(), &original.info) != 0) {
        done.reason = reason("cannot read the file's attributes", errno);
        return done;
    }
    if (const auto failure = read_attributes(source.get(), original.attributes)) {
        done.reason = *failure;
        return done;
    }
    const std::span<const std::byte> contents(copy.base, static_cast<std::size_t>(copy.size));
    NewFile made;
    if (const auto failure = make_new_file(dir, source.get(), original, contents, changed, appended, done, made)) {
        done.reason = *failure;
        return done;
    }
    // The last look before the rename: the name still leads to the file the
    // run opened and locked, and no program that takes no lock changed it.
    done.conflict = check_edit_target(target);
    if (done.conflict != TargetState::as_opened) {
        ::unlinkat(dir, made.name.c_str(), 0);
        return done;
    }
    if (::renameat(dir, made.name.c_str(), dir, target.name.c_str()) != 0) {
        done.reason = reason("cannot put the new file in place of the old one", errno);
        ::unlinkat(dir, made.name.c_str(), 0);
        return done;
    }
    // From here the file is the new one, whatever follows.
    done.other_links = original.info.st_nlink > 1 ? original.info.st_nlink - 1 : 0;
    if (::fsync(readable.get()) != 0) {
        done.outcome = Replacement::Outcome::replaced_not_on_the_disk;
        done.reason = std::strerror(errno);
        return done;
    }
    done.outcome = Replacement::Outcome::replaced;
    return done;
}

void unmap_view(const View& view) { ::munmap(view.base, static_cast<std::size_t>(view.size)); }

void close_mapping(MappingHandle) {}

void close_file(FileHandle file) { ::close(descriptor(file)); }

bool is_same_file(FileHandle file, const char* path) {
    struct stat opened {};
    struct stat named {};
    return ::fstat(descriptor(file), &opened) == 0 && ::stat(path, &named) == 0 && same_file(opened, named);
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
