#include "driver/run.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "driver/command_line.h"
#include "driver/messages.h"
#include "driver/platform.h"
#include "dwarf/debug_info_report.h"
#include "edit/hash_check.h"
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
constexpr const char* kFileChanged = "Another program changed the file while it was edited; it is left as it was.\n";
constexpr const char* kFileReplaced =
    "The file was replaced by another program while it was edited; neither file is changed.\n";

constexpr const char* kReportOpensForWriting =
    " (the report opens its file for reading and writing; -check needs read access only)";

// Everything the run holds, released on every path in the order view,
// copy, mapping, file (with the edit target's directory), report stream.
struct RunResources {
    std::optional<platform::EditTarget> target;  // the commands that change the file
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
        if (target) platform::close_edit_target(*target);
        report.reset();
        if (report_file) std::fclose(report_file);
    }
};

}  // namespace

void run_report(ReportContext& ctx, ReportStream& console, SysvChainWalks* walks) {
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
    report_hash_table(ctx, walks);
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

// The file as the run opened it, or the line that says what another
// program did to it.
bool file_unchanged(platform::TargetState state) {
    switch (state) {
        case platform::TargetState::as_opened: return true;
        case platform::TargetState::changed_size: std::fputs(kFileChangedSize, stderr); break;
        case platform::TargetState::changed: std::fputs(kFileChanged, stderr); break;
        case platform::TargetState::replaced: std::fputs(kFileReplaced, stderr); break;
    }
    return false;
}

// The console text has reached standard output, or the run says it has not
// (`earlier_error`: one a writer already met), on a line that begins with
// `failed`.
bool console_written(int earlier_error, const char* failed = "Writing to the console failed") {
    int error = earlier_error;
    errno = 0;
    if (std::fflush(stdout) != 0 && error == 0) error = errno != 0 ? errno : EIO;
    if (error == 0 && std::ferror(stdout)) error = EIO;
    if (error == 0) return true;
    std::fprintf(stderr, "%s: %s\n", failed, std::strerror(error));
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
        print_line(stderr, refused->line);
        return 1;
    }
    const PlannedEdit& plan = std::get<PlannedEdit>(outcome);
    // Only the pieces that hold changed words are written, with one write
    // each, and then carried to the disk; none changed, nothing to write or
    // flush. They are written to the file, not stored through the view: a
    // store dirties the mapped page behind the kernel's back, one fault per
    // page, while a write hands it the bytes and reports a failure.
    if (!plan.edits.empty()) {
        // The plan was made from the file as mapped; one that another program
        // changed or replaced meanwhile is not written to.
        if (!file_unchanged(platform::check_edit_target(*held.target))) return 1;
        platform::hold_ending_signals();
        std::uint64_t written = 0;
        const bool all_written = plan.edits.write_each(ctx.image, [&](FileOffset at, std::string_view bytes) {
            std::uint64_t put = bytes.size();
            const bool whole =
                platform::write_at(*held.file, at, std::as_bytes(std::span(bytes.data(), bytes.size())), &put);
            written += put;
            return whole;
        });
        // Nothing written, the file is as it was; else the table may be
        // part-written, and as the rebuild reads none of the words it
        // writes, a run that succeeds writes the whole table.
        if (!all_written && written == 0) {
            std::fputs("Writing the rebuilt hash table to the file failed.\n", stderr);
            return 1;
        }
        if (!all_written || !platform::flush_file(*held.file)) {
            std::fprintf(stderr,
                         "Writing the rebuilt hash table to the file failed (%s): the table may be part-written; "
                         "running -hash again repairs it.\n",
                         std::strerror(errno));
            return 1;
        }
    }
    if (!plan.note.empty()) std::fprintf(stderr, "%s\n", plan.note.c_str());
    return 0;
}

