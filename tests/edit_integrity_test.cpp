// The commands that change the file (-gnuhash, -rename, -hash) in a busy or
// hostile environment: a name swapped for a link to another file while the
// run works, another edit at the same time, a program that writes to the
// file without a lock, failures and signals after the new file is in place,
// attributes that a plain copy would lose, no /proc, long and taken names.
// Each case checks the status, the line, the file and any other file.
//
// The runs are paused where a case needs them to be: on the lock the test
// holds, or in a system call stopped on its way into the kernel (a seccomp
// user notification) until the test has acted and answers it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/elf_builder.h"
#include "support/loader_library.h"
#include "support/tool_runner.h"

namespace quorvix {
namespace {
namespace fs = std::filesystem;
using test::Bytes;
using test::RunOptions;
using test::RunResult;
using test::ScratchDir;
using test::StoppedCall;

const std::string kReplaced =
    "The file was replaced by another program while it was edited; neither file is changed.\n";
const std::string kChanged = "Another program changed the file while it was edited; it is left as it was.\n";
const std::string kChangedSize = "The file changed size while it was read.\n";
const std::vector<std::string> kRename = {"-rename", "lib.so", "f001", "g001"};

// The i386 library of the loader tests (300 exported functions f000..f299).
const Bytes& library() {
    static const Bytes bytes = [] {
        ScratchDir dir;
        test::install_library(test::kI386Both, dir);
        return dir.read(test::kLibraryPath);
    }();
    return bytes;
}

// A directory holding only lib.so, the library.
struct Edited {
    ScratchDir dir;
    Edited() { dir.write("lib.so", library()); }
    fs::path file() const { return dir / "lib.so"; }
    Bytes bytes() const { return dir.read("lib.so"); }
    std::vector<std::string> listing() const { return test::directory_listing(dir.path()); }
};

// What `args` make of the library in quiet surroundings: the run and the file.
struct Outcome {
    RunResult run;
    Bytes bytes;
};
Outcome quiet_run(const std::vector<std::string>& args, const Bytes& input = library()) {
    ScratchDir dir;
    dir.write("lib.so", input);
    RunResult run = test::run_tool(dir, args);
    return {run, dir.read("lib.so")};
}

bool is_kind(int pid, std::uint64_t fd, mode_t kind) {
    struct stat info {};
    const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    return ::stat(path.c_str(), &info) == 0 && (info.st_mode & S_IFMT) == kind;
}

// Runs `args`, stopping the first fsync of a regular file (the new file,
// before it is put in place) until `act` has run.
RunResult run_acting_before_the_rename(const ScratchDir& dir, const std::vector<std::string>& args,
                                       const std::function<void(int pid)>& act, RunOptions options = {}) {
    std::atomic<bool> acted = false;
    options.stop_at_call = SYS_fsync;
    options.on_stopped_call = [&](const StoppedCall& call) {
        if (!acted && is_kind(call.pid, call.args[0], S_IFREG)) {
            acted = true;
            act(call.pid);
        }
        return 0;
    };
    RunResult result = test::run_tool(dir, args, options);
    EXPECT_TRUE(acted) << "the run made no new file";
    return result;
}

// True once process `pid` waits for a lock on a file (flock).
bool waits_for_lock(int pid) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream words(line);
        std::vector<std::string> word{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
        if (word.size() > 5 && word[1] == "->" && word[2] == "FLOCK" && word[5] == std::to_string(pid)) return true;
    }
    return false;
}

void wait_until_waiting_for_lock(int pid) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!waits_for_lock(pid) && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(waits_for_lock(pid)) << "the run did not wait for the lock";
}

// The file's lock, held by the test until release().
class HeldLock {
public:
    explicit HeldLock(const fs::path& file) : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) {
        EXPECT_EQ(::flock(fd_, LOCK_EX), 0) << std::strerror(errno);
    }
    ~HeldLock() { release(); }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

