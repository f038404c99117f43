#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "driver/platform.h"

namespace quorvix::platform {
namespace {
int descriptor(FileHandle file) { return static_cast<int>(file.value); }
}  // namespace

std::optional<FileHandle> open_existing_for_update(const char* path) {
    const int fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    // A directory or device is not a file the tool can map and rewrite.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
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

std::optional<View> map_view(FileHandle file, MappingHandle, std::uint64_t size, Access access) {
    if (size == 0 || size > SIZE_MAX) return std::nullopt;
    const int protection = access == Access::read_write ? PROT_READ | PROT_WRITE : PROT_READ;
    void* base = ::mmap(nullptr, static_cast<std::size_t>(size), protection, MAP_SHARED, descriptor(file), 0);
    if (base == MAP_FAILED) return std::nullopt;
    return View{static_cast<std::byte*>(base), size};
}

bool flush_view(FileHandle file, const View& view) { return flush_view(file, view, 0, view.size); }

bool flush_view(FileHandle, const View& view, std::uint64_t offset, std::uint64_t length) {
    if (offset > view.size) return false;
    length = std::min(length, view.size - offset);
    // msync takes whole pages, starting at a page boundary.
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const std::uint64_t start = offset - offset % page;
    return ::msync(view.base + start, static_cast<std::size_t>(offset + length - start), MS_SYNC) == 0;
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

}  // namespace quorvix::platform
