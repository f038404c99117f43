#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <string>

#include "driver/platform.h"

// A mingw-w64 runtime configured with wildcard expansion would turn "*.so"
// into the matching names before main sees them; a file name argument is
// taken literally, as by any console program built with the system compiler.
extern "C" {
int _dowildcard = 0;
}

namespace quorvix::platform {
namespace {
HANDLE native(FileHandle file) { return reinterpret_cast<HANDLE>(file.value); }
HANDLE native(MappingHandle mapping) { return reinterpret_cast<HANDLE>(mapping.value); }
std::intptr_t portable(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

// The system's own words for an error, without the full stop and line end.
std::string system_message(DWORD error) {
    char text[512] = {};
    const DWORD length = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                                          text, sizeof text, nullptr);
    std::string line(text, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == '.')) line.pop_back();
    if (line.empty()) line = "error " + std::to_string(error);
    return line;
}

// The reason of a failure that the error code does not tell alone.
const char* failure_note = nullptr;

bool same_identity(const BY_HANDLE_FILE_INFORMATION& left, const BY_HANDLE_FILE_INFORMATION& right) {
    return left.dwVolumeSerialNumber == right.dwVolumeSerialNumber && left.nFileIndexHigh == right.nFileIndexHigh &&
           left.nFileIndexLow == right.nFileIndexLow;
}

// The C library's number for a failure of a write, for the line that
// reports it.
int error_number(DWORD error) { return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL ? ENOSPC : EIO; }

std::byte* fault_view_base = nullptr;
std::uint64_t fault_view_size = 0;
const char* fault_message = nullptr;
PVOID fault_handler = nullptr;

LONG CALLBACK on_view_fault(EXCEPTION_POINTERS* exception) {
    const EXCEPTION_RECORD& record = *exception->ExceptionRecord;
    // Windows refuses to shorten a file while a view of it is mapped, so
    // there a fault in the view is an in-page error: its pages could not be
    // read (a network share or a removable disk gone). Wine, whose views are
    // POSIX mappings, does let the file shrink, and raises an access
    // violation at an address inside the view.
    const bool fault =
        record.ExceptionCode == EXCEPTION_IN_PAGE_ERROR || record.ExceptionCode == EXCEPTION_ACCESS_VIOLATION;
    if (fault && record.NumberParameters >= 2) {
        const auto* at = reinterpret_cast<const std::byte*>(record.ExceptionInformation[1]);
        if (at >= fault_view_base && static_cast<std::uint64_t>(at - fault_view_base) < fault_view_size) {
            ::_write(2, fault_message, static_cast<unsigned>(std::strlen(fault_message)));
            // Not ExitProcess: that would flush the runtime's buffers first.
            ::TerminateProcess(::GetCurrentProcess(), 1);
        }
    }
    return EXCEPTION_CONTINUE_SEARCH;
}
}  // namespace

bool guard_standard_streams() {
    // A file opened with CreateFileA gets a new handle, never one of the
    // runtime's descriptors 0, 1 and 2, and the runtime takes the standard
    // handles once, at start-up: a descriptor whose handle is missing
    // (GetStdHandle gives NULL, or a handle not valid in this process) is
    // kept as open on no device, so fopen never hands out its number and no
    // text can reach the input. Writes to it fail, though (EBADF), which
    // would count as lost output; as on POSIX, the stream the tool was
    // started without is opened on the null device instead, and its text is
    // discarded.
    struct Standard {
        int descriptor;
        std::FILE* stream;
        const char* mode;
    };
    const Standard standard[] = {{0, stdin, "r"}, {1, stdout, "w"}, {2, stderr, "w"}};
    for (const Standard& s : standard) {
        const std::intptr_t handle = ::_get_osfhandle(s.descriptor);
        const bool missing = handle == 0 || handle == -1 || handle == -2;  // -2: the runtime's "no console"
        if (missing && std::freopen("NUL", s.mode, s.stream) == nullptr) return false;
    }
    return true;
}

void exit_on_view_fault(const View& view, const char* message) {
    fault_view_base = view.base;
    fault_view_size = view.size;
    fault_message = message;
    fault_handler = ::AddVectoredExceptionHandler(1, on_view_fault);
}

