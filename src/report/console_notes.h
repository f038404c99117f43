// The two notes printed on the console after the report is written: the
// program interpreter and the libraries the file needs. The names are the
// file's, shown with their control bytes escaped (terminal_text.h).
#pragma once

#include <optional>

#include "elf/image.h"
#include "report/report_stream.h"

namespace quorvix {

// "Interpreter:\t<text>\n" from the first PT_INTERP segment; nothing when
// there is none.
void print_interpreter(const Image& image, ReportStream& console);

// "Dependancies:\n", then one line per DT_NEEDED entry of the dynamic table
// at `entries`, its name read from `string_table` (absent: "(null)").
void print_dependencies(const Image& image, FileOffset entries, std::optional<FileOffset> string_table,
                        ReportStream& console);

}  // namespace quorvix
