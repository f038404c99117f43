/*
 * Writes the dynamic section of the report by walking the first PT_DYNAMIC segment's entries. Each
 * entry's tag picks a fixed text from a table, followed by its value in hexadecimal, its name from
 * the dynamic string table, or nothing. Every entry walked is followed by a separator. The closing
 * banner is written whether or not such a segment exists.
 */
#include "report/dynamic_report.h"

#include <iterator>
#include <string_view>

#include "elf/dynamic.h"
#include "elf/lookup.h"
#include "report/framing.h"
#include "report/report_stream.h"

namespace quorvix {
namespace {

// Only these two exact tags get a line; tags between them print nothing.
constexpr std::int32_t DT_LOPROC = 0x70000000;
constexpr std::int32_t DT_HIPROC = 0x7fffffff;

// What follows an entry's text: the hexadecimal d_val, the string at offset d_val in the dynamic
// string table, or nothing.
enum class Shows { nothing_more, value, name };

struct EntryText {
    std::string_view text;  // the part before the value or name
    Shows shows;
    std::string_view tail;  // the part after it
};

// Indexed by d_tag for tags 1 to 24.
constexpr EntryText kEntryTexts[] = {
    {"DT_NEEDED, needed library: ", Shows::name, ""},
    {"DT_PLTRELSZ, unused \n", Shows::nothing_more, ""},
    {"DT_PLTGOT, unused \n", Shows::nothing_more, ""},
    {"DT_HASH, Hash table section offset: 0x", Shows::value, " \n"},
    {"DT_STRTAB, String table section offset: 0x", Shows::value, " \n"},
    {"DT_SYMTAB, Symbol table section offset: 0x", Shows::value, " \n"},
    {"DT_RELA, SHT_RELA relocation section offset: 0x", Shows::value, " \n"},
    {"DT_RELASZ, SHT_RELA relocation section size: 0x", Shows::value, " \n"},
    {"DT_RELAENT, Entry size in SHT_RELA relocation section: 0x", Shows::value, " \n"},
    {"DT_STRSZ, String table section size: 0x", Shows::value, " \n"},
    {"DT_SYMENT, Entry size of ARM symbol table: 0x", Shows::value, " \n"},
    {"DT_INIT, unused \n", Shows::nothing_more, ""},
    {"DT_FINI, unused \n", Shows::nothing_more, ""},
    {"DT_SONAME, shared object name: ", Shows::name, " \n"},
    {"DT_RPATH, unused \n", Shows::nothing_more, ""},
    {"DT_SYMBOLIC, unused \n", Shows::nothing_more, ""},
    {"DT_REL, SHT_REL relocation section offset: 0x", Shows::value, " \n"},
    {"DT_RELSZ, SHT_REL relocation section size: 0x", Shows::value, " \n"},
    {"DT_RELENT, Entry size in SHT_REL relocation section: 0x", Shows::value, " \n"},
    {"DT_PLTREL, unused \n", Shows::nothing_more, ""},
    {"DT_DEBUG, unused \n", Shows::nothing_more, ""},
    {"DT_TEXTREL, unused \n", Shows::nothing_more, ""},
    {"DT_JMPREL, unused \n", Shows::nothing_more, ""},
    {"DT_BIND_NOW, unused \n", Shows::nothing_more, ""},
};
// 24; a tag of 0 or below, or above this, has no text and writes nothing.
constexpr std::int32_t kLastListedTag = static_cast<std::int32_t>(std::size(kEntryTexts));

}  // namespace

// Tag t reads kEntryTexts[t - 1], so d_tag 5 gives the DT_STRTAB text, then d_val in hexadecimal,
// then " \n". A name that the string table does not give prints as "(null)".
void report_dynamic_entry(ReportContext& ctx, const Elf32_Dyn& entry) {
    ReportStream& out = *ctx.report;
    const std::int32_t tag = entry.d_tag;
    if (tag == DT_LOPROC) return out.write("DT_LOPROC, unused \n");
    if (tag == DT_HIPROC) return out.write("DT_HIPROC, unused \n");
    // This bound keeps tag - 1 inside the table for the lookup below.
    if (tag < 1 || tag > kLastListedTag) return;

    const EntryText& text = kEntryTexts[tag - 1];
    out.write(text.text);
    if (text.shows == Shows::value) out.write(hex(entry.d_val));
    if (text.shows == Shows::name) out.write(or_null(string_in_table(ctx.image, ctx.dyn_strtab, entry.d_val)));
    out.write(text.tail);
}

void report_dynamic(ReportContext& ctx) {
    ReportStream& out = *ctx.report;
    if (auto segment = find_segment_by_type(ctx.image, PT_DYNAMIC)) {
        out.write(kRuleLine);
        const WalkEnd end = walk_dynamic_entries(ctx.image, segment->p_offset, [&](const Elf32_Dyn& entry) {
            report_dynamic_entry(ctx, entry);
            out.write(kSeparator);
        });
        // The walk ran past the end of the image; the marker follows the entries already written
        // for it.
        if (end == WalkEnd::left_image) out.write(kDamagedMarker);
    }
    write_end_banner(out, "dynamic end");
}

}  // namespace quorvix