void write_file(const fs::path& path, const Bytes& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Another library, the file a swapped name leads to: it must stay as it is.
Bytes other_library() {
    Bytes bytes = library();
    bytes[bytes.size() - 1] ^= 0x01;
    return bytes;
}

// ---------------------------------------------------------------------------
// The file opened is the file replaced.

TEST(EditIntegrity, NameSwappedForALinkWhileTheRunWaitsIsRefused) {
    // The run waits for the lock the test holds; meanwhile the name becomes
    // a link to another file. Followed now, the link would hand that file
    // the library's bytes.
    Edited edited;
    edited.dir.write("victim.so", other_library());
    fs::create_hard_link(edited.file(), edited.dir / "original.so");
    HeldLock lock(edited.file());
    RunOptions options;
    options.while_running = [&](int pid) {
        wait_until_waiting_for_lock(pid);
        fs::create_symlink("victim.so", edited.dir / "swap");
        fs::rename(edited.dir / "swap", edited.file());
        lock.release();
    };
    const RunResult r = test::run_tool(edited.dir, kRename, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kReplaced);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(edited.dir.read("victim.so") == other_library());
    EXPECT_TRUE(edited.dir.read("original.so") == library());
    ASSERT_TRUE(fs::is_symlink(edited.file()));
    EXPECT_EQ(fs::read_symlink(edited.file()), "victim.so");
    EXPECT_EQ(edited.listing(), (std::vector<std::string>{"lib.so", "original.so", "victim.so"}));
}

// What another program does to the file just before the run would put the
// new file in place, and the line the run then ends with.
struct Meddling {
    const char* what;
    std::function<void(const Edited&)> act;
    std::string err;
    // The file under the name afterwards: the library, or what `act` left.
    std::function<Bytes()> left;
};

TEST(EditIntegrity, FileChangedOrReplacedBeforeTheRenameIsLeftAlone) {
    const Meddling cases[] = {
        {"name swapped for a link to another file",
         [](const Edited& e) {
             fs::create_symlink("victim.so", e.dir / "swap");
             fs::rename(e.dir / "swap", e.file());
         },
         kReplaced, other_library},
        {"another file renamed over the name",
         [](const Edited& e) {
             e.dir.write("newer.so", other_library());
             fs::rename(e.dir / "newer.so", e.file());
         },
         kReplaced, other_library},
        {"name removed", [](const Edited& e) { fs::remove(e.file()); }, kReplaced, nullptr},
        {"a byte written in place, the same value",
         [](const Edited& e) {
             const int fd = ::open(e.file().c_str(), O_WRONLY);
             const auto byte = static_cast<char>(library()[100]);
             EXPECT_EQ(::pwrite(fd, &byte, 1, 100), 1);
             ::close(fd);
         },
         kChanged, library},
        {"grown by a byte", [](const Edited& e) { std::ofstream(e.file(), std::ios::binary | std::ios::app).put('x'); },
         kChangedSize,
         [] {
             Bytes bytes = library();
             bytes.push_back('x');
             return bytes;
         }},
    };
    for (const Meddling& c : cases) {
        SCOPED_TRACE(c.what);
        Edited edited;
        edited.dir.write("victim.so", other_library());
        fs::create_hard_link(edited.file(), edited.dir / "original.so");
        const auto before = test::directory_listing(edited.dir.path());
        const RunResult r = run_acting_before_the_rename(edited.dir, kRename, [&](int) { c.act(edited); });
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(edited.dir.read("victim.so") == other_library());
        if (c.left) {
            EXPECT_TRUE(edited.dir.read("lib.so") == c.left());
            EXPECT_TRUE(edited.dir.read("original.so") == (c.err == kReplaced ? library() : c.left()));
        } else {
            EXPECT_FALSE(fs::exists(fs::symlink_status(edited.file())));
        }
        // No new file left beside them.
        auto listing = test::directory_listing(edited.dir.path());
        for (const std::string& name : listing) EXPECT_FALSE(name.starts_with(".quorvix")) << name;
    }
}

TEST(EditIntegrity, DeletedFileReachedThroughProcIsRefused) {
    // /proc/self/fd/N of a deleted file reads as "<path> (deleted)": a file
    // of that name, if any, is another file and must not be replaced.
    for (const bool decoy : {false, true}) {
        for (const std::vector<std::string>& command :
             {std::vector<std::string>{"-gnuhash"}, {"-rename", "", "f001", "g001"}, {"-hash"}}) {
            SCOPED_TRACE(command[0] + (decoy ? ", a file named as the link reads" : ""));
            Edited edited;
            // Left open across the start of the run: the run has it as the
            // same number.
            const int fd = ::open(edited.file().c_str(), O_RDWR);
            ASSERT_GE(fd, 0);
            fs::remove(edited.file());
            if (decoy) edited.dir.write("lib.so (deleted)", other_library());
            std::vector<std::string> args = command;
            if (args.size() == 1) args.emplace_back();
            args[1] = "/proc/self/fd/" + std::to_string(fd);
            const auto listing = edited.listing();
            const RunResult r = test::run_tool(edited.dir, args);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err,
                      "The file is not under the name it was reached by (a deleted file, or a link under /proc); it "
                      "is left as it was.\n");
            EXPECT_TRUE(read_file("/proc/self/fd/" + std::to_string(fd)) == library());
            if (decoy) {
                EXPECT_TRUE(edited.dir.read("lib.so (deleted)") == other_library());
            }
            EXPECT_EQ(edited.listing(), listing);
            ::close(fd);
        }
    }
}

