#include "driver/run.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include "driver/command_line.h"
#include "driver/platform.h"
#include "dwarf/debug_info_report.h"
#include "edit/hash_tables.h"
#include "edit/rename.h"
#include "elf/dynamic.h"
#include "elf/edit_set.h"
#include "elf/lookup.h"
#include "hash/hash_rebuild.h"
#include "hash/hash_report.h"
#include "report/console_notes.h"
#include "report/dynamic_report.h"
#include "report/elf_header_report.h"
#include "report/framing.h"
#include "report/relocation_report.h"
#include "report/report_context.h"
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
// copy, mapping, file, report stream.
struct RunResources {
    std::optional<platform::FileHandle> file;
    std::optional<platform::MappingHandle> mapping;
    std::optional<platform::View> view;
    std::optional<platform::FileCopy> copy;
    bool view_faults_exit = false;
    std::FILE* report_file = nullptr;
    std::unique_ptr<ReportStream> report;

    RunResources() = default;
    RunResources(const RunResources&) = delete;
    RunResources& operator=(const RunResources&) = delete;
    ~RunResources() {
        if (view_faults_exit) platform::stop_exit_on_view_fault();
        if (view) platform::unmap_view(*view);
        if (copy) platform::release_copy(*copy);
        if (mapping) platform::close_mapping(*mapping);
        if (file) platform::close_file(*file);
        report.reset();
        if (report_file) std::fclose(report_file);
    }
};

}  // namespace

void run_report(ReportContext& ctx, ReportStream& console) {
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
bool file_kept_its_size(const RunResources& held, std::uint64_t mapped_size) {
    const auto size = platform::file_size(*held.file);
    if (size && *size == mapped_size) return true;
    std::fputs(kFileChangedSize, stderr);
    return false;
}

// The console text has reached standard output, or the run says it has not
// (`earlier_error`: one a writer already met).
bool console_written(int earlier_error) {
    int error = earlier_error;
    errno = 0;
    if (std::fflush(stdout) != 0 && error == 0) error = errno != 0 ? errno : EIO;
    if (error == 0 && std::ferror(stdout)) error = EIO;
    if (error == 0) return true;
    std::fprintf(stderr, "Writing to the console failed: %s\n", std::strerror(error));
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
    if (!console_written(console.write_error())) status = 1;
    return status;
}

int run_rebuild(ReportContext& ctx, RunResources& held) {
    scan_dynamic_table(ctx);
    const EditOutcome outcome = plan_hash_rebuild(ctx);
    if (const auto* refused = std::get_if<EditRefusal>(&outcome)) {
        std::fprintf(stderr, "%s\n", refused->line.c_str());
        return 1;
    }
    const PlannedEdit& plan = std::get<PlannedEdit>(outcome);
    // The plan was made from the file as mapped; one whose size changed
    // meanwhile is not written to.
    if (!file_kept_its_size(held, held.view->size)) return 1;
    // Only the pieces that hold changed words are written, with one write
    // each, and then carried to the disk; none changed, nothing to write or
    // flush. They are written to the file, not stored through the view: a
    // store dirties the mapped page behind the kernel's back, one fault per
    // page, while a write hands it the bytes and reports a failure.
    if (!plan.edits.empty()) {
        const bool written = plan.edits.write_each(ctx.image, [&](FileOffset at, std::string_view bytes) {
            return platform::write_at(*held.file, at, std::as_bytes(std::span(bytes.data(), bytes.size())));
        });
        if (!written || !platform::flush_file(*held.file)) {
            std::fputs("Writing the rebuilt hash table to the file failed.\n", stderr);
            return 1;
        }
    }
    if (!plan.note.empty()) std::fprintf(stderr, "%s\n", plan.note.c_str());
    return 0;
}

// The commands that replace the file whole: every change is planned and
// applied to a private copy of the file, and only a copy that is complete
// and checked takes the original's place.
int run_file_edit(const char* file_name, RunResources& held, std::uint64_t size, const RenameCommand* rename) {
    platform::FileCopy contents;
    const platform::ReadResult read = platform::copy_whole_file(*held.file, size, contents);
    if (read == platform::ReadResult::changed_size) {
        std::fputs(kFileChangedSize, stderr);
        return 1;
    }
    if (read == platform::ReadResult::failed) {
        std::fputs("Reading the file failed.\n", stderr);
        return 1;
    }
    held.copy = contents;
    platform::exit_on_view_fault(platform::View{contents.base, contents.size}, kFileChangedSize);
    held.view_faults_exit = true;
    EditedCopy copy{Image(contents.base, contents.size)};
    if (!elf_identity(copy.image())) {
        reject_as_not_elf();
        return 1;
    }

    const EditOutcome outcome =
        rename != nullptr ? plan_rename(copy.image(), rename->pairs.front().old_name, rename->pairs.front().new_name)
                          : plan_gnu_hash_rebuild(copy.image());
    if (const auto* refused = std::get_if<EditRefusal>(&outcome)) {
        std::fprintf(stderr, "%s\n", refused->line.c_str());
        return 1;
    }
    const PlannedEdit& plan = std::get<PlannedEdit>(outcome);
    if (!plan.edits.empty()) {
        copy.apply(plan.edits);
        // The copy still reads its unchanged pages from the file, and the new
        // file takes its unchanged bytes from it.
        if (!file_kept_its_size(held, size)) return 1;
        const platform::FileHandle file = *held.file;
        held.file.reset();
        if (const auto failure = platform::replace_file(file_name, file, contents, copy.stored())) {
            std::fprintf(stderr, "Writing the file failed (%s); it is left as it was.\n", failure->c_str());
            return 1;
        }
    }
    std::printf("%s\n", plan.line.c_str());
    return console_written(0) ? 0 : 1;
}

}  // namespace

