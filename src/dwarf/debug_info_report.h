// The debug-info summary: for every section whose name begins with
// ".debug_info", the header of its first compilation unit and the tag, child
// flag and attributes of that unit's own entry, decoded through the section
// named ".debug_abbrev" with every abbreviation number taken as one byte.
//
// Reads the section-name table and the ".debug_abbrev" place that the section
// report records in the context, so it runs after that report.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "elf/records.h"
#include "report/report_context.h"

namespace quorvix {

void report_debug_info(ReportContext& ctx);

// Writes the four unit header lines for the unit at `unit`; false when a
// field lies outside the image (the lines before it are written).
bool report_unit_header(ReportContext& ctx, FileOffset unit);

struct AbbreviationSearch {
    enum class Outcome {
        found,      // tag_position is the byte right after the matching code
        not_found,  // no entry before the end of ".debug_abbrev", or no such section
        damaged,    // an entry passed over is not closed inside the section
                    // (the zero bytes that end a unit's table are no entry)
    };
    Outcome outcome = Outcome::not_found;
    FileOffset tag_position = 0;
};

// Searches from the start of ".debug_abbrev", whatever abbreviation offset
// the unit names, comparing one-byte codes.
AbbreviationSearch find_abbreviation(const ReportContext& ctx, std::uint8_t code);

// The search passes over the same entries whatever code it looks for, so one
// walk over ".debug_abbrev" answers it for all 256 codes. The summary builds
// this once for all its units: a file with many debug-info sections over a
// long ".debug_abbrev" then costs one walk, not one per section.
struct AbbreviationIndex {
    std::array<std::optional<FileOffset>, 256> tag_position;                   // of each code's first entry
    AbbreviationSearch::Outcome end = AbbreviationSearch::Outcome::not_found;  // for every other code
};

AbbreviationIndex index_abbreviations(const ReportContext& ctx);
AbbreviationSearch look_up_abbreviation(const AbbreviationIndex& index, std::uint8_t code);

}  // namespace quorvix