// ---------------------------------------------------------------------------
// No lost edit.

TEST(EditIntegrity, EditThatWaitedStartsOverOnTheFileThatReplacedIt) {
    // While the run waits for the lock, the holder puts a new file in place
    // (one with f002 renamed, as another run would). The waiting run must
    // make its edit on that file, not on the one it first opened.
    Edited edited;
    const Outcome first = quiet_run({"-rename", "lib.so", "f002", "g002"});
    ASSERT_EQ(first.run.status, 0) << first.run.err;
    const Outcome both = quiet_run(kRename, first.bytes);
    ASSERT_EQ(both.run.status, 0) << both.run.err;
    HeldLock lock(edited.file());
    RunOptions options;
    options.while_running = [&](int pid) {
        wait_until_waiting_for_lock(pid);
        edited.dir.write("new.so", first.bytes);
        fs::rename(edited.dir / "new.so", edited.file());
        lock.release();
    };
    const RunResult r = test::run_tool(edited.dir, kRename, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, both.run.out);
    EXPECT_TRUE(edited.bytes() == both.bytes) << "the edit was made on the file that was replaced";
}

TEST(EditIntegrity, ConcurrentEditsAreNeitherLost) {
    // Two runs on the same file, the second started as soon as the first
    // is: both must end with status 0 and both edits be in the file.
    struct Pair {
        std::vector<std::string> first, second;
    };
    const Pair pairs[] = {
        {{"-rename", "lib.so", "f001", "g001"}, {"-rename", "lib.so", "f002", "g002"}},
        {{"-rename", "lib.so", "f003", "g003"}, {"-gnuhash", "lib.so"}},
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int rounds = 0;
    for (const Pair& pair : pairs) {
        const Outcome one = quiet_run(pair.first);
        const Outcome expected = quiet_run(pair.second, one.bytes);
        ASSERT_EQ(expected.run.status, 0);
        for (int round = 0; round < 25 && std::chrono::steady_clock::now() < deadline; ++round, ++rounds) {
            Edited edited;
            RunResult second;
            RunOptions options;
            options.while_running = [&](int) { second = test::run_tool(edited.dir, pair.second); };
            const RunResult first = test::run_tool(edited.dir, pair.first, options);
            EXPECT_EQ(first.status, 0) << first.err;
            EXPECT_EQ(second.status, 0) << second.err;
            ASSERT_TRUE(edited.bytes() == expected.bytes)
                << pair.first[0] << " and " << pair.second[0] << ", round " << round << ": an edit was lost";
        }
    }
    std::printf("%d rounds of two edits at once\n", rounds);
}

// ---------------------------------------------------------------------------
// Once the new file is in place, every line says so.

struct AfterTheRename {
    const char* what;
    std::function<void(RunOptions&)> arrange;
    int status;
    std::string err;  // empty: the success line on standard output
};

TEST(EditIntegrity, RunThatRewroteTheFileSaysSo) {
    const Outcome quiet = quiet_run(kRename);
    ASSERT_EQ(quiet.run.status, 0);
    int pipe_ends[2] = {-1, -1};
    ASSERT_EQ(::pipe(pipe_ends), 0);
    ::close(pipe_ends[0]);  // nobody reads
    const AfterTheRename cases[] = {
        {"the directory cannot be carried to the disk",
         [](RunOptions& o) {
             o.stop_at_call = SYS_fsync;
             o.on_stopped_call = [](const StoppedCall& call) {
                 return is_kind(call.pid, call.args[0], S_IFDIR) ? EIO : 0;
             };
         },
         1, "The file was rewritten, but its directory could not be carried to the disk: Input/output error.\n"},
        {"standard output /dev/full", [](RunOptions& o) { o.out_to = "/dev/full"; }, 1,
         "The file was rewritten, but writing to the console failed: No space left on device\n"},
        {"standard output a pipe nobody reads", [&](RunOptions& o) { o.out_fd = pipe_ends[1]; }, 1,
         "The file was rewritten, but writing to the console failed: Broken pipe\n"},
        {"SIGINT and SIGTERM while the new file is made",
         [](RunOptions& o) {
             o.stop_at_call = SYS_fsync;
             o.on_stopped_call = [](const StoppedCall& call) {
                 if (is_kind(call.pid, call.args[0], S_IFREG)) {
                     ::kill(call.pid, SIGINT);
                     ::kill(call.pid, SIGTERM);
                 }
                 return 0;
             };
         },
         0, ""},
    };
    for (const AfterTheRename& c : cases) {
        SCOPED_TRACE(c.what);
        Edited edited;
        RunOptions options;
        c.arrange(options);
        const RunResult r = test::run_tool(edited.dir, kRename, options);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        if (c.err.empty()) {
            EXPECT_EQ(r.out, quiet.run.out);
        }
        EXPECT_TRUE(edited.bytes() == quiet.bytes);
        EXPECT_EQ(edited.listing(), std::vector<std::string>{"lib.so"});
    }
    ::close(pipe_ends[1]);
}

TEST(EditIntegrity, FailedRenameLeavesTheFile) {
    for (const long call : {long{SYS_rename}, long{SYS_renameat}, long{SYS_renameat2}}) {
        Edited edited;
        RunOptions options;
        options.stop_at_call = call;
        options.on_stopped_call = [](const StoppedCall&) { return EIO; };
        const RunResult r = test::run_tool(edited.dir, kRename, options);
        if (r.status == 0) continue;  // not the call this C library renames with
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err,
                  "Writing the file failed (cannot put the new file in place of the old one: Input/output error); it "
                  "is left as it was.\n");
        EXPECT_TRUE(edited.bytes() == library());
        EXPECT_EQ(edited.listing(), std::vector<std::string>{"lib.so"});
        return;
    }
    FAIL() << "no rename call could be made to fail";
}

