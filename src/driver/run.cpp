#include "driver/run.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "driver/platform.h"
#include "dwarf/debug_info_report.h"
#include "elf/context.h"
#include "elf/dynamic.h"
#include "elf/lookup.h"
#include "hash/hash_rebuild.h"
#include "hash/hash_report.h"
#include "report/console_notes.h"
#include "report/dynamic_report.h"
#include "report/elf_header_report.h"
#include "report/framing.h"
#include "report/relocation_report.h"
#include "report/report_stream.h"
#include "report/section_report.h"
#include "report/segment_report.h"
#include "report/symbol_report.h"

namespace quorvix {
namespace {

constexpr const char* kReportFileName = "out.txt";
constexpr std::uint64_t kElfHeaderSize = sizeof(Elf32_Ehdr);
// The most text a report (and the console listing) may hold: this many bytes
// for each byte of the file, plus a fixed allowance. kCutMarker names the 64.
constexpr std::uint64_t kReportBytesPerFileByte = 64;
constexpr std::uint64_t kReportBytesAlways = 1 << 20;

void print_usage() {
    std::fputs("Usage: Quorvix.exe [-option] filename \n", stdout);
    std::fputs("optioin: -r show ELF info.  default \n", stdout);
    std::fputs("         -hash rebuild hashtable. \n", stdout);
}

void reject_as_not_elf() { std::fputs("This does not appear to be an ELF file.\n", stderr); }

constexpr const char* kFileChangedSize = "The file changed size while it was read.\n";

// Everything the run holds, released on every path in the order view,
// mapping, file, report stream.
struct RunResources {
    std::optional<platform::FileHandle> file;
    std::optional<platform::MappingHandle> mapping;
    std::optional<platform::View> view;
    bool view_faults_exit = false;
    std::FILE* report_file = nullptr;
    std::unique_ptr<ReportStream> report;