void stop_exit_on_view_fault() {
    if (fault_handler != nullptr) ::RemoveVectoredExceptionHandler(fault_handler);
    fault_handler = nullptr;
}

namespace {

// `path` opened with `access`, when it is a file on a disk.
std::optional<FileHandle> open_disk_file(const char* path, DWORD access) {
    failure_note = nullptr;
    HANDLE file = ::CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        // A directory is refused with the error of a file that may not be
        // opened so.
        if (::GetLastError() == ERROR_ACCESS_DENIED && path_kind(path) == PathKind::directory)
            failure_note = "Is a directory";
        return std::nullopt;
    }
    // A device such as NUL or CON opens too, but is not a file the tool can
    // map and rewrite.
    if (::GetFileType(file) != FILE_TYPE_DISK) {
        ::CloseHandle(file);
        failure_note = kNotARegularFile;
        return std::nullopt;
    }
    return FileHandle{portable(file)};
}

}  // namespace

std::optional<FileHandle> open_existing_for_update(const char* path) {
    return open_disk_file(path, GENERIC_READ | GENERIC_WRITE);
}

std::optional<FileHandle> open_existing_for_reading(const char* path) { return open_disk_file(path, GENERIC_READ); }

std::optional<std::uint64_t> file_size(FileHandle file) {
    // The high-order word is asked for too: without it a file of 4 GiB and
    // ten bytes would look like a file of ten bytes.
    DWORD high = 0;
    const DWORD low = ::GetFileSize(native(file), &high);
    if (low == INVALID_FILE_SIZE && ::GetLastError() != NO_ERROR) return std::nullopt;
    return (std::uint64_t{high} << 32) | low;
}

std::optional<MappingHandle> create_mapping(FileHandle file, bool read_only) {
    // A handle opened for reading only takes a mapping for reading only.
    const DWORD protection = (read_only ? PAGE_READONLY : PAGE_READWRITE) | SEC_COMMIT;
    HANDLE mapping = ::CreateFileMappingA(native(file), nullptr, protection, 0, 0, nullptr);
    if (mapping == nullptr) return std::nullopt;
    return MappingHandle{portable(mapping)};
}

std::optional<View> map_view(FileHandle, MappingHandle mapping, std::uint64_t size, Reading) {
    if (size == 0 || size > SIZE_MAX) return std::nullopt;
    // The mapping object is always read/write; a read-only view makes a
    // stray store fault instead of reaching the user's file.
    const DWORD desired = FILE_MAP_READ;
    void* base = ::MapViewOfFile(native(mapping), desired, 0, 0, 0);
    if (base == nullptr) return std::nullopt;
    return View{static_cast<std::byte*>(base), size};
}

bool write_at(FileHandle file, std::uint64_t offset, std::span<const std::byte> bytes, std::uint64_t* written) {
    std::uint64_t done = 0;
    while (!bytes.empty()) {
        // The offset goes with each call; the handle's own position is not
        // used.
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        const DWORD size = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD put = 0;
        if (::WriteFile(native(file), bytes.data(), size, &put, &at) == 0 || put == 0) {
            errno = error_number(::GetLastError());
            if (written != nullptr) *written = done;
            return false;
        }
        bytes = bytes.subspan(put);
        offset += put;
        done += put;
    }
    return true;
}

bool flush_file(FileHandle file) {
    if (::FlushFileBuffers(native(file)) != 0) return true;
    errno = error_number(::GetLastError());
    return false;
}

ReadResult copy_whole_file(FileHandle file, std::uint64_t size, FileCopy& copy) {
    if (size > SIZE_MAX) return ReadResult::failed;
    // Not zero-filled first: every byte is read into it.
    std::unique_ptr<std::byte[]> contents(new (std::nothrow) std::byte[static_cast<std::size_t>(size)]);
    if (!contents) return ReadResult::failed;
    LARGE_INTEGER start{};
    if (::SetFilePointerEx(native(file), start, nullptr, FILE_BEGIN) == 0) return ReadResult::failed;
    std::size_t done = 0;
    while (done < size) {
        const DWORD ask = static_cast<DWORD>(std::min<std::uint64_t>(size - done, 1u << 30));
        DWORD got = 0;
        if (::ReadFile(native(file), contents.get() + done, ask, &got, nullptr) == 0) return ReadResult::failed;
        if (got == 0) return ReadResult::changed_size;
        done += got;
    }
    // One more byte would mean the file grew while it was read.
    std::byte extra;
    DWORD got = 0;
    if (::ReadFile(native(file), &extra, 1, &got, nullptr) == 0 || got != 0) return ReadResult::changed_size;
    copy = {contents.release(), size};
    return ReadResult::read;
}