// What the success line adds when the new file could not keep all that the
// old one had.
std::string what_was_not_kept(const platform::Replacement& replacement) {
    std::string notes;
    if (replacement.owner_lost || replacement.group_lost) {
        notes += std::string(" The new file could not be given the old one's ") +
                 (replacement.owner_lost && replacement.group_lost ? "owner and group"
                  : replacement.owner_lost                         ? "owner"
                                                                   : "group") +
                 ".";
    }
    if (replacement.set_user_id_dropped && replacement.set_group_id_dropped) {
        notes += " Its set-user-ID and set-group-ID bits were dropped.";
    } else if (replacement.set_user_id_dropped) {
        notes += " Its set-user-ID bit was dropped.";
    } else if (replacement.set_group_id_dropped) {
        notes += " Its set-group-ID bit was dropped.";
    }
    if (replacement.other_links == 1) {
        notes += " The file's other hard link keeps the old contents.";
    } else if (replacement.other_links > 1) {
        notes += " The file's " + std::to_string(replacement.other_links) + " other hard links keep the old contents.";
    }
    return notes;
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
        print_detail(file_name, identity_refusal_reason(copy.image(), Reader::file_edit));
        return 1;
    }

    EditOutcome outcome = EditRefusal{};
    if (rename != nullptr) {
        std::vector<RenameRequest> requests;
        for (const RenamePair& pair : rename->pairs) {
            requests.push_back({pair.old_name, pair.new_name,
                                rename->map_file ? *rename->map_file + ":" + std::to_string(pair.line) : ""});
        }
        outcome = plan_rename(copy.image(), requests);
    } else {
        outcome = plan_gnu_hash_rebuild(copy.image());
    }
    if (const auto* refused = std::get_if<EditRefusal>(&outcome)) {
        print_line(stderr, refused->line);
        for (const std::string& line : refused->further_lines) print_line(stderr, line);
        return 1;
    }
    const PlannedEdit& plan = std::get<PlannedEdit>(outcome);
    if (plan.edits.empty()) {
        print_line(stdout, plan.line);
        return console_written(0) ? 0 : 1;
    }
    if (!copy.apply(plan.edits)) {
        print_line(stderr, "The planned edit does not fit the file; it is left as it was.");
        return 1;
    }
    // The copy still reads its unchanged pages from the file, and the new
    // file takes its unchanged bytes from it.
    if (!file_unchanged(platform::check_edit_target(*held.target))) return 1;
    // Once the new file is in place the edit is done: a signal that comes
    // later does not end the run before it says so.
    platform::hold_ending_signals();
    held.file.reset();  // closed by the replacement
    const platform::Replacement replacement =
        platform::replace_edit_target(*held.target, contents, copy.stored(), copy.appended());
    switch (replacement.outcome) {
        case platform::Replacement::Outcome::not_replaced:
            if (replacement.conflict != platform::TargetState::as_opened) {
                file_unchanged(replacement.conflict);
                return 1;
            }
            std::fprintf(stderr, "Writing the file failed (%s); it is left as it was.\n", replacement.reason.c_str());
            return 1;
        case platform::Replacement::Outcome::replaced_not_on_the_disk:
            std::fprintf(stderr, "The file was rewritten, but its directory could not be carried to the disk: %s.\n",
                         replacement.reason.c_str());
            return 1;
        case platform::Replacement::Outcome::replaced: break;
    }
    print_line(stdout, plan.line + what_was_not_kept(replacement));
    return console_written(0, "The file was rewritten, but writing to the console failed") ? 0 : 1;
}

// Opens the file a command changes and holds it for the run (see
// open_edit_target). False, the line printed, when it is not to be edited:
// the path leads to a file that is not under that name, or other programs
// replaced it. A file that cannot be opened leaves `held` without a file.
bool open_edit_target(const char* file_name, RunResources& held) {
    const platform::OpenedTarget opened = platform::open_edit_target(file_name);
    switch (opened.result) {
        case platform::TargetOpen::opened:
            held.target = opened.target;
            held.file = opened.target.file;
            return true;
        case platform::TargetOpen::cannot_open: return true;
        case platform::TargetOpen::name_elsewhere:
            std::fputs(
                "The file is not under the name it was reached by (a deleted file, or a link under /proc); it is "
                "left as it was.\n",
                stderr);
            return false;
        case platform::TargetOpen::replaced: std::fputs(kFileReplaced, stderr); return false;
        case platform::TargetOpen::replaced_each_time:
            std::fputs("Other programs replaced the file each time this run had waited for it; it is left as it was.\n",
                       stderr);
            return false;
    }
    return false;
}

}  // namespace

