#include <windows.h>

#include <algorithm>
#include <cstring>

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

bool same_identity(const BY_HANDLE_FILE_INFORMATION& left, const BY_HANDLE_FILE_INFORMATION& right) {
    return left.dwVolumeSerialNumber == right.dwVolumeSerialNumber && left.nFileIndexHigh == right.nFileIndexHigh &&
           left.nFileIndexLow == right.nFileIndexLow;
}
}  // namespace

std::optional<FileHandle> open_existing_for_update(const char* path) {
    HANDLE file = ::CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    // A device such as NUL or CON opens too, but is not a file the tool can
    // map and rewrite.
    if (::GetFileType(file) != FILE_TYPE_DISK) {
        ::CloseHandle(file);
        return std::nullopt;
    }
    return FileHandle{portable(file)};
}

std::optional<std::uint64_t> file_size(FileHandle file) {
    // The high-order word is asked for too: without it a file of 4 GiB and
    // ten bytes would look like a file of ten bytes.
    DWORD high = 0;
    const DWORD low = ::GetFileSize(native(file), &high);
    if (low == INVALID_FILE_SIZE && ::GetLastError() != NO_ERROR) return std::nullopt;
    return (std::uint64_t{high} << 32) | low;
}

std::optional<MappingHandle> create_mapping(FileHandle file) {
    HANDLE mapping = ::CreateFileMappingA(native(file), nullptr, PAGE_READWRITE | SEC_COMMIT, 0, 0, nullptr);
    if (mapping == nullptr) return std::nullopt;
    return MappingHandle{portable(mapping)};
}

std::optional<View> map_view(FileHandle, MappingHandle mapping, std::uint64_t size, Access access) {
    if (size == 0 || size > SIZE_MAX) return std::nullopt;
    // The mapping object is always read/write; a read_only view makes a
    // stray store fault instead of reaching the user's file.
    const DWORD desired = access == Access::read_write ? FILE_MAP_READ | FILE_MAP_WRITE : FILE_MAP_READ;
    void* base = ::MapViewOfFile(native(mapping), desired, 0, 0, 0);
    if (base == nullptr) return std::nullopt;
    return View{static_cast<std::byte*>(base), size};
}

bool flush_view(FileHandle file, const View& view) {
    // FlushViewOfFile only hands the dirty pages to the system; the second
    // call waits until they are on the disk.
    return ::FlushViewOfFile(view.base, 0) != 0 && ::FlushFileBuffers(native(file)) != 0;
}

bool flush_view(FileHandle file, const View& view, std::uint64_t offset, std::uint64_t length) {
    if (offset > view.size) return false;
    length = std::min(length, view.size - offset);
    // A zero length would flush the whole view; nothing to flush is success.
    if (length == 0) return true;
    return ::FlushViewOfFile(view.base + offset, static_cast<SIZE_T>(length)) != 0 &&
           ::FlushFileBuffers(native(file)) != 0;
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

}  // namespace quorvix::platform