    RunResources() = default;
    RunResources(const RunResources&) = delete;
    RunResources& operator=(const RunResources&) = delete;
    ~RunResources() {
        if (view_faults_exit) platform::stop_exit_on_view_fault();
        if (view) platform::unmap_view(*view);
        if (mapping) platform::close_mapping(*mapping);
        if (file) platform::close_file(*file);
        report.reset();
        if (report_file) std::fclose(report_file);
    }
};

}  // namespace

void run_report(ImageContext& ctx, ReportStream& console) {
    // Every table entry may name the same long string, so a small damaged
    // file could otherwise print names of the file's size once per entry: a
    // report growing with the square of the file. Real files report in about
    // twice their size; the limit keeps a hostile one linear.
    const std::uint64_t limit = kReportBytesPerFileByte * ctx.image.size() + kReportBytesAlways;
    ctx.report->limit_to(limit, kCutMarker);
    console.limit_to(limit, kCutMarker);

    report_elf_header(ctx);
    report_sections(ctx);
    report_debug_info(ctx);
    report_segments(ctx);
    scan_dynamic_table(ctx);
    report_dynamic(ctx);
    report_dynamic_relocations(ctx);
    report_hash_table(ctx);
    if (auto symbol_table = find_section_by_type(ctx.image, SHT_SYMTAB)) report_symbols(ctx, *symbol_table);

    print_interpreter(ctx.image, console);
    if (auto dynamic = find_section_by_type(ctx.image, SHT_DYNAMIC)) {
        const FileOffset entries = dynamic->sh_offset;
        const auto strtab = dynamic_value(ctx.image, DT_STRTAB, entries, /*translate=*/true);
        print_dependencies(ctx.image, entries, strtab ? std::optional<FileOffset>(*strtab) : std::nullopt, console);
    }
}

namespace {

// The mapping shows the file at the size it had when it was mapped. Pages
// cut off later fault (and end the run); a cut within the last page, or
// bytes added, would go unseen but for this look at the size afterwards.
bool file_kept_its_size(const RunResources& held) {
    const auto size = platform::file_size(*held.file);
    if (size && *size == held.view->size) return true;
    std::fputs(kFileChangedSize, stderr);
    return false;
}

// A report is done only once its text has left every buffer and the file is
// closed; a write that fails on the way loses text, and the run says so.
int finish_report(RunResources& held, ReportStream& console) {
    int status = 0;
    held.report->flush();
    int report_error = held.report->write_error();
    held.report.reset();
    errno = 0;
    if (std::fclose(std::exchange(held.report_file, nullptr)) != 0 && report_error == 0) {
        report_error = errno != 0 ? errno : EIO;
    }
    if (report_error != 0) {
        std::fprintf(stderr, "Writing '%s' failed: %s\n", kReportFileName, std::strerror(report_error));
        status = 1;
    }
    console.flush();
    int console_error = console.write_error();
    errno = 0;
    if (std::fflush(stdout) != 0 && console_error == 0) console_error = errno != 0 ? errno : EIO;
    if (console_error == 0 && std::ferror(stdout)) console_error = EIO;
    if (console_error != 0) {
        std::fprintf(stderr, "Writing to the console failed: %s\n", std::strerror(console_error));
        status = 1;
    }
    return status;
}

int run_rebuild(ImageContext& ctx, RunResources& held) {
    scan_dynamic_table(ctx);
    const RebuildOutcome outcome = rebuild_hash_table(ctx);
    if (outcome.refusal) {
        std::fprintf(stderr, "%s\n", outcome.refusal->c_str());
        return 1;
    }
    // Only the changed words need to reach the disk; none changed, nothing to flush.
    if (outcome.changed_size > 0 &&
        !platform::flush_view(*held.file, *held.view, outcome.changed_from, outcome.changed_size)) {
        std::fputs("Writing the rebuilt hash table to the file failed.\n", stderr);
        return 1;
    }
    if (outcome.gnu_hash_table_left) std::fprintf(stderr, "%s\n", kGnuHashLeftNote);
    return 0;
}

}  // namespace

int compare_ignoring_case(const char* left, const char* right) {
    return platform::compare_ignoring_case(left, right);
}

int run(int argc, char** argv) {
    // Before anything is opened: a standard descriptor the tool was started
    // without would otherwise be the number the input file gets, and every
    // console or error line would be written into the file.
    if (!platform::guard_standard_streams()) return 1;
    if (argc < 2) {
        print_usage();
        return 1;
    }
    const char* option = argc >= 3 ? argv[1] : "-r";
    const char* file_name = argc >= 3 ? argv[2] : argv[1];
    if (option == nullptr) option = "-r";
    if (file_name == nullptr) {
        std::fputs("No filename specified.\n", stderr);
        return 1;
    }
    const bool rebuild = compare_ignoring_case(option, "-hash") == 0;

    RunResources held;
    held.file = platform::open_existing_for_update(file_name);
    if (!held.file) {
        std::puts("Open source file failed!");
        return 1;
    }
    const auto size = platform::file_size(*held.file);
    if (!size || *size < kElfHeaderSize) {
        reject_as_not_elf();
        return 1;
    }
    held.mapping = platform::create_mapping(*held.file);
    if (!held.mapping) {
        std::puts("(Mapping source file failed!)");
        return 1;
    }
    // Report mode never stores into the view, so it maps it read-only.
    const auto access = rebuild ? platform::Access::read_write : platform::Access::read_only;
    held.view = platform::map_view(*held.file, *held.mapping, *size, access);
    if (!held.view) {
        std::puts("(View failed!)");
        return 1;
    }
    platform::exit_on_view_fault(*held.view, kFileChangedSize);
    held.view_faults_exit = true;

    ImageContext ctx;
    ctx.image = Image(held.view->base, held.view->size);
    if (auto hash = find_section_by_type(ctx.image, SHT_HASH)) ctx.hash_table = FileOffset{hash->sh_offset};

    if (rebuild) {
        if (!is_elf32_image(ctx.image)) {
            reject_as_not_elf();
            return 1;
        }
        const int status = run_rebuild(ctx, held);
        return status == 0 && !file_kept_its_size(held) ? 1 : status;
    }

    // Opening the report truncates it; when it is the input itself that
    // would destroy the file being read.
    if (platform::is_same_file(*held.file, kReportFileName) ||
        (held.report_file = std::fopen(kReportFileName, "w")) == nullptr) {
        std::fputs("Create file 'out.txt' fail!\n", stdout);
        return 1;
    }
    held.report = std::make_unique<ReportStream>(held.report_file);
    ctx.report = held.report.get();
    if (!is_elf32_image(ctx.image)) {
        reject_as_not_elf();
        return 1;
    }
    ReportStream console(stdout);
    run_report(ctx, console);
    if (!file_kept_its_size(held)) return 1;
    return finish_report(held, console);
}

}  // namespace quorvix