// ---------------------------------------------------------------------------
// Every attribute kept, or the loss said.

using Attributes = std::map<std::string, std::string>;

Attributes attributes_of(const fs::path& path) {
    Attributes attributes;
    char names[4096];
    const ssize_t size = ::llistxattr(path.c_str(), names, sizeof names);
    EXPECT_GE(size, 0) << std::strerror(errno);
    for (ssize_t at = 0; at < size; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
        char value[4096];
        const ssize_t length = ::lgetxattr(path.c_str(), names + at, value, sizeof value);
        EXPECT_GE(length, 0) << names + at;
        attributes[names + at] = std::string(value, static_cast<std::size_t>(std::max<ssize_t>(length, 0)));
    }
    return attributes;
}

std::string little_words(std::initializer_list<std::uint32_t> words) {
    std::string bytes;
    for (std::uint32_t word : words) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(word >> (8 * i)));
    }
    return bytes;
}

// The file capability cap_net_raw+ep (revision 2, effective).
const std::string kNetRawCapability = little_words({0x02000001, 1u << 13, 0, 0, 0});

// An access control list: the owner rwx, user 1234 r-x, the group r-x,
// mask r-x, others r-x (entries: tag and permissions in 16 bits each, id).
std::string access_list(std::uint32_t extra_user, std::uint32_t extra_permissions) {
    const std::uint32_t none = 0xffffffff;
    return little_words({2, 0x01 | (7u << 16), none, 0x02 | (extra_permissions << 16), extra_user, 0x04 | (5u << 16),
                         none, 0x10 | (extra_permissions << 16), none, 0x20 | (5u << 16), none});
}

constexpr unsigned kUser = 4321;        // the unprivileged user the runs are made as
constexpr unsigned kUsersGroup = 4322;  // a group it belongs to
constexpr unsigned kOtherUser = 4400;
constexpr unsigned kOtherGroup = 4500;

struct AttributeCase {
    const char* what;
    std::optional<unsigned> as_user;
    unsigned owner, group;
    mode_t mode;
    Attributes attributes;
    // Afterwards: the status, the notes after the success line (or the
    // refusal), and the new file's owner, group and mode.
    int status;
    std::string notes;
    unsigned new_owner, new_group;
    mode_t new_mode;
};