void release_copy(const FileCopy& copy) { delete[] copy.base; }

namespace {

std::string reason(const char* what, DWORD error) { return std::string(what) + ": " + system_message(error); }

}  // namespace

namespace {

FileStamp stamp_of(const BY_HANDLE_FILE_INFORMATION& info) {
    const std::uint64_t written =
        (std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) | info.ftLastWriteTime.dwLowDateTime;
    return {info.dwVolumeSerialNumber, (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow,
            (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow,
            static_cast<std::int64_t>(written / 10000000), static_cast<std::int64_t>(written % 10000000 * 100)};
}

// The stamp of the file the path leads to now; absent when there is none.
std::optional<FileStamp> stamp_of_path(const std::string& path) {
    // No access asked for, and every kind of sharing granted: this open only
    // reads the file's identity and must not disturb anyone holding it.
    HANDLE named = ::CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    if (named == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool read = ::GetFileInformationByHandle(named, &info) != 0;
    ::CloseHandle(named);
    if (!read) return std::nullopt;
    return stamp_of(info);
}

TargetState compare(const FileStamp& now, const FileStamp& then) {
    if (now.volume != then.volume || now.index != then.index) return TargetState::replaced;
    if (now.size != then.size) return TargetState::changed_size;
    if (now.modified_seconds != then.modified_seconds || now.modified_nanoseconds != then.modified_nanoseconds) {
        return TargetState::changed;
    }
    return TargetState::as_opened;
}

// A name for the new file beside the original: short, of one length, and
// random, so that a file left by a killed run is not met again.
std::string temporary_name() {
    static std::random_device random;
    std::string name = ".quorvix-";
    for (int i = 0; i < 10; ++i) name += static_cast<char>('a' + random() % 26);
    return name + ".tmp";
}

constexpr int kNameAttempts = 100;

}  // namespace

// No lock is taken: the file must be closed before it can be replaced, so a
// lock could not cover the replacement, and a second run waiting for it would
// hold the file open and make the first one's replacement fail. The checks
// before the file is written see another program's change instead.
OpenedTarget open_edit_target(const char* path) {
    OpenedTarget opened;
    const auto file = open_existing_for_update(path);
    if (!file) return opened;
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileInformationByHandle(native(*file), &info) == 0) {
        close_file(*file);
        return opened;
    }
    opened.result = TargetOpen::opened;
    opened.target = {*file, -1, path, stamp_of(info)};
    return opened;
}

void close_edit_target(const EditTarget&) {}

TargetState check_edit_target(const EditTarget& target) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileInformationByHandle(native(target.file), &info) == 0) return TargetState::changed;
    const TargetState state = compare(stamp_of(info), target.stamp);
    if (state != TargetState::as_opened) return state;
    const auto named = stamp_of_path(target.name);
    if (!named || named->volume != target.stamp.volume || named->index != target.stamp.index) {
        return TargetState::replaced;
    }
    return TargetState::as_opened;
}

void hold_ending_signals() {
    // Ctrl+C and Ctrl+Break are ignored from here on.
    ::SetConsoleCtrlHandler(nullptr, TRUE);
}