namespace {

// Opens the file as every command needs it, with the lines the failures
// print; absent after a failure, which has been reported.
// A command that changes the file holds it for the whole run.
std::optional<std::uint64_t> open_input(const char* file_name, RunResources& held, Reader reader) {
    if (reader == Reader::report) {
        held.file = platform::open_existing_for_update(file_name);
    } else if (reader == Reader::check) {
        held.file = platform::open_existing_for_reading(file_name);
    } else if (!open_edit_target(file_name, held)) {
        return std::nullopt;
    }
    if (!held.file) {
        const platform::Failure failure = platform::last_failure();
        std::puts("Open source file failed!");
        // Reading alone would do for a report, but the report has always
        // opened its file for writing too, and scripts rely on its failures.
        const bool read_only_would_do = reader == Reader::report && failure.denied;
        print_detail(file_name, failure.reason + (read_only_would_do ? kReportOpensForWriting : ""));
        return std::nullopt;
    }
    const auto size = platform::file_size(*held.file);
    if (!size) {
        const platform::Failure failure = platform::last_failure();
        reject_as_not_elf();
        print_detail(file_name, "its size cannot be read: " + failure.reason);
        return std::nullopt;
    }
    if (*size < kElfHeaderSize) {
        reject_as_not_elf();
        print_detail(file_name, "shorter than an ELF header (" + std::to_string(*size) + " bytes)");
        return std::nullopt;
    }
    return size;
}

// A step of mapping the file failed: its line, then the reason.
void explain_mapping_failure(const char* file_name, const char* line) {
    const platform::Failure failure = platform::last_failure();
    std::puts(line);
    print_detail(file_name, failure.reason);
}

// Why "out.txt" could not be opened for writing; `error` is the errno that
// the open left.
std::string report_file_failure(int error) {
    // Windows refuses a directory as it refuses a file it may not write.
    if (platform::path_kind(kReportFileName) == platform::PathKind::directory) return "Is a directory";
    return std::strerror(error);
}

// The line a report adds on standard error, after its console lines, when
// the file's hash tables miss names as -check looks them up; nothing when
// they find every name or -gnuhash would refuse the file. out.txt, the
// console lines and the status stay as they were.
std::string missed_names_note(const Image& image, const char* file_name, const SysvChainWalks& walks) {
    const auto checked = check_hash_tables(image, MissDetail::counts, &walks);
    const auto* check = std::get_if<HashTablesCheck>(&checked);
    return check != nullptr ? check->note(file_name) : std::string();
}

// Maps the opened input whole for reading, a view that ends the run with
// its line should the file be cut short under it. False, the failure's
// lines printed, when it cannot be mapped.
bool map_input(const char* file_name, RunResources& held, std::uint64_t size, platform::Reading reading,
               bool read_only) {
    held.mapping = platform::create_mapping(*held.file, read_only);
    if (!held.mapping) {
        explain_mapping_failure(file_name, "(Mapping source file failed!)");
        return false;
    }
    held.view = platform::map_view(*held.file, *held.mapping, size, reading);
    if (!held.view) {
        explain_mapping_failure(file_name, "(View failed!)");
        return false;
    }
    platform::exit_on_view_fault(*held.view, kFileChangedSize);
    held.view_faults_exit = true;
    return true;
}

// Report mode, or -hash: the file mapped whole and read in place.
int run_mapped(const char* file_name, bool rebuild) {
    RunResources held;
    const auto size = open_input(file_name, held, rebuild ? Reader::hash_rebuild : Reader::report);
    if (!size) return 1;
    // Nothing stores into the view: the report only reads, and the rebuild
    // writes its changes to the file.
    if (!map_input(file_name, held, *size, rebuild ? platform::Reading::some_pages : platform::Reading::every_page,
                   /*read_only=*/false)) {
        return 1;
    }

    ReportContext ctx;
    ctx.image = Image(held.view->base, held.view->size);
    if (auto hash = find_section_by_type(ctx.image, SHT_HASH)) ctx.hash_table = FileOffset{hash->sh_offset};

    if (rebuild) {
        if (!is_elf32_image(ctx.image)) {
            reject_as_not_elf();
            print_detail(file_name, identity_refusal_reason(ctx.image, Reader::hash_rebuild));
            return 1;
        }
        return run_rebuild(ctx, held);
    }

    // Opening the report truncates it; when it is the input itself that
    // would destroy the file being read.
    if (platform::is_same_file(*held.file, kReportFileName)) {
        std::fputs("Create file 'out.txt' fail!\n", stdout);
        print_detail(kReportFileName, "it is the file being read, which the report would overwrite");
        return 1;
    }
    errno = 0;
    if ((held.report_file = std::fopen(kReportFileName, "w")) == nullptr) {
        const int error = errno;
        std::fputs("Create file 'out.txt' fail!\n", stdout);
        print_detail(kReportFileName, report_file_failure(error));
        return 1;
    }
    // The stream hands over its text in large blocks of its own; a second
    // buffer would only split them and copy part of each once more.
    std::setvbuf(held.report_file, nullptr, _IONBF, 0);
    held.report = std::make_unique<ReportStream>(held.report_file);
    ctx.report = held.report.get();
    if (!is_elf32_image(ctx.image)) {
        reject_as_not_elf();
        print_detail(file_name, identity_refusal_reason(ctx.image, Reader::report));
        return 1;
    }
    ReportStream console(stdout);
    SysvChainWalks walks;
    run_report(ctx, console, &walks);
    // The note's SysV lookups are mostly those the report's hash section
    // has just made.
    const std::string note = missed_names_note(ctx.image, file_name, walks);
    if (!file_kept_its_size(held, held.view->size)) return 1;
    const int status = finish_report(held, console);
    if (!note.empty()) print_line(stderr, note);
    return status;
}

// -check: the file opened for reading only, and nothing written anywhere.
int run_check(const char* file_name) {
    RunResources held;
    const auto size = open_input(file_name, held, Reader::check);
    if (!size) return 1;
    if (!map_input(file_name, held, *size, platform::Reading::some_pages, /*read_only=*/true)) return 1;
    const Image image(held.view->base, held.view->size);
    if (!elf_identity(image)) {
        reject_as_not_elf();
        print_detail(file_name, identity_refusal_reason(image, Reader::check));
        return 1;
    }
    const auto checked = check_hash_tables(image, MissDetail::every_miss);
    if (const auto* refused = std::get_if<std::string>(&checked)) {
        print_line(stderr, "Hash tables not checked: " + *refused);
        return 1;
    }
    if (!file_kept_its_size(held, held.view->size)) return 1;
    const HashTablesCheck& check = std::get<HashTablesCheck>(checked);
    check.miss_lines([](std::string_view lines) { std::fwrite(lines.data(), 1, lines.size(), stdout); });
    print_line(stdout, check.summary(file_name));
    if (!console_written(0)) return 1;
    // As cmp and diff do: 1 stays "the check itself failed".
    return check.misses.empty() ? 0 : 2;
}

// The pairs of a map file (-rename FILE @MAPFILE), read before the file to
// edit is opened; false, each problem on a line, when there are none to
// take.
bool read_rename_map(RenameCommand& rename) {
    const std::string& name = *rename.map_file;
    const std::string refused = "Symbol not renamed: ";
    errno = 0;
    std::FILE* file = std::fopen(name.c_str(), "rb");
    std::string text;
    bool read = file != nullptr;
    if (file != nullptr) {
        char block[1 << 16];
        for (std::size_t got; (got = std::fread(block, 1, sizeof block, file)) > 0;) text.append(block, got);
        read = std::ferror(file) == 0;
        std::fclose(file);
    }
    if (!read) {
        print_line(stderr,
                   refused + "cannot read the map file " + name + ": " + std::strerror(errno != 0 ? errno : EIO));
        return false;
    }
    RenameMap map = parse_rename_map(text, name);
    for (const std::string& error : map.errors) print_line(stderr, refused + error);
    if (!map.errors.empty()) return false;
    if (map.pairs.empty()) {
        print_line(stderr, refused + "the map file " + name + " holds no OLD NEW pair.");
        return false;
    }
    rename.pairs = std::move(map.pairs);
    return true;
}

// -gnuhash and -rename (`rename` set): the file replaced whole.
int run_edit(const char* file_name, const RenameCommand* given) {
    std::optional<RenameCommand> rename;
    if (given != nullptr) {
        rename = *given;
        if (rename->map_file && !read_rename_map(*rename)) return 1;
    }
    RunResources held;
    const auto size = open_input(file_name, held, Reader::file_edit);
    if (!size) return 1;
    return run_file_edit(file_name, held, *size, rename ? &*rename : nullptr);
}

}  // namespace

