#include "report/console_notes.h"

#include "elf/dynamic.h"
#include "elf/lookup.h"
#include "elf/records.h"
#include "report/terminal_text.h"

namespace quorvix {
namespace {

// Names come from the file and go to a terminal, so their control bytes are
// shown escaped (terminal_text.h). Once the console text is cut at its size
// limit nothing more is looked at: every entry may name the same long
// string, and scanning it for each would take time quadratic in the file.
void put_name(ReportStream& console, std::string_view name) {
    if (console.was_cut()) return;
    for_each_terminal_piece(name, [&](std::string_view piece) { console.put(piece); });
}

}  // namespace

void print_interpreter(const Image& image, ReportStream& console) {
    auto segment = find_segment_by_type(image, PT_INTERP);
    if (!segment) return;
    console.write("Interpreter:\t");
    put_name(console, or_null(image.string_at(segment->p_offset)));
    console.write("\n");
}

void print_dependencies(const Image& image, FileOffset entries, std::optional<FileOffset> string_table,
                        ReportStream& console) {
    // The spelling is the tool's established console text.
    console.write("Dependancies:\n");
    walk_dynamic_entries(image, entries, [&](const Elf32_Dyn& entry) {
        if (entry.d_tag != DT_NEEDED) return;
        console.write("\t");
        put_name(console, or_null(string_in_table(image, string_table, entry.d_val)));
        console.write("\n");
    });
}

}  // namespace quorvix