Replacement replace_edit_target(const EditTarget& target, const FileCopy& copy, std::span<const ByteRange>,
                                std::span<const std::byte> appended) {
    Replacement done;
    // The copy holds every byte of the file in memory (copy_whole_file reads
    // it whole), and the file must be closed before it can be replaced.
    BY_HANDLE_FILE_INFORMATION original{};
    const bool known = ::GetFileInformationByHandle(native(target.file), &original) != 0;
    ::CloseHandle(native(target.file));
    if (!known) {
        done.reason = reason("cannot read the file's attributes", ::GetLastError());
        return done;
    }
    const std::span<const std::byte> contents(copy.base, static_cast<std::size_t>(copy.size));
    const std::string& path = target.name;
    const auto slash = path.find_last_of("\\/");
    const std::string directory = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string temporary;
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < kNameAttempts && file == INVALID_HANDLE_VALUE; ++attempt) {
        temporary = directory + temporary_name();
        file = ::CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS &&
            ::GetLastError() != ERROR_ALREADY_EXISTS) {
            break;
        }
    }
    if (file == INVALID_HANDLE_VALUE) {
        done.reason = reason("cannot create a new file beside it", ::GetLastError());
        return done;
    }
    auto fail = [&](const char* what, DWORD error, bool open) {
        if (open) ::CloseHandle(file);
        ::DeleteFileA(temporary.c_str());
        done.reason = reason(what, error);
        return done;
    };
    // The copy, then the bytes that follow it.
    for (const std::span<const std::byte> part : {contents, appended}) {
        std::size_t written = 0;
        while (written < part.size()) {
            const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(part.size() - written, 1u << 30));
            DWORD put = 0;
            if (::WriteFile(file, part.data() + written, ask, &put, nullptr) == 0 || put == 0) {
                return fail("cannot write the new file", ::GetLastError(), true);
            }
            written += put;
        }
    }
    if (::FlushFileBuffers(file) == 0) return fail("cannot carry the new file to the disk", ::GetLastError(), true);
    if (::CloseHandle(file) == 0) return fail("cannot write the new file", ::GetLastError(), false);
    // The last look before the replacement: the path still leads to the file
    // the run opened, as it was then.
    const auto named = stamp_of_path(path);
    done.conflict = named ? compare(*named, target.stamp) : TargetState::replaced;
    if (done.conflict != TargetState::as_opened) {
        ::DeleteFileA(temporary.c_str());
        return done;
    }
    // ReplaceFile keeps the original's attributes and access control list.
    // Where it is not to be had (Wine answers ERROR_DIRECTORY), a plain
    // replacing move, written through, still puts the file in place at once.
    if (::ReplaceFileA(path.c_str(), temporary.c_str(), nullptr, 0, nullptr, nullptr) == 0 &&
        ::MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
        return fail("cannot put the new file in place of the old one", ::GetLastError(), false);
    }
    done.outcome = Replacement::Outcome::replaced;
    done.other_links = original.nNumberOfLinks > 1 ? original.nNumberOfLinks - 1 : 0;
    return done;
}

void unmap_view(const View& view) { ::UnmapViewOfFile(view.base); }

void close_mapping(MappingHandle mapping) { ::CloseHandle(native(mapping)); }

void close_file(FileHandle file) { ::CloseHandle(native(file)); }

bool is_same_file(FileHandle file, const char* path) {
    // No access asked for, and every kind of sharing granted: this open only
    // reads the file's identity and must not disturb anyone holding it.
    HANDLE named = ::CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    if (named == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION opened{};
    BY_HANDLE_FILE_INFORMATION other{};
    const bool same = ::GetFileInformationByHandle(native(file), &opened) != 0 &&
                      ::GetFileInformationByHandle(named, &other) != 0 && same_identity(opened, other);
    ::CloseHandle(named);
    return same;
}

int compare_ignoring_case(const char* left, const char* right) { return ::_stricmp(left, right); }

Failure last_failure() {
    if (failure_note != nullptr) return {failure_note, false};
    // The words the C library gives the same failures on POSIX systems.
    const DWORD error = ::GetLastError();
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:  // "*.so": a name no file can have
        case ERROR_BAD_PATHNAME:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH: return {"No such file or directory"};
        case ERROR_ACCESS_DENIED: return {"Permission denied", true};
        case ERROR_WRITE_PROTECT: return {"Read-only file system", true};
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION: return {"in use by another program"};
        case ERROR_FILENAME_EXCED_RANGE: return {"File name too long"};
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
        case ERROR_COMMITMENT_LIMIT: return {"Cannot allocate memory"};
        default: return {system_message(error)};
    }
}

PathKind path_kind(const char* path) {
    const DWORD attributes = ::GetFileAttributesA(path);
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? PathKind::directory : PathKind::other;
    }
    const DWORD error = ::GetLastError();
    const bool absent = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME;
    return absent ? PathKind::absent : PathKind::other;
}

}  // namespace quorvix::platform
