// Runs in a hostile environment rather than on a hostile file: standard
// streams the tool is started without, a report or console that cannot be
// written, a file cut short by another program while the tool reads it.
// Whatever happens, the input is never written to, and a run that loses
// output or meets a changed file never ends with status 0.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "large_elf.h"
#include "support/elf_builder.h"
#include "support/hash_file.h"
#include "support/tool_runner.h"

namespace quorvix {
namespace {
using test::Bytes;
using test::RunOptions;
using test::RunResult;
using test::ScratchDir;
namespace fs = std::filesystem;

const std::string kReportFailed = "Writing 'out.txt' failed: No space left on device\n";
const std::string kConsoleFailed = "Writing to the console failed: No space left on device\n";
const std::string kChangedSize = "The file changed size while it was read.\n";

// "a" and "c" hash to bucket 1 of two, "b" and "d" to bucket 0; the chains
// ascend, as the rebuild lays them, so a rebuild changes nothing.
Bytes sound_table_with_gnu_hash() {
    test::HashFileSpec spec{{"", "a", "b", "c", "d"}, {2, 5, 2, 1, 0, 3, 4, 0, 0}};
    spec.extra_dynamic.push_back({DT_GNU_HASH, 0x40});
    return test::build_hash_file(spec).bytes;
}

// Symbol 0 has a name: the rebuild refuses.
Bytes refused_table() { return test::build_hash_file({{"x", "a"}, {1, 2, 1, 0, 0}}).bytes; }

// More console text than a stdio buffer holds: an interpreter path of 6000
// bytes.
Bytes long_console_text() {
    test::ElfBuilder elf;
    const std::string path = "/lib/" + std::string(6000, 'l') + "/ld-linux.so.3";
    const std::uint32_t at = elf.append(path + '\0');
    const auto size = static_cast<std::uint32_t>(path.size() + 1);
    elf.add_segment({PT_INTERP, at, at, at, size, size, 4, 1});
    return elf.build();
}

// A report of about 200 KiB: more than the small disk holds.
Bytes large_report() {
    bench::LargeElfShape shape;
    shape.dynamic_symbols = 300;
    shape.symbols = 1500;
    shape.relocations = 100;
    shape.sections = 20;
    shape.debug_units = 2;
    return bench::make_large_elf(shape);
}

// A 64 KiB tmpfs, mounted for the test and unmounted after it.
class SmallDisk {
public:
    SmallDisk() {
        fs::create_directory(dir_ / "disk");
        mounted_ = ::mount("tmpfs", path().c_str(), "tmpfs", 0, "size=64k") == 0;
        if (!mounted_) ADD_FAILURE() << "mounting a 64 KiB tmpfs failed: " << std::strerror(errno);
    }
    ~SmallDisk() {
        if (mounted_) ::umount(path().c_str());
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    fs::path path() const { return dir_ / "disk"; }

private:
    ScratchDir dir_;
    bool mounted_ = false;
};

enum class Place { plain, report_links_to_dev_full, report_on_full_disk, console_to_dev_full };
enum class Report { none, empty, whole, cut_short };

struct Case {
    std::string what;
    Bytes input;
    std::vector<std::string> option;  // {} or {"-hash"}
    std::vector<int> closed;
    Place place;
    int status;
    std::string err;  // not looked at when standard error is closed
    Report report;
};

// What the run writes in ordinary surroundings.
RunResult ordinary_run(const Bytes& input, const std::vector<std::string>& option, std::string& report) {
    ScratchDir dir;
    dir.write("lib.so", input);
    std::vector<std::string> args = option;
    args.push_back("lib.so");
    RunResult result = test::run_tool(dir, args);
    report = dir.exists("out.txt") ? dir.read_text("out.txt") : "";
    return result;
}

// Runs the case and checks its status, lines, input file and report.
void run_case(const Case& c) {
    SCOPED_TRACE(c.what);
    std::string whole_report;
    const RunResult ordinary = ordinary_run(c.input, c.option, whole_report);

    // The input lies apart from the working directory, which may be the
    // small disk.
    ScratchDir input_dir;
    input_dir.write("lib.so", c.input);
    std::optional<SmallDisk> disk;
    std::optional<ScratchDir> work;
    fs::path cwd;
    if (c.place == Place::report_on_full_disk) {
        disk.emplace();
        if (!disk->mounted()) return;
        cwd = disk->path();
    } else {
        work.emplace();
        cwd = work->path();
    }
    RunOptions options;
    options.closed = c.closed;
    if (c.place == Place::report_links_to_dev_full) fs::create_symlink("/dev/full", cwd / "out.txt");
    if (c.place == Place::console_to_dev_full) options.out_to = "/dev/full";

    std::vector<std::string> args = c.option;
    args.push_back((input_dir / "lib.so").string());
    RunResult result;
    if (work) {
        result = test::run_tool(*work, args, options);
    } else {
        std::vector<std::string> argv = test::tool_command();
        argv.insert(argv.end(), args.begin(), args.end());
        result = test::run_program(cwd, argv, options);
        result.out = test::without_carriage_returns(result.out);
        result.err = test::without_carriage_returns(result.err);
    }

    // Wine started with standard output closed puts a descriptor of its own
    // (the working directory) there and hands it to the program as its
    // standard output handle; every write to it fails. The text is lost,
    // and the run says so.
    const bool out_closed = std::find(c.closed.begin(), c.closed.end(), 1) != c.closed.end();
    const bool wine_closed_out = out_closed && test::tool_is_windows_build();
    EXPECT_EQ(result.status, wine_closed_out ? 1 : c.status);
    const bool err_closed = std::find(c.closed.begin(), c.closed.end(), 2) != c.closed.end();
    if (err_closed) {
        // Nothing to see.
    } else if (wine_closed_out) {
        EXPECT_EQ(result.err, "Writing to the console failed: Bad file descriptor\n");
    } else if (c.place == Place::report_on_full_disk && test::tool_is_windows_build()) {
        // Wine turns the short write a full disk gives into a failure with
        // the reason "Invalid argument"; the line and the status are the same.
        const std::string line = c.err.substr(0, c.err.find(": ") + 2);
        EXPECT_TRUE(result.err.starts_with(line) && result.err.find('\n') == result.err.size() - 1) << result.err;
    } else {
        EXPECT_EQ(result.err, c.err);
    }
    // Nothing else changes: the console shows what it always shows.
    const bool out_seen = !out_closed && c.place != Place::console_to_dev_full;
    if (out_seen) {
        EXPECT_EQ(result.out, ordinary.out);
    }
    EXPECT_TRUE(input_dir.read("lib.so") == c.input) << "the input file was written to";

    std::string report;
    if (fs::is_regular_file(cwd / "out.txt")) {
        std::ifstream file(cwd / "out.txt", std::ios::binary);
        report.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    switch (c.report) {
        case Report::none:
            EXPECT_TRUE(c.place == Place::report_links_to_dev_full || !fs::exists(cwd / "out.txt"));
            break;
        case Report::empty:
            EXPECT_TRUE(fs::exists(cwd / "out.txt"));
            EXPECT_EQ(report, "");
            break;
        case Report::whole: EXPECT_EQ(report, whole_report); break;
        case Report::cut_short:
            EXPECT_GT(whole_report.size(), 64u * 1024);
            EXPECT_LT(report.size(), whole_report.size());
            break;
    }
}

TEST(HonestFailures, ClosedStreamsAndLostOutput) {
    const Bytes large = large_report();
    const Case cases[] = {
        {"rebuild with a note, standard error closed",
         sound_table_with_gnu_hash(),
         {"-hash"},
         {2},
         Place::plain,
         0,
         "",
         Report::none},
        {"rebuild refused, standard error closed", refused_table(), {"-hash"}, {2}, Place::plain, 1, "", Report::none},
        {"not ELF, standard error closed", Bytes(100, 'x'), {}, {2}, Place::plain, 1, "", Report::empty},
        {"6 KiB of console text, standard output closed",
         long_console_text(),
         {},
         {1},
         Place::plain,
         0,
         "",
         Report::whole},
        {"out.txt a link to /dev/full", large, {}, {}, Place::report_links_to_dev_full, 1, kReportFailed, Report::none},
        {"out.txt on a full 64 KiB disk",
         large,
         {},
         {},
         Place::report_on_full_disk,
         1,
         kReportFailed,
         Report::cut_short},
        {"standard output to /dev/full",
         long_console_text(),
         {},
         {},
         Place::console_to_dev_full,
         1,
         kConsoleFailed,
         Report::whole},
    };
    for (const Case& c : cases) run_case(c);
}

// Apart from the others, as Wine cannot start with standard input closed.
TEST(HonestFailures, EveryStandardStreamClosed) {
    // Left closed, 0 would be the input and 1 the report.
    run_case({"6 KiB of console text, every standard stream closed",
              long_console_text(),
              {},
              {0, 1, 2},
              Place::plain,
              0,
              "",
              Report::whole});
}

// True once process `pid` has exited (it stays, unreaped, as a zombie).
bool has_ended(int pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // "pid (name) state ...": the name may itself hold parentheses.
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= stat.size()) return true;
    const char state = stat[name_end + 2];
    return state == 'Z' || state == 'X';
}

// Waits until process `pid` has the file at `path` mapped, then cuts the file
// to `size` bytes. False, and nothing cut, when the process ends first or
// has not mapped the file within 5 seconds.
bool cut_once_mapped(int pid, const fs::path& path, std::uintmax_t size) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    const std::string maps = "/proc/" + std::to_string(pid) + "/maps";
    const std::string name = " " + path.string() + "\n";
    while (std::chrono::steady_clock::now() < give_up) {
        std::ifstream file(maps);
        const std::string mapped((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (mapped.find(name) != std::string::npos) {
            fs::resize_file(path, size);
            return true;
        }
        // An exited process maps nothing; but so, for a moment, does one
        // that is starting the tool, between giving up its old mappings and
        // mapping the program.
        if (mapped.empty() && has_ended(pid)) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return false;
}

TEST(HonestFailures, FileCutShortWhileItIsRead) {
    // 7 MB: the report takes tens of milliseconds, the rebuild a few.
    const Bytes input = bench::make_large_elf(bench::LargeElfShape::scaled(0.25));
    constexpr std::uintmax_t kCut = 4096;  // the ELF header and a little more stay
    const Bytes kept(input.begin(), input.begin() + kCut);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (const std::string mode : {"-r", "-hash"}) {
        SCOPED_TRACE(mode);
        bool landed = false;
        int runs = 0;
        // A cut may come after the run has read all it reads; then the run is
        // complete, and is tried again.
        while (!landed && std::chrono::steady_clock::now() < deadline) {
            ++runs;
            ScratchDir dir;
            dir.write("lib.so", input);
            const fs::path path = fs::canonical(dir / "lib.so");
            bool cut = false;
            RunOptions options;
            options.while_running = [&](int pid) { cut = cut_once_mapped(pid, path, kCut); };
            const RunResult r = test::run_tool(dir, {mode, "lib.so"}, options);
            // A short run can end between two looks at its mappings; then
            // nothing was cut, and it is tried again.
            if (!cut) {
                EXPECT_EQ(r.status, 0) << r.err;
                continue;
            }
            // Cut short by the test, and not written to by the tool: the
            // generated table is already the one the rebuild would write.
            EXPECT_TRUE(dir.read("lib.so") == kept);
            if (r.status == 1 && r.err == kChangedSize) {
                landed = true;
            } else {
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(r.err, "");
            }
        }
        EXPECT_TRUE(landed) << "no cut landed during the run in " << runs << " runs (is the file still mapped?)";
        std::printf("%s: the cut landed during run %d\n", mode.c_str(), runs);
    }
}

}  // namespace
}  // namespace quorvix