int run(int argc, char** argv) {
    // Before anything is opened: a standard descriptor the tool was started
    // without would otherwise be the number the input file gets, and every
    // console or error line would be written into the file.
    if (!platform::guard_standard_streams()) return 1;
    const CommandLine line = parse_command_line(
        argc, argv, [](const char* name) { return platform::path_kind(name) != platform::PathKind::absent; });
    for (const std::string& warning : line.warnings) print_line(stderr, warning);
    return std::visit(
        [](const auto& c) -> int {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, ShowUsage>) {
                print_usage();
                return 1;
            } else if constexpr (std::is_same_v<C, HelpCommand>) {
                std::fputs(help_text().c_str(), stdout);
                return console_written(0) ? 0 : 1;
            } else if constexpr (std::is_same_v<C, VersionCommand>) {
                std::fputs(version_text().c_str(), stdout);
                return console_written(0) ? 0 : 1;
            } else if constexpr (std::is_same_v<C, CommandError>) {
                std::fprintf(stderr, "%s\n", c.line.c_str());
                return 1;
            } else if constexpr (std::is_same_v<C, ReportCommand>) {
                return run_mapped(c.file.c_str(), /*rebuild=*/false);
            } else if constexpr (std::is_same_v<C, HashCommand>) {
                return run_mapped(c.file.c_str(), /*rebuild=*/true);
            } else if constexpr (std::is_same_v<C, GnuHashCommand>) {
                return run_edit(c.file.c_str(), nullptr);
            } else if constexpr (std::is_same_v<C, CheckCommand>) {
                return run_check(c.file.c_str());
            } else {
                return run_edit(c.file.c_str(), &c);
            }
        },
        line.command);
}

}  // namespace quorvix
