// The few operating-system calls the driver needs, one implementation file
// per platform. Handles are plain values; each call reports failure as an
// empty optional or false and prints nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "elf/byte_range.h"

namespace quorvix::platform {

struct FileHandle {
    std::intptr_t value;  // a descriptor or a HANDLE
};

struct MappingHandle {
    std::intptr_t value;
};

struct View {
    std::byte* base;
    std::uint64_t size;
};

// How much of a view the run will read: a report reads nearly every page,
// the rebuild only its tables.
enum class Reading { some_pages, every_page };

// Opens an existing file for reading and writing; never creates or
// truncates it. Other programs may keep it open meanwhile.
std::optional<FileHandle> open_existing_for_update(const char* path);

std::optional<std::uint64_t> file_size(FileHandle file);

// A mapping of the whole file. (POSIX has no separate mapping object; there
// the step always succeeds.)
std::optional<MappingHandle> create_mapping(FileHandle file);

// Maps the whole file, for reading only.
std::optional<View> map_view(FileHandle file, MappingHandle mapping, std::uint64_t size, Reading reading);

// Writes `bytes` to the file at `offset`, all of them (a write cut short is
// carried on); false when one fails. A view of the file shows them at once.
bool write_at(FileHandle file, std::uint64_t offset, std::span<const std::byte> bytes);

// Carries what was written to the file to the disk, and waits until it is
// there.
bool flush_file(FileHandle file);

// A private copy of the whole file, which the caller found to hold `size`
// bytes, to change and then put in place of the file with replace_file;
// stores into it never reach the file. On POSIX it is a copy-on-write view:
// a page is copied when it is first stored to, and until then read from the
// file, so the file must stay as it is until the copy has replaced it (a
// file cut short faults as a view does). Windows cannot replace a file that
// is mapped or open, so there the file is read into memory; closing it
// afterwards is the caller's part.
struct FileCopy {
    std::byte* base = nullptr;
    std::uint64_t size = 0;
};
enum class ReadResult { read, changed_size, failed };
ReadResult copy_whole_file(FileHandle file, std::uint64_t size, FileCopy& copy);
void release_copy(const FileCopy& copy);

// Puts the contents of `copy` in place of the file at `path` all at once:
// written to a new file in the same directory, carried to the disk, given
// the original's permission bits (and owner, when run by root), then renamed
// over it. A symbolic link is followed: the file it names is replaced, the
// link stays. On failure the original is as it was and no new file is left;
// the answer is then the reason, else absent.
// `file` is the open file the copy was made from; the copy differs from it
// only within the spans `changed`, so the bytes outside them may be copied
// from `file` (inside the kernel, without passing through the copy). The
// call closes `file` in every case, before the new file takes its place:
// Windows cannot replace a file that is open.
std::optional<std::string> replace_file(const char* path, FileHandle file, const FileCopy& copy,
                                        std::span<const ByteRange> changed);

void unmap_view(const View& view);
void close_mapping(MappingHandle mapping);
void close_file(FileHandle file);

// Opens the null device on each of the standard descriptors 0, 1 and 2 that
// the program was started without, so that no file opened later takes that
// number and receives the console text meant for it. False when one cannot
// be filled.
bool guard_standard_streams();

// While it is set, a fault on a byte of `view` (another program cut the file
// short under the mapping) writes `message` on standard error and ends the
// process at once with status 1: nothing else is written, flushed or stored.
// A fault elsewhere takes its usual course.
void exit_on_view_fault(const View& view, const char* message);
void stop_exit_on_view_fault();

// True when `path` names the same file as `file` (also through a hard or
// symbolic link); false when `path` does not exist.
bool is_same_file(FileHandle file, const char* path);

// 0 when the two texts are equal apart from the case of ASCII letters.
int compare_ignoring_case(const char* left, const char* right);

// Why the last call of this layer that failed failed, in the words of the
// C library's error messages, the same on every platform: "No such file or
// directory", "Is a directory", "Permission denied"..., or kNotARegularFile
// for a device. `denied`: the file is there, but may not be opened as asked
// (its permissions, a read-only file system). Ask right after the failure:
// any other call, a console write too, may change the system's error number.
struct Failure {
    std::string reason;
    bool denied = false;
};
Failure last_failure();
inline constexpr const char* kNotARegularFile = "not a regular file";

// What goes by the name `path`: nothing, a directory, or anything else (a
// file, a device, a symbolic link even when it leads nowhere).
enum class PathKind { absent, directory, other };
PathKind path_kind(const char* path);

}  // namespace quorvix::platform