TEST(EditIntegrity, AttributesAreKeptOrTheLossIsSaid) {
    const Outcome quiet = quiet_run(kRename);
    ASSERT_EQ(quiet.run.status, 0);
    const std::string line = quiet.run.out.substr(0, quiet.run.out.size() - 1);
    const AttributeCase cases[] = {
        {"root: every namespace",
         std::nullopt,
         kOtherUser,
         kOtherGroup,
         06755,
         {{"user.note", "a note"},
          {"trusted.note", "trusted"},
          {"security.capability", kNetRawCapability},
          {"security.selinux", std::string("system_u:object_r:lib_t:s0\0", 27)},
          {"system.posix_acl_access", access_list(1234, 5)}},
         0,
         "",
         kOtherUser,
         kOtherGroup,
         06755},
        {"a user's own set-group-ID file of one of its groups",
         kUser,
         kUser,
         kUsersGroup,
         02755,
         {{"user.note", "a note"}},
         0,
         "",
         kUser,
         kUsersGroup,
         02755},
        {"another user's file, of one of the user's groups",
         kUser,
         kOtherUser,
         kUsersGroup,
         06775,
         {},
         0,
         " The new file could not be given the old one's owner. Its set-user-ID bit was dropped.",
         kUser,
         kUsersGroup,
         02775},
        {"another user's file of another group",
         kUser,
         kOtherUser,
         kOtherGroup,
         06777,
         {},
         0,
         " The new file could not be given the old one's owner and group. Its set-user-ID and set-group-ID bits were "
         "dropped.",
         kUser,
         kUser,
         0777},
        {"a file capability the user may not give",
         kUser,
         kUser,
         kUser,
         0755,
         {{"security.capability", kNetRawCapability}},
         1,
         "Writing the file failed (cannot keep the extended attribute security.capability: Operation not "
         "permitted); it is left as it was.\n",
         kUser,
         kUser,
         0755},
    };
    for (const AttributeCase& c : cases) {
        SCOPED_TRACE(c.what);
        Edited edited;
        const fs::path file = edited.file();
        ASSERT_EQ(::chown(file.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        for (const auto& [name, value] : c.attributes) {
            ASSERT_EQ(::setxattr(file.c_str(), name.c_str(), value.data(), value.size(), 0), 0)
                << name << ": " << std::strerror(errno);
        }
        // The permission bits as the list left them.
        struct stat before {};
        ASSERT_EQ(::stat(file.c_str(), &before), 0);
        ASSERT_EQ(before.st_mode & 07777, c.mode);
        const Attributes attributes = attributes_of(file);
        RunOptions options;
        options.as_user = c.as_user;
        options.groups = {kUsersGroup};
        const RunResult r = test::run_tool(edited.dir, kRename, options);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 0) {
            EXPECT_EQ(r.out, line + c.notes + "\n");
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(edited.bytes() == quiet.bytes);
        } else {
            EXPECT_EQ(r.err, c.notes);
            EXPECT_TRUE(edited.bytes() == library());
        }
        struct stat after {};
        ASSERT_EQ(::stat(file.c_str(), &after), 0);
        EXPECT_EQ(after.st_uid, c.new_owner);
        EXPECT_EQ(after.st_gid, c.new_group);
        EXPECT_EQ(after.st_mode & 07777, c.new_mode);
        EXPECT_EQ(attributes_of(file), attributes);
        EXPECT_EQ(edited.listing(), std::vector<std::string>{"lib.so"});
    }
}

TEST(EditIntegrity, DirectoryDefaultAccessListIsNotAddedToTheNewFile) {
    // A new file in the directory gets an access list from its default one;
    // the file replaced had none, and the new file must have none either.
    Edited edited;
    const std::string list = access_list(999, 7);
    ASSERT_EQ(::setxattr(edited.dir.path().c_str(), "system.posix_acl_default", list.data(), list.size(), 0), 0)
        << std::strerror(errno);
    ASSERT_EQ(::chmod(edited.file().c_str(), 0644), 0);
    const RunResult r = test::run_tool(edited.dir, kRename);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(attributes_of(edited.file()), Attributes{});
    struct stat after {};
    ASSERT_EQ(::stat(edited.file().c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0644u);
}

TEST(EditIntegrity, OtherHardLinksKeepTheOldContentsAndTheLineSaysSo) {
    const Outcome quiet = quiet_run(kRename);
    for (const int links : {1, 2}) {
        Edited edited;
        for (int i = 0; i < links; ++i) fs::create_hard_link(edited.file(), edited.dir / ("link" + std::to_string(i)));
        const RunResult r = test::run_tool(edited.dir, kRename);
        EXPECT_EQ(r.status, 0);
        const std::string line = quiet.run.out.substr(0, quiet.run.out.size() - 1);
        EXPECT_EQ(r.out, line + (links == 1 ? " The file's other hard link keeps the old contents.\n"
                                            : " The file's 2 other hard links keep the old contents.\n"));
        EXPECT_TRUE(edited.bytes() == quiet.bytes);
        for (int i = 0; i < links; ++i) EXPECT_TRUE(edited.dir.read("link" + std::to_string(i)) == library());
    }
}

// ---------------------------------------------------------------------------
// Without /proc, and with names long or taken.

struct NamingCase {
    const char* what;
    std::function<void(RunOptions&)> arrange;
};

TEST(EditIntegrity, NewFileIsNamedWithoutProcAndPastTakenNames) {
    const Outcome quiet = quiet_run(kRename);
    ASSERT_EQ(quiet.run.status, 0);
    auto first_taken = [](long call, auto is_create) {
        return [call, is_create](RunOptions& o) {
            auto taken = std::make_shared<std::atomic<int>>(0);
            o.stop_at_call = call;
            o.on_stopped_call = [taken, is_create](const StoppedCall& c) { return is_create(c, *taken); };
        };
    };
    const NamingCase cases[] = {
        {"no /proc, as root (linkat with AT_EMPTY_PATH)", [](RunOptions& o) { o.without_proc = true; }},
        {"no /proc, as a user",
         [](RunOptions& o) {
             o.without_proc = true;
             o.as_user = kUser;
         }},
        {"no /proc and no linkat: a named new file",
         [](RunOptions& o) {
             o.without_proc = true;
             o.stop_at_call = SYS_linkat;
             o.on_stopped_call = [](const StoppedCall&) { return EPERM; };
         }},
        {"the first names linkat tries are taken",
         first_taken(SYS_linkat, [](const StoppedCall&, std::atomic<int>& n) { return n++ < 3 ? EEXIST : 0; })},
        {"no unnamed files, and the first names tried are taken",
         first_taken(SYS_openat,
                     [](const StoppedCall& c, std::atomic<int>& n) {
                         const auto flags = static_cast<int>(c.args[2]);
                         if ((flags & O_TMPFILE) == O_TMPFILE) return EOPNOTSUPP;
                         if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL) && n++ < 3) return EEXIST;
                         return 0;
                     })},
    };
    for (const NamingCase& c : cases) {
        SCOPED_TRACE(c.what);
        Edited edited;
        ASSERT_EQ(::chown(edited.file().c_str(), kUser, kUser), 0);
        RunOptions options;
        c.arrange(options);
        const RunResult r = test::run_tool(edited.dir, kRename, options);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, quiet.run.out);
        EXPECT_TRUE(edited.bytes() == quiet.bytes);
        EXPECT_EQ(edited.listing(), std::vector<std::string>{"lib.so"});
    }
}

