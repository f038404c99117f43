#include "report/console_notes.h"

#include "elf/dynamic.h"
#include "elf/lookup.h"
#include "elf/records.h"

namespace quorvix {

void print_interpreter(const Image& image, ReportStream& console) {
    auto segment = find_segment_by_type(image, PT_INTERP);
    if (!segment) return;
    console.write("Interpreter:\t", or_null(image.string_at(segment->p_offset)), "\n");
}

void print_dependencies(const Image& image, FileOffset entries, std::optional<FileOffset> string_table,
                        ReportStream& console) {
    // The spelling is the tool's established console text.
    console.write("Dependancies:\n");
    walk_dynamic_entries(image, entries, [&](const Elf32_Dyn& entry) {
        if (entry.d_tag == DT_NEEDED)
            console.write("\t", or_null(string_in_table(image, string_table, entry.d_val)), "\n");
    });
}

}  // namespace quorvix
