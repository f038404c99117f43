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

// Opens an existing file for reading only (-check): a file the user may
// not write opens, and nothing done through the handle can change it.
std::optional<FileHandle> open_existing_for_reading(const char* path);

std::optional<std::uint64_t> file_size(FileHandle file);

// A mapping of the whole file, of a file opened for update or, with
// `read_only`, of one opened for reading. (POSIX has no separate mapping
// object; there the step always succeeds.)
std::optional<MappingHandle> create_mapping(FileHandle file, bool read_only = false);

// Maps the whole file, for reading only.
std::optional<View> map_view(FileHandle file, MappingHandle mapping, std::uint64_t size, Reading reading);

// Writes `bytes` to the file at `offset`, all of them (a write cut short is
// carried on); false when one fails, and then `written`, when given, tells
// how many reached the file before. A view of the file shows them at once.
bool write_at(FileHandle file, std::uint64_t offset, std::span<const std::byte> bytes,
              std::uint64_t* written = nullptr);

// Carries what was written to the file to the disk, and waits until it is
// there.
bool flush_file(FileHandle file);

// A private copy of the whole file, which the caller found to hold `size`
// bytes, to change and then put in place of the file with
// replace_edit_target; stores into it never reach the file. On POSIX it is a
// copy-on-write view: a page is copied when it is first stored to, and until
// then read from the file, so the file must stay as it is until the copy has
// replaced it (a file cut short faults as a view does). Windows cannot
// replace a file that is mapped or open, so there the file is read into
// memory; closing it afterwards is the caller's part.
struct FileCopy {
    std::byte* base = nullptr;
    std::uint64_t size = 0;
};
enum class ReadResult { read, changed_size, failed };
ReadResult copy_whole_file(FileHandle file, std::uint64_t size, FileCopy& copy);
void release_copy(const FileCopy& copy);

// Which file, and which version of it: what an edit compares to see whether
// another program changed or replaced the file meanwhile.
struct FileStamp {
    std::uint64_t volume = 0;  // device, or volume serial number
    std::uint64_t index = 0;   // inode, or file index
    std::uint64_t size = 0;
    std::int64_t modified_seconds = 0;
    std::int64_t modified_nanoseconds = 0;
};

// The file a command changes (-hash, -gnuhash, -rename), opened once: its
// directory, opened once, and the name in it (on Windows the path), the
// open file, and its stamp once the run held it. Whatever the run writes
// goes to this file, and whatever replaces it takes this name in this
// directory.
struct EditTarget {
    FileHandle file;
    std::intptr_t directory = -1;  // unused on Windows
    std::string name;
    FileStamp stamp;
};

enum class TargetOpen {
    opened,
    cannot_open,        // missing, not a regular file, not writable
    name_elsewhere,     // the path leads to a file its directory does not hold
                        // under that name (deleted, or reached through /proc)
    replaced,           // replaced by another program while this run waited
    replaced_each_time  // replaced again after each of many waits
};
struct OpenedTarget {
    TargetOpen result = TargetOpen::cannot_open;
    EditTarget target{};
};

// Opens the file at `path` for reading and writing, never creating or
// truncating it. The path is resolved once, a symbolic link followed: the
// directory that holds the file is opened, then the name in it, without
// following a link there. On POSIX the run then takes an exclusive lock on
// the file (flock), waiting while another edit holds it; when the name no
// longer leads to the file once the lock is had (the other edit replaced
// it), it starts over on the file the name now leads to, a bounded number of
// times. The file is closed with close_file (or by replace_edit_target), the
// rest with close_edit_target.
OpenedTarget open_edit_target(const char* path);
void close_edit_target(const EditTarget& target);

// What another program did to the file since the run took it: nothing, cut
// or grew it, wrote to it (its modification time moved), or put another
// file, or nothing, in its place under its name.
enum class TargetState { as_opened, changed_size, changed, replaced };
TargetState check_edit_target(const EditTarget& target);

// What replace_edit_target did.
struct Replacement {
    enum class Outcome {
        replaced,                  // the new file is in place and on the disk
        not_replaced,              // failed or refused; the file is as it was
        replaced_not_on_the_disk,  // in place, but its directory could not be
                                   // carried to the disk
    };
    Outcome outcome = Outcome::not_replaced;
    std::string reason;  // why not replaced, or not carried to the disk
    // Why not replaced, when another program changed the file (else
    // as_opened and `reason` tells).
    TargetState conflict = TargetState::as_opened;
    // What the new file could not keep; it keeps all else (see below).
    bool owner_lost = false;
    bool group_lost = false;
    bool set_user_id_dropped = false;
    bool set_group_id_dropped = false;
    // Other names of the file (hard links): they keep the old contents.
    std::uint64_t other_links = 0;
};

// From here to the end of the process, the signals that would end it
// (SIGINT, SIGTERM, SIGHUP, SIGPIPE...) are held back, never let through:
// a run that has begun to put the new file in place finishes, says what it
// did and ends with its own status. A write to a closed pipe then fails
// (EPIPE) instead of ending the run.
void hold_ending_signals();

// Puts the contents of `copy` in place of the target file all at once:
// written to a new file in the same directory, carried to the disk, given
// the original's owner and group (as far as the user may: the group when the
// user belongs to it), extended attributes and permission bits, then renamed
// over the target's name, once the name is found to still lead to the
// target's file and the file to be as it was opened. A set-user-ID or
// set-group-ID bit is dropped when the owner or group it goes with could not
// be kept; an extended attribute that cannot be kept refuses the
// replacement. On failure the original is as it was and no new file is left.
// `target.file` is the file the copy was made from; the copy differs from it
// only within the spans `changed`, so the bytes outside them may be copied
// from the file (inside the kernel, without passing through the copy). The
// new file is the copy followed by `appended`, the bytes an edit that grows
// the file adds after its end. The call closes `target.file` in every case:
// on POSIX after the rename, so that the lock covers it; on Windows before,
// as a file that is open cannot be replaced there.
Replacement replace_edit_target(const EditTarget& target, const FileCopy& copy, std::span<const ByteRange> changed,
                                std::span<const std::byte> appended = {});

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
