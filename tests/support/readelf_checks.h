// Holds the tool's report on a real file against readelf's reading of the
// same file, section by section, number by number.
//
// Where the tool reads the file otherwise than readelf does, the checks
// follow the tool's documented reading and say so:
// - every field is read little-endian, so a big-endian file shows
//   byte-swapped header fields; its tables then lie at swapped offsets, and
//   the checks predict the counts and what lies inside the file;
// - the dynamic and relocation reports take DT_STRTAB, DT_SYMTAB and DT_REL
//   as file offsets; where a file maps them elsewhere (executables linked at
//   a fixed address), the checks predict what lies at that offset instead.
#pragma once

#include <string>
#include <vector>

#include "support/elf_builder.h"
#include "support/readelf_view.h"
#include "support/tool_runner.h"

namespace quorvix::test {

// One report-mode run of the tool.
struct ReportRun {
    int status = -1;
    std::string report;   // out.txt
    std::string console;  // standard output
    std::string errors;   // standard error
};

ReportRun report_on(const ScratchDir& dir, const std::string& file);

// Every check below, in report order: a clean run (status 0 and nothing on
// the error stream, so a sanitizer build of the tool found nothing), then
// each report section and the console notes. `bytes` is the file itself.
void expect_report_matches_readelf(const ReadelfView& view, const Bytes& bytes, const ReportRun& run);

// The relocation section the tool must print for a little-endian file, or
// empty when it prints none.
std::string expected_relocation_section(const ReadelfView& view, const Bytes& bytes);

// The library names of the DT_NEEDED lines of a report, in order.
std::vector<std::string> reported_needed(const std::string& report);

}  // namespace quorvix::test