TEST(EditIntegrity, LongestFileNameCanBeEdited) {
    const std::string name = std::string(245, 'n');
    ScratchDir dir;
    dir.write(name, library());
    const Outcome quiet = quiet_run(kRename);
    const RunResult r = test::run_tool(dir, {"-rename", name, "f001", "g001"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, quiet.run.out);
    EXPECT_TRUE(dir.read(name) == quiet.bytes);
    EXPECT_EQ(test::directory_listing(dir.path()), std::vector<std::string>{name});
}

// ---------------------------------------------------------------------------
// A report reads a sparse file without filling its holes.

TEST(SparseReport, LeavesTheHolesOfTheFileUnallocated) {
    // A small ELF file with a 64 MiB hole after it, on a 1 MiB tmpfs: a
    // page for every hole would fill it up.
    ScratchDir dir;
    fs::create_directory(dir / "disk");
    ASSERT_EQ(::mount("tmpfs", (dir / "disk").c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    const fs::path file = dir / "disk" / "sparse.so";
    write_file(file, test::ElfBuilder().build());
    fs::resize_file(file, 64u << 20);
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    const RunResult r = test::run_tool(dir, {"disk/sparse.so"});
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    ::umount((dir / "disk").c_str());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(after.st_blocks, before.st_blocks)
        << "the report allocated " << (after.st_blocks - before.st_blocks) * 512 << " bytes of the file's holes";
}

}  // namespace
}  // namespace quorvix