namespace {

// Opens the file as every command needs it, with the lines the failures
// print; absent after a failure, which has been reported.
std::optional<std::uint64_t> open_input(const char* file_name, RunResources& held) {
    held.file = platform::open_existing_for_update(file_name);
    if (!held.file) {
        std::puts("Open source file failed!");
        return std::nullopt;
    }
    const auto size = platform::file_size(*held.file);
    if (!size || *size < kElfHeaderSize) {
        reject_as_not_elf();
        return std::nullopt;
    }
    return size;
}

// Report mode, or -hash: the file mapped whole and read in place.
int run_mapped(const char* file_name, bool rebuild) {
    RunResources held;
    const auto size = open_input(file_name, held);
    if (!size) return 1;
    held.mapping = platform::create_mapping(*held.file);
    if (!held.mapping) {
        std::puts("(Mapping source file failed!)");
        return 1;
    }
    // Nothing stores into the view: the report only reads, and the rebuild
    // writes its changes to the file.
    held.view = platform::map_view(*held.file, *held.mapping, *size,
                                   rebuild ? platform::Reading::some_pages : platform::Reading::every_page);
    if (!held.view) {
        std::puts("(View failed!)");
        return 1;
    }
    platform::exit_on_view_fault(*held.view, kFileChangedSize);
    held.view_faults_exit = true;

    ReportContext ctx;
    ctx.image = Image(held.view->base, held.view->size);
    if (auto hash = find_section_by_type(ctx.image, SHT_HASH)) ctx.hash_table = FileOffset{hash->sh_offset};

    if (rebuild) {
        if (!is_elf32_image(ctx.image)) {
            reject_as_not_elf();
            return 1;
        }
        return run_rebuild(ctx, held);
    }

    // Opening the report truncates it; when it is the input itself that
    // would destroy the file being read.
    if (platform::is_same_file(*held.file, kReportFileName) ||
        (held.report_file = std::fopen(kReportFileName, "w")) == nullptr) {
        std::fputs("Create file 'out.txt' fail!\n", stdout);
        return 1;
    }
    // The stream hands over its text in large blocks of its own; a second
    // buffer would only split them and copy part of each once more.
    std::setvbuf(held.report_file, nullptr, _IONBF, 0);
    held.report = std::make_unique<ReportStream>(held.report_file);
    ctx.report = held.report.get();
    if (!is_elf32_image(ctx.image)) {
        reject_as_not_elf();
        return 1;
    }
    ReportStream console(stdout);
    run_report(ctx, console);
    if (!file_kept_its_size(held, held.view->size)) return 1;
    return finish_report(held, console);
}

// -gnuhash and -rename (`rename` set): the file replaced whole.
int run_edit(const char* file_name, const RenameCommand* rename) {
    RunResources held;
    const auto size = open_input(file_name, held);
    if (!size) return 1;
    return run_file_edit(file_name, held, *size, rename);
}

}  // namespace

int run(int argc, char** argv) {
    // Before anything is opened: a standard descriptor the tool was started
    // without would otherwise be the number the input file gets, and every
    // console or error line would be written into the file.
    if (!platform::guard_standard_streams()) return 1;
    const Command command = parse_command_line(argc, argv);
    return std::visit(
        [](const auto& c) -> int {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, ShowUsage>) {
                print_usage();
                return 1;
            } else if constexpr (std::is_same_v<C, CommandError>) {
                std::fprintf(stderr, "%s\n", c.line.c_str());
                return 1;
            } else if constexpr (std::is_same_v<C, ReportCommand>) {
                return run_mapped(c.file.c_str(), /*rebuild=*/false);
            } else if constexpr (std::is_same_v<C, HashCommand>) {
                return run_mapped(c.file.c_str(), /*rebuild=*/true);
            } else if constexpr (std::is_same_v<C, GnuHashCommand>) {
                return run_edit(c.file.c_str(), nullptr);
            } else {
                return run_edit(c.file.c_str(), &c);
            }
        },
        command);
}

}  // namespace quorvix
