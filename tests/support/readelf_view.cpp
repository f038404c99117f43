/*
 * Turns readelf's `-W` listings into a ReadelfView so tests can compare the tool against an
 * independent reading of the same file. parse_readelf reads the listing one line at a time. Each
 * heading readelf prints ("ELF Header:", "Section Headers:", "Relocation section '...'", and so
 * on) sets which part of the listing is being read, and every other line goes to the row parser
 * for that part. A row that does not have the shape of data, such as a column title or a blank
 * line, yields nothing. A row that looks like data but has the wrong columns throws. The
 * debug-info dump is read separately, only as far as the first DIE of the first unit.
 * read_with_readelf runs readelf and feeds this parser; the view's lookups and
 * resolved_relocations then query the finished view.
 */
#include "support/readelf_view.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <stdexcept>

#include "support/tool_runner.h"

namespace quorvix::test {
namespace {

// Splits on any run of whitespace, so readelf's column padding never yields empty words and word
// indices stay fixed.
std::vector<std::string> words_of(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// readelf's numbers: "0x1f0" is hexadecimal, a plain number decimal.
std::uint64_t parsed64(const std::string& digits, int base, const std::string& text) {
    // `used` counts the characters std::stoull consumed, so a number that is only partly parsed
    // can be caught below.
    std::size_t used = 0;
    try {
        // std::invalid_argument and std::out_of_range both derive from std::logic_error, so every
        // stoull failure ends in the one error below.
        const unsigned long long value = std::stoull(digits, &used, base);
        // A partial parse fails here: "12ab" in base 10 stops after "12" with used 2 of 4, and
        // falls through to the throw.
        if (used == digits.size()) return value;
    } catch (const std::logic_error&) {
    }
    throw std::runtime_error("readelf shows \"" + text + "\" where a number belongs");
}

// The numbers the view keeps in 32 bits: in a 64-bit file too, the tests'
// files lie below 4 GiB, and a value that does not is a loud failure.
std::uint32_t parsed(const std::string& digits, int base, const std::string& text) {
    const std::uint64_t value = parsed64(digits, base, text);
    // A value such as "0x100000000" (4294967296) throws here instead of being cut down to 0 by the
    // cast.
    if (value > 0xffffffffu) throw std::runtime_error("readelf shows \"" + text + "\", beyond 32 bits");
    return static_cast<std::uint32_t>(value);
}

// "0x1f0" is read as hex "1f0" = 496, and "152" as decimal 152. The whole text is passed along for
// the error message.
std::uint32_t number(const std::string& text) {
    const bool hex = text.starts_with("0x");
    return parsed(hex ? text.substr(2) : text, hex ? 16 : 10, text);
}

// Used for columns readelf prints as bare hex without "0x": "000001a0" gives 416.
std::uint32_t hex_number(const std::string& text) { return parsed(text, 16, text); }

// Strips blanks only, not tabs. An all-blank string gives empty, and otherwise find_last_not_of
// cannot be npos because a non-blank was found.
std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// "  Label:     value" -> value, when the line carries that label.
std::optional<std::string> labelled(const std::string& line, const std::string& label) {
    // The colon must follow the label directly, so "Version" does not match "  ABI Version:", and
    // the two-blank indent is part of the match.
    const std::string prefix = "  " + label + ":";
    if (!line.starts_with(prefix)) return std::nullopt;
    return trimmed(line.substr(prefix.size()));
}

// The first number of a header value such as "2628 (bytes into file)".
std::uint32_t leading_number(const std::string& value) { return number(words_of(value).at(0)); }

// Cuts at the first '@'; a name without one is kept whole, because find returns npos and substr
// then takes everything.
std::string without_version(const std::string& name) { return name.substr(0, name.find('@')); }

// Each line is tried against every label. A line that matches none, such as "Magic:" or "Entry
// point address:", leaves the header untouched.
void parse_header_line(const std::string& line, ReadelfHeader& header) {
    const std::pair<const char*, std::string*> texts[] = {{"Class", &header.elf_class},
                                                          {"Type", &header.type},
                                                          {"Machine", &header.machine},
                                                          {"Data", &header.data},
                                                          {"OS/ABI", &header.os_abi}};
    const std::pair<const char*, std::uint32_t*> numbers[] = {
        {"ABI Version", &header.abi_version},
        {"Start of program headers", &header.program_header_offset},
        {"Start of section headers", &header.section_header_offset},
        {"Number of program headers", &header.program_header_count},
        {"Number of section headers", &header.section_header_count},
    };
    for (const auto& [label, text] : texts) {
        if (auto value = labelled(line, label)) *text = *value;
    }
    for (const auto& [label, number_field] : numbers) {
        if (auto value = labelled(line, label)) *number_field = leading_number(*value);
    }
}

// "  [ 4] .dynsym  DYNSYM  000001a0 0001a0 000060 10   A  7   1  4"
std::optional<ReadelfSection> parse_section_row(const std::string& line) {
    // Row shape: an index in brackets, then name, type, address, offset, size, entry size,
    // optional flags, link, info and alignment.
    const auto open = line.find('[');
    const auto close = line.find(']');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    const std::string index = trimmed(line.substr(open + 1, close - open - 1));
    // The title row's "[Nr]" fails this digits-only test and is skipped.
    if (index.empty() || index.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    ReadelfSection section;
    section.index = number(index);
    const std::vector<std::string> w = words_of(line.substr(close + 1));
    // Returns before the column check because the null row has fewer words; parse_readelf drops
    // it.
    if (section.index == 0) return section;  // the null section has no name
    // Ten words when the flags column holds letters and nine when it is blank. That is why link,
    // info and alignment are taken from the end.
    if (w.size() != 9 && w.size() != 10) throw std::runtime_error("unexpected section row: " + line);
    section.name = w[0];
    section.type = w[1];
    section.address = hex_number(w[2]);
    section.offset = hex_number(w[3]);
    section.size = hex_number(w[4]);
    section.entry_size = hex_number(w[5]);
    // Only a ten-word row has a flags word, at position 6.
    section.flags = w.size() == 10 ? w[6] : "";
    section.link = number(w[w.size() - 3]);
    section.info = number(w[w.size() - 2]);
    section.alignment = number(w[w.size() - 1]);
    return section;
}

// "  LOAD  0x000000 0x00010000 0x00010000 0x00284 0x00284 R E 0x10000"
std::optional<ReadelfSegment> parse_segment_row(const std::string& line) {
    // Two leading blanks, single blanks between the number columns, three flag characters that may
    // be blanks ("R E"), and an alignment that may be a bare "0". Title rows and the interpreter
    // note do not match. The regex is compiled once, as a static.
    static const std::regex row(
        R"(^  (\S+)\s+(0x[0-9a-f]+) (0x[0-9a-f]+) (0x[0-9a-f]+) (0x[0-9a-f]+) (0x[0-9a-f]+) (.{3}) (0x[0-9a-f]+|0)$)");
    std::smatch m;
    if (!std::regex_match(line, m, row)) return std::nullopt;
    ReadelfSegment segment;
    segment.type = m.str(1);
    segment.offset = number(m.str(2));
    segment.virtual_address = number(m.str(3));
    segment.physical_address = number(m.str(4));
    segment.file_size = number(m.str(5));
    segment.memory_size = number(m.str(6));
    segment.flags = m.str(7);
    segment.alignment = number(m.str(8));
    return segment;
}

// "    19: 00010330   152 FUNC    GLOBAL DEFAULT   10 hello_world"
std::optional<ReadelfSymbol> parse_symbol_row(const std::string& line) {
    const std::vector<std::string> w = words_of(line);
    // "19:" passes because its first non-digit is the final colon. The title row "Num:" fails
    // because its first non-digit is at position 0.
    if (w.size() < 7 || !w[0].ends_with(':') || w[0].find_first_not_of("0123456789") != w[0].size() - 1) {
        return std::nullopt;  // the column titles
    }
    ReadelfSymbol symbol;
    symbol.index = number(w[0].substr(0, w[0].size() - 1));
    symbol.value = hex_number(w[1]);
    // Parsed with number(), so both a decimal size and a "0x"-prefixed one are accepted.
    symbol.size = number(w[2]);
    std::size_t next = 3;
    symbol.type = w[next++];
    if (symbol.type.starts_with("<")) {  // a type readelf does not name: "<OS specific>: 10"
        while (next < w.size() && !symbol.type.ends_with(":")) symbol.type += " " + w[next++];
        // Collects words up to the one ending in ':' and then takes one more. "<OS", "specific>:",
        // "10" becomes "<OS specific>: 10".
        if (next < w.size()) symbol.type += " " + w[next++];
    }
    // Binding, visibility and at least the section word must still follow the type.
    if (next + 3 > w.size()) throw std::runtime_error("unexpected symbol row: " + line);
    symbol.binding = w[next++];
    symbol.visibility = w[next++];
    // w[next] is in range here because of the check above. Only the fact that the bracketed group
    // was present is kept, and its words are skipped.
    if (w[next].starts_with("[")) {  // further st_other bits, "[MIPS PIC]" and the like
        symbol.other_bits = true;
        while (next < w.size() && !w[next].ends_with("]")) ++next;
        ++next;
    }
    // After a bracketed group, a section word must still remain.
    if (next >= w.size()) throw std::runtime_error("unexpected symbol row: " + line);
    symbol.section = w[next++];
    // A section shown as "OS" followed by a bracketed word is joined back into one value.
    if (symbol.section == "OS" && next < w.size() && w[next].starts_with("[")) symbol.section += " " + w[next++];
    for (; next < w.size(); ++next) symbol.name += (symbol.name.empty() ? "" : " ") + w[next];
    return symbol;
}

// " 0x00000001 (NEEDED)   Shared library: [libstub.so]"
std::optional<ReadelfDynamicEntry> parse_dynamic_row(const std::string& line) {
    const std::vector<std::string> w = words_of(line);
    // A data row starts with a "0x" tag and a "(TYPE)" word. The "Tag Type Name/Value" title fails
    // this test.
    if (w.size() < 2 || !w[0].starts_with("0x") || !w[1].starts_with("(")) return std::nullopt;
    ReadelfDynamicEntry entry;
    entry.tag = number(w[0]);
    entry.type = w[1].substr(1, w[1].size() - 2);
    // The value is everything after the type word. The tag word starts with "0x", so find cannot
    // match the type word inside it.
    const std::string value = trimmed(line.substr(line.find(w[1]) + w[1].size()));
    // A bracketed value ("[libstub.so]") becomes the name. A value starting with a digit ("24
    // (bytes)") becomes the number 24. Other text, such as flag names, leaves both empty.
    if (const auto open = value.find('['); open != std::string::npos) {
        entry.name = value.substr(open + 1, value.rfind(']') - open - 1);
    } else if (!value.empty() && value[0] >= '0' && value[0] <= '9') {
        entry.value = number(words_of(value).at(0));
    }
    return entry;
}

// "0021b2f8  000b5b01 R_386_32    00222000   _res@GLIBC_2.0", and in a
// 64-bit file "0000000000003fe0  0000000300000006 R_X86_64_GLOB_DAT
// 0000000000000000 puts@GLIBC_2.2.5 + 0": the columns twice as wide.
std::optional<ReadelfRelocation> parse_relocation_row(const std::string& line) {
    std::vector<std::string> w = words_of(line);
    // The offset column must be exactly 8 or 16 lowercase hex digits. The title row and the
    // "Relocation section" heading fail this test.
    if (w.size() < 3 || (w[0].size() != 8 && w[0].size() != 16) ||
        w[0].find_first_not_of("0123456789abcdef") != std::string::npos) {
        return std::nullopt;
    }
    // The offset's width tells the class: 16 digits means ELF64, which decides the shift below.
    const bool wide = w[0].size() == 16;
    if (w[2] == "unrecognized:" && w.size() > 3) {  // an unknown type shows its number after a blank
        w[2] += " " + w[3];
        w.erase(w.begin() + 3);
    }
    ReadelfRelocation relocation;
    relocation.offset = hex_number(w[0]);
    // Parsed in 64 bits, because an ELF64 r_info fills 16 hex digits.
    relocation.info = parsed64(w[1], 16, w[1]);
    // ELF32 "000b5b01" gives 0xb5b01 >> 8 = 0xb5b (2907). ELF64 "0000000300000006" gives 3.
    relocation.symbol_index = static_cast<std::uint32_t>(relocation.info >> (wide ? 32 : 8));
    relocation.type = w[2];
    // w[3] is the symbol's value and w[4] its name. Rows without a symbol keep an empty name.
    if (relocation.symbol_index != 0 && w.size() >= 5) relocation.symbol = without_version(w[4]);
    return relocation;
}

// Skips lines up to the first unit heading, fills fields until the first "Abbrev Number:" line,
// and stops there, so later units are ignored. Returns nullopt when no unit heading appears.
std::optional<ReadelfUnit> parse_first_unit(const std::string& dump) {
    std::istringstream lines(dump);
    std::optional<ReadelfUnit> unit;
    for (std::string line; std::getline(lines, line);) {
        if (!unit) {
            if (line.find("Compilation Unit @ offset") != std::string::npos) unit.emplace();
            continue;
        }
        const std::string text = trimmed(line);
        // The first word after the label: "Length:  0x4c (32-bit)" gives "0x4c", which is 76.
        const auto value_of = [&](const std::string& label) { return words_of(text.substr(label.size())).at(0); };
        if (text.starts_with("Length:"))
            unit->length = number(value_of("Length:"));
        else if (text.starts_with("Version:"))
            unit->version = number(value_of("Version:"));
        else if (text.starts_with("Abbrev Offset:"))
            unit->abbrev_offset = number(value_of("Abbrev Offset:"));
        else if (text.starts_with("Pointer Size:"))
            unit->pointer_size = number(value_of("Pointer Size:"));
        else if (text.starts_with("Unit Type:")) {  // "Unit Type:     DW_UT_compile (1)"
            // Takes the number in the last parentheses. Dumps before DWARF 5 have no such line, so
            // the field stays 0.
            const auto open = text.rfind('(');
            unit->unit_type = number(text.substr(open + 1, text.rfind(')') - open - 1));
        } else if (text.find("Abbrev Number:") != std::string::npos) {
            const auto open = text.find('(');
            // "<0><b>: Abbrev Number: 1 (DW_TAG_compile_unit)" gives "DW_TAG_compile_unit". A line
            // without parentheses leaves the tag empty.
            if (open != std::string::npos) unit->tag = text.substr(open + 1, text.find(')', open) - open - 1);
            // Stops at the first DIE, whether or not it named a tag.
            break;
        }
    }
    return unit;
}

}  // namespace

std::string ReadelfSymbol::bare_name() const { return name.substr(0, name.find('@')); }

// The version runs from its '@' through to the first blank or the end of the name.
// "answer@@VERS_2" gives "@@VERS_2".
std::string ReadelfSymbol::version() const {
    const auto at = name.find('@');
    if (at == std::string::npos) return {};
    return name.substr(at, name.find(' ', at) - at);  // without the " (2)" of an imported one
}

std::ostream& operator<<(std::ostream& out, const ResolvedRelocation& r) {
    return out << r.table << " 0x" << std::hex << r.offset << std::dec << " " << r.type << " "
               << (r.name.empty() ? "(no symbol)" : r.name + r.version) << " = 0x" << std::hex << r.value << std::dec;
}

// Yields one entry per relocation even when the lookup fails. Such an entry, like one with symbol
// index 0, keeps an empty name and value 0.
std::vector<ResolvedRelocation> resolved_relocations(const ReadelfView& view) {
    std::vector<ResolvedRelocation> resolved;
    for (const ReadelfRelocationTable& table : view.relocations) {
        for (const ReadelfRelocation& entry : table.entries) {
            ResolvedRelocation r{table.section, entry.offset, entry.type, "", "", 0};
            if (const std::uint32_t index = entry.symbol_index; index != 0) {
                // Indexes the vector by symbol number. This relies on readelf listing .dynsym in
                // order from row "0:", which parse_symbol_row accepts.
                if (!view.dynsym || index >= view.dynsym->size()) {
                    ADD_FAILURE() << table.section << " at 0x" << std::hex << entry.offset
                                  << " names a symbol beyond .dynsym: " << std::dec << index;
                } else {
                    const ReadelfSymbol& symbol = (*view.dynsym)[index];
                    r.name = symbol.bare_name();
                    r.version = symbol.version();
                    r.value = symbol.value;
                }
            }
            resolved.push_back(r);
        }
    }
    return resolved;
}

// Linear search; with duplicate names the first section wins, and nullptr means none.
const ReadelfSection* ReadelfView::section(const std::string& name) const {
    for (const ReadelfSection& s : sections) {
        if (s.name == name) return &s;
    }
    return nullptr;
}

// Later entries overwrite earlier ones. A last match that carries no number gives nullopt even if
// an earlier match had one.
std::optional<std::uint32_t> ReadelfView::last_dynamic_value(std::uint32_t tag) const {
    std::optional<std::uint32_t> found;
    for (const ReadelfDynamicEntry& entry : dynamic) {
        if (entry.tag == tag) found = entry.value;
    }
    return found;
}

// The first LOAD segment whose file bytes cover the address wins. The >= test keeps the
// subtraction from wrapping. Example: offset 0x1000, vaddr 0x11000, file size 0x200 maps 0x11010
// to 0x1010. An address in the part beyond the file size gives nullopt.
std::optional<std::uint32_t> ReadelfView::file_offset_of(std::uint32_t address) const {
    for (const ReadelfSegment& segment : segments) {
        if (segment.type == "LOAD" && address >= segment.virtual_address &&
            address - segment.virtual_address < segment.file_size) {
            return address - segment.virtual_address + segment.offset;
        }
    }
    return std::nullopt;
}

ReadelfView parse_readelf(const std::string& listing, const std::string& debug_info_dump) {
    enum class Part { none, header, sections, segments, dynamic, relocations, symbols };
    ReadelfView view;
    Part part = Part::none;
    // Points at the table whose rows are being read. It is null for any other table, and for a
    // second table of the same name, so their rows are dropped.
    std::vector<ReadelfSymbol>* symbols = nullptr;
    // Rows after the first tag-0 row are ignored, keeping `dynamic` up to the first DT_NULL.
    bool dynamic_ended = false;

    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("ELF Header:"))
            part = Part::header;
        else if (line.starts_with("Section Headers:"))
            part = Part::sections;
        else if (line.starts_with("Program Headers:"))
            part = Part::segments;
        else if (line.starts_with("Dynamic section at offset"))
            part = Part::dynamic;
        else if (line.starts_with("Relocation section '")) {
            part = Part::relocations;
            ReadelfRelocationTable table;
            // 20 is the length of "Relocation section '". The name runs to the next quote.
            table.section = line.substr(20, line.find('\'', 20) - 20);
            // 9 is the length of "at offset". "at offset 0x2f8 contains 3 entries:" gives 760.
            table.file_offset = number(words_of(line.substr(line.find("at offset") + 9)).at(0));
            // The table is pushed before its rows, so the relocation case can always append to
            // back().
            view.relocations.push_back(table);
        } else if (line.starts_with("Symbol table '")) {
            part = Part::symbols;
            // 14 is the length of "Symbol table '".
            const std::string name = line.substr(14, line.find('\'', 14) - 14);
            symbols = nullptr;
            if (name == ".symtab" && !view.symtab) symbols = &view.symtab.emplace();
            if (name == ".dynsym" && !view.dynsym) symbols = &view.dynsym.emplace();
        } else if (line.starts_with("Key to Flags:") || line.starts_with(" Section to Segment mapping:")) {
            part = Part::none;
        } else {
            switch (part) {
                case Part::none: break;
                case Part::header: parse_header_line(line, view.header); break;
                case Part::sections:
                    if (auto s = parse_section_row(line); s && s->index != 0) view.sections.push_back(*s);
                    break;
                case Part::segments:
                    if (auto s = parse_segment_row(line))
                        view.segments.push_back(*s);
                    else if (const auto at = line.find("[Requesting program interpreter: "); at != std::string::npos) {
                        // 33 is the length of "[Requesting program interpreter: ". The path runs
                        // to the last ']'.
                        const std::size_t from = at + 33;
                        view.interpreter = line.substr(from, line.rfind(']') - from);
                    }
                    break;
                case Part::dynamic:
                    if (auto e = parse_dynamic_row(line); e && !dynamic_ended) {
                        if (e->tag == 0)
                            dynamic_ended = true;
                        else
                            view.dynamic.push_back(*e);
                    }
                    break;
                case Part::relocations:
                    // back() exists here because this part is entered only after a table is
                    // pushed.
                    if (auto r = parse_relocation_row(line)) view.relocations.back().entries.push_back(*r);
                    break;
                case Part::symbols:
                    if (symbols) {
                        if (auto s = parse_symbol_row(line)) symbols->push_back(*s);
                    }
                    break;
            }
        }
    }
    if (!debug_info_dump.empty()) view.first_unit = parse_first_unit(debug_info_dump);
    return view;
}

ReadelfView read_with_readelf(const std::filesystem::path& dir, const std::string& file) {
    // -W keeps each row on one line, which every row parser assumes. A single run lists every
    // part.
    const RunResult listed = run_program(dir, {"readelf", "-h", "-S", "-l", "-s", "-d", "-r", "-W", file});
    // EXPECT rather than ASSERT, so whatever readelf printed is still parsed.
    EXPECT_EQ(listed.status, 0) << "readelf " << file << ": " << listed.err;
    std::string debug_info;
    // The dump is taken only when the section table lists .debug_info. The "] " and trailing blank
    // tie the match to a section row's name column.
    if (listed.out.find("] .debug_info ") != std::string::npos) {
        const RunResult dumped = run_program(dir, {"readelf", "--debug-dump=info", "-W", file});
        EXPECT_EQ(dumped.status, 0) << "readelf --debug-dump=info " << file << ": " << dumped.err;
        debug_info = dumped.out;
    }
    return parse_readelf(listed.out, debug_info);
}

}  // namespace quorvix::test
