#include "support/readelf_checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "report/elf_header_report.h"
#include "report/section_report.h"
#include "support/report_text.h"

namespace quorvix::test {
namespace {

const std::string kRule = "\n ======================================================================== \n";
const std::string kSeparator = "\n --------------------------------- \n";
const std::string kDamaged = "\n [damaged: the rest lies outside the file] \n";
const std::string kRelocationBanner = "\n ========================.rel.dyn==================================== \n";
const std::string kHashBanner = "\n ========================.hash==================================== \n";

constexpr std::uint32_t DT_NEEDED = 1, DT_STRTAB = 5, DT_SYMTAB = 6, DT_SONAME = 14, DT_REL = 17, DT_RELSZ = 18,
                        DT_RELENT = 19;

std::string hex_text(std::uint32_t value) {
    std::ostringstream out;
    out << "0x" << std::hex << value;
    return out.str();
}

std::string signed_text(std::uint32_t value) { return std::to_string(static_cast<std::int32_t>(value)); }

std::uint16_t swapped16(std::uint32_t value) {
    return static_cast<std::uint16_t>(((value & 0xff) << 8) | ((value >> 8) & 0xff));
}

std::uint32_t swapped32(std::uint32_t value) {
    return (value >> 24) | ((value >> 8) & 0xff00) | ((value << 8) & 0xff0000) | (value << 24);
}

std::uint32_t little_endian_word(const Bytes& bytes, std::uint64_t offset) {
    return static_cast<std::uint32_t>(bytes[offset] | (bytes[offset + 1] << 8) | (bytes[offset + 2] << 16) |
                                      (static_cast<std::uint32_t>(bytes[offset + 3]) << 24));
}

// The text the tool finds at a file offset: up to its NUL, or absent when it
// does not end inside the file.
std::string text_at(const Bytes& bytes, std::uint64_t offset) {
    if (offset >= bytes.size()) return "(null)";
    const auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(offset);
    const auto nul = std::find(begin, bytes.end(), 0);
    return nul == bytes.end() ? "(null)" : std::string(begin, nul);
}

// Splits the report into its sections, in order, so that each check sees
// only its own part and nothing stands between them unchecked.
class ReportCursor {
public:
    explicit ReportCursor(const std::string& report) : report_(report) {}

    // The text from here up to and including `end`; empty (and a failure)
    // when `end` does not follow.
    std::string take_through(const std::string& end) {
        const std::size_t found = report_.find(end, at_);
        if (found == std::string::npos) {
            ADD_FAILURE() << "missing " << end << " after offset " << at_;
            return {};
        }
        std::string piece = report_.substr(at_, found + end.size() - at_);
        at_ = found + end.size();
        return piece;
    }

    // The text from here up to, not including, `next`, or to the end.
    std::string take_until(const std::string& next) {
        const std::size_t found = report_.find(next, at_);
        std::string piece = report_.substr(at_, found == std::string::npos ? std::string::npos : found - at_);
        at_ = found == std::string::npos ? report_.size() : found;
        return piece;
    }

    // Takes `expected` when the report goes on with it; otherwise a failure
    // that shows what stands there instead.
    void expect_next(const std::string& expected, const std::string& what) {
        const std::string actual = report_.substr(at_, expected.size());
        EXPECT_EQ(actual, expected) << what;
        if (actual == expected)
            at_ += expected.size();
        else
            at_ = report_.size();
    }

    bool starts_with(const std::string& text) const { return report_.compare(at_, text.size(), text) == 0; }
    std::string rest() const { return report_.substr(at_); }

private:
    const std::string& report_;
    std::size_t at_ = 0;
};

// --- ELF header ---------------------------------------------------------

std::uint32_t type_number(const std::string& readelf_type) {
    static const std::map<std::string, std::uint32_t> kTypes{
        {"NONE", 0}, {"REL", 1}, {"EXEC", 2}, {"DYN", 3}, {"CORE", 4}};
    return kTypes.at(readelf_type.substr(0, readelf_type.find(' ')));
}

std::string type_line(std::uint32_t e_type) {
    static const std::map<std::uint32_t, std::string> kLines{{0, "NONE (None)"},
                                                             {1, "REL (Relocatable File)"},
                                                             {2, "EXEC (Executable file)"},
                                                             {3, "DYN (Shared object file)"},
                                                             {4, "CORE (Core file)"}};
    const auto line = kLines.find(e_type);
    return line == kLines.end() ? "Unknown (Unknown)" : line->second;
}

std::uint32_t machine_number(const std::string& readelf_machine) {
    static const std::map<std::string, std::uint32_t> kMachines{
        {"Intel 80386", 3}, {"MIPS R3000", 8}, {"PowerPC", 20}, {"ARM", 40}, {"RISC-V", 243}};
    const auto found = kMachines.find(readelf_machine);
    if (found == kMachines.end()) ADD_FAILURE() << "no machine number known for readelf's " << readelf_machine;
    return found == kMachines.end() ? 0 : found->second;
}

std::string os_abi_text(const std::string& readelf_os_abi) {
    // readelf's name for OS/ABI 3 is "UNIX - GNU"; the tool's is "UNIX - Linux".
    if (readelf_os_abi == "UNIX - GNU") return "UNIX - Linux";
    return readelf_os_abi;
}

// The seven identification lines. e_type and e_machine are 16-bit fields:
// in a big-endian file the tool reads them byte-swapped, so a shared object
// (3) has e_type 0x300 and MIPS (8) has e_machine 0x800, both without a name.
void expect_header_lines(const ReadelfView& view, ReportCursor& cursor) {
    const ReadelfHeader& h = view.header;
    std::uint32_t e_type = type_number(h.type);
    std::uint32_t e_machine = machine_number(h.machine);
    if (h.big_endian()) {
        e_type = swapped16(e_type);
        e_machine = swapped16(e_machine);
    }
    const std::string expected = "Type:\t\t" + type_line(e_type) + "\nMachine:\t" +
                                 std::string(machine_name(static_cast<std::uint16_t>(e_machine))) +
                                 "\nClass:\t\tELF32\nData:\t\t" + h.data + "\nVersion:\t1 (current)\nOS/ABI:\t\t" +
                                 os_abi_text(h.os_abi) + "\nABI Version:\t" + std::to_string(h.abi_version) + "\n";
    cursor.expect_next(expected, "ELF header lines");
}

// --- sections -----------------------------------------------------------

std::string section_type_for(const std::string& readelf_type) {
    static const std::map<std::string, std::uint32_t> kTypes{
        {"NULL", 0},    {"PROGBITS", 1}, {"SYMTAB", 2}, {"STRTAB", 3}, {"RELA", 4},   {"HASH", 5},
        {"DYNAMIC", 6}, {"NOTE", 7},     {"NOBITS", 8}, {"REL", 9},    {"SHLIB", 10}, {"DYNSYM", 11},
    };
    // Every other type readelf names (INIT_ARRAY, GNU_HASH, ARM_EXIDX,
    // MIPS_DWARF, ...) has a number above 11.
    const auto known = kTypes.find(readelf_type);
    return std::string(section_type_text(known == kTypes.end() ? 12 : known->second));
}

std::string section_flags_for(const std::string& letters) {
    std::string flags;
    if (letters.find('W') != std::string::npos) flags += " SHF_WRITE";
    if (letters.find('A') != std::string::npos) flags += " SHF_ALLOC";
    if (letters.find('X') != std::string::npos) flags += " SHF_EXECINSTR";
    return flags;
}

void expect_section_block(const ReadelfSection& s, const std::string& block) {
    SCOPED_TRACE("section " + std::to_string(s.index) + " " + s.name + "\n" + block);
    EXPECT_EQ(field(block, "Section name: "), s.name);
    EXPECT_EQ(field(block, "Type: "), section_type_for(s.type));
    EXPECT_EQ(field(block, "Flags:"), section_flags_for(s.flags));
    EXPECT_EQ(field(block, "Virtual addr at execution: "), hex_text(s.address));
    EXPECT_EQ(field(block, "Offset in file: "), hex_text(s.offset));
    EXPECT_EQ(field(block, "Size: "), hex_text(s.size));
    EXPECT_EQ(field(block, "Section header link: "), signed_text(s.link));
    EXPECT_EQ(field(block, "Additional information: "), signed_text(s.info));
    EXPECT_EQ(field(block, "Alignment: "), signed_text(s.alignment));
    EXPECT_EQ(field(block, "Entry size if section holds table: "), signed_text(s.entry_size));
}

void expect_sections(const ReadelfView& view, ReportCursor& cursor) {
    const std::uint32_t count = view.header.section_header_count;
    if (count == 0) return cursor.expect_next("No sections! \n", "section report");
    cursor.expect_next("Total " + std::to_string(count) + " sections! \n", "section count");
    const std::string sections = cursor.take_through(banner_text("end"));
    const std::vector<std::string> blocks = numbered_blocks(sections);
    ASSERT_EQ(blocks.size(), count) << sections;
    EXPECT_EQ(blocks[0], "Special section, index: 0 \n");
    ASSERT_EQ(view.sections.size() + 1, count);
    for (const ReadelfSection& s : view.sections) expect_section_block(s, blocks[s.index]);
    EXPECT_EQ(sections.find(kDamaged), std::string::npos);
}

// --- debug-info summary -------------------------------------------------

// The first unit of ".debug_info". Its header is read in the DWARF 2 to 4
// layout. A DWARF 5 header holds the unit type and address size where that
// layout has the abbreviation offset, and the offset itself one byte
// later: the tool shows the bytes it finds there, and takes the offset's top
// byte (0 for the first unit) as the entry's code, which names no entry.
void expect_debug_summary(const ReadelfView& view, const std::string& summary) {
    if (!view.section(".debug_info")) {
        EXPECT_EQ(summary, "");
        return;
    }
    ASSERT_TRUE(view.first_unit) << "readelf shows no unit";
    const ReadelfUnit& unit = *view.first_unit;
    SCOPED_TRACE("debug-info summary\n" + summary);
    const auto header_lines = [&](std::uint32_t abbrev_offset, std::uint32_t pointer_size) {
        return banner_text("") + "Length of Compilation Unit Info: " + signed_text(unit.length) +
               " \nDWARF version number: " + std::to_string(unit.version) +
               " \nOffset Into Abbrev. Section: " + signed_text(abbrev_offset) +
               " \nPointer Size (in bytes): " + std::to_string(pointer_size) + " \n";
    };
    if (unit.version >= 5) {
        ASSERT_EQ(unit.abbrev_offset >> 24, 0u) << "a code other than 0: not predicted";
        EXPECT_EQ(summary, header_lines(unit.unit_type | unit.pointer_size << 8 | (unit.abbrev_offset & 0xffff) << 16,
                                        (unit.abbrev_offset >> 16) & 0xff));
        return;
    }
    EXPECT_TRUE(summary.starts_with(header_lines(unit.abbrev_offset, unit.pointer_size) + unit.tag + " \n"));
    EXPECT_EQ(summary.find(kDamaged), std::string::npos);
}

// --- program headers ----------------------------------------------------

void expect_segment_block(const ReadelfSegment& s, const std::string& block) {
    static const std::map<std::string, std::string> kTypes{
        {"NULL", "PT_NULL"},       {"LOAD", "PT_LOAD, loadable segment"},
        {"DYNAMIC", "PT_DYNAMIC"}, {"INTERP", "PT_INTERP"},
        {"NOTE", "PT_NOTE"},       {"SHLIB", "PT_SHLIB"},
        {"PHDR", "PT_PHDR"},
    };
    SCOPED_TRACE("segment " + s.type + "\n" + block);
    // Other types (GNU_STACK, ARM_EXIDX, MIPS REGINFO = 0x70000000, ...).
    std::string type = "PT_BOGUS";
    if (const auto known = kTypes.find(s.type); known != kTypes.end())
        type = known->second;
    else if (s.type == "REGINFO")
        type = "PT_LOPROC/REGINFO";
    EXPECT_EQ(field(block, "Type:\t"), type);
    EXPECT_EQ(field(block, "Offset in file: "), hex_text(s.offset));
    EXPECT_EQ(field(block, "Virtual address: "), hex_text(s.virtual_address));
    EXPECT_EQ(field(block, "Physical address: "), hex_text(s.physical_address));
    EXPECT_EQ(field(block, "Size in file: "), hex_text(s.file_size));
    EXPECT_EQ(field(block, "Size in memory: "), hex_text(s.memory_size));
    std::string flags;
    if (s.flags[2] == 'E') flags += " PF_X";
    if (s.flags[1] == 'W') flags += " PF_W";
    if (s.flags[0] == 'R') flags += " PF_R";
    EXPECT_EQ(field(block, "Flags:"), flags);
    EXPECT_EQ(field(block, "Alignment: "), hex_text(s.alignment));
}

void expect_segments(const ReadelfView& view, ReportCursor& cursor) {
    const std::uint32_t count = view.header.program_header_count;
    if (count == 0) return cursor.expect_next("No segment! \n", "program header report");
    cursor.expect_next(kRule + "\nTotal " + std::to_string(count) + " segments! \n", "segment count");
    const std::string segments = cursor.take_through(banner_text("segment end"));
    const std::vector<std::string> blocks = numbered_blocks(segments);
    ASSERT_EQ(blocks.size(), count) << segments;
    ASSERT_EQ(view.segments.size(), count);
    for (std::size_t i = 0; i < count; ++i) expect_segment_block(view.segments[i], blocks[i]);
}

// --- dynamic section ----------------------------------------------------

struct DynamicTables {
    // Where the tool reads each table: the DT_ value itself, as a file offset.
    std::optional<std::uint32_t> strtab, symtab, rel;
    std::uint32_t relsz = 0, relent = 0;

    explicit DynamicTables(const ReadelfView& view)
        : strtab(view.last_dynamic_value(DT_STRTAB)),
          symtab(view.last_dynamic_value(DT_SYMTAB)),
          rel(view.last_dynamic_value(DT_REL)),
          relsz(view.last_dynamic_value(DT_RELSZ).value_or(0)),
          relent(view.last_dynamic_value(DT_RELENT).value_or(0)) {}
};

// True when a table's address is also its file offset, so that the tool,
// reading the address as an offset, reads the table readelf reads.
bool read_in_place(const ReadelfView& view, std::optional<std::uint32_t> address) {
    return address && view.file_offset_of(*address) == *address;
}

const ReadelfSegment* first_segment(const ReadelfView& view, const std::string& type) {
    for (const ReadelfSegment& s : view.segments) {
        if (s.type == type) return &s;
    }
    return nullptr;
}

// The name the dynamic report shows for the DT_NEEDED or DT_SONAME entry at
// `index` of the table: readelf's, where DT_STRTAB is read in place; else
// the text at DT_STRTAB + d_val taken as a file offset (d_val read from the
// file, since readelf shows only the name).
std::string dynamic_name(const ReadelfView& view, const Bytes& bytes, const DynamicTables& tables, std::size_t index) {
    const ReadelfDynamicEntry& entry = view.dynamic[index];
    if (!tables.strtab) return "(null)";
    if (read_in_place(view, tables.strtab)) return entry.name;
    const std::uint64_t d_val = little_endian_word(bytes, first_segment(view, "DYNAMIC")->offset + 8 * index + 4);
    return text_at(bytes, std::uint64_t{*tables.strtab} + d_val);
}

// What the tool's text for one entry must be. Tags with a number show
// readelf's value in hex, behind the tag's name and the tool's own label;
// tags without one show "unused"; tags outside the tool's list nothing.
struct ExpectedEntry {
    std::string text;        // the whole text, or its start when `value_tail` is set
    std::string value_tail;  // ": 0x<value> \n"
};

ExpectedEntry expected_dynamic_entry(const ReadelfDynamicEntry& entry, const std::string& name) {
    static const std::vector<std::uint32_t> kValueTags{4, 5, 6, 7, 8, 9, 10, 11, 17, 18, 19};
    static const std::vector<std::uint32_t> kUnusedTags{2,  3,  12, 13, 15,         16,        20,
                                                        21, 22, 23, 24, 0x70000000, 0x7fffffff};
    if (entry.tag == DT_NEEDED) return {"DT_NEEDED, needed library: " + name, ""};
    if (entry.tag == DT_SONAME) return {"DT_SONAME, shared object name: " + name + " \n", ""};
    if (std::find(kUnusedTags.begin(), kUnusedTags.end(), entry.tag) != kUnusedTags.end()) {
        return {"DT_" + entry.type + ", unused \n", ""};
    }
    if (std::find(kValueTags.begin(), kValueTags.end(), entry.tag) != kValueTags.end()) {
        EXPECT_TRUE(entry.value) << "readelf shows no number for " << entry.type;
        return {"DT_" + entry.type + ", ", ": " + hex_text(entry.value.value_or(0)) + " \n"};
    }
    return {"", ""};
}

void expect_dynamic(const ReadelfView& view, const Bytes& bytes, ReportCursor& cursor) {
    const std::string end = banner_text("dynamic end");
    if (!first_segment(view, "DYNAMIC")) return cursor.expect_next(end, "dynamic report without PT_DYNAMIC");
    cursor.expect_next(kRule, "dynamic report");
    const std::string dynamic = cursor.take_through(end);
    const DynamicTables tables(view);
    std::size_t at = 0;
    for (std::size_t i = 0; i < view.dynamic.size(); ++i) {
        const ReadelfDynamicEntry& entry = view.dynamic[i];
        const std::size_t separator = dynamic.find(kSeparator, at);
        ASSERT_NE(separator, std::string::npos) << "entry " << i << " (" << entry.type << ") missing\n" << dynamic;
        const std::string text = dynamic.substr(at, separator - at);
        at = separator + kSeparator.size();
        const ExpectedEntry expected = expected_dynamic_entry(entry, dynamic_name(view, bytes, tables, i));
        if (expected.value_tail.empty()) {
            EXPECT_EQ(text, expected.text) << "dynamic entry " << i << " (" << entry.type << ")";
        } else {
            EXPECT_TRUE(text.starts_with(expected.text) && text.ends_with(expected.value_tail))
                << "dynamic entry " << i << " is \"" << text << "\"; readelf: " << entry.type << " "
                << hex_text(entry.value.value_or(0));
        }
    }
    EXPECT_EQ(dynamic.substr(at), end) << "entries after readelf's last";
}

// --- relocations --------------------------------------------------------

// The dynamic relocation entries readelf lists, by the file offset they
// occupy in the file.
std::map<std::uint64_t, ReadelfRelocation> relocations_by_place(const ReadelfView& view) {
    std::map<std::uint64_t, ReadelfRelocation> by_place;
    for (const ReadelfRelocationTable& table : view.relocations) {
        const ReadelfSection* section = view.section(table.section);
        if (!section || section->type != "REL") continue;
        for (std::size_t i = 0; i < table.entries.size(); ++i) by_place[table.file_offset + 8 * i] = table.entries[i];
    }
    return by_place;
}

std::string relocation_line(std::uint32_t offset, std::uint32_t info, const std::string& symbol_name) {
    const std::uint32_t type = info & 0xff;
    std::string line = hex_text(offset) + ": \t " + hex_text(info >> 8) + " \t " + hex_text(type) + " \t";
    // Types 2 and 21 carry ARM names on every machine.
    if (type == 21) line += "R_ARM_GLOB_DAT\t " + symbol_name;
    if (type == 2) line += "R_ARM_ABS32\t " + symbol_name;
    return line + kSeparator;
}

void expect_relocations(const ReadelfView& view, const Bytes& bytes, ReportCursor& cursor) {
    const std::string expected = expected_relocation_section(view, bytes);
    if (expected.empty()) {
        EXPECT_FALSE(cursor.starts_with(kRelocationBanner)) << "a relocation section without DT_REL";
        return;
    }
    cursor.expect_next(expected, "relocation report");
}

// --- hash table ---------------------------------------------------------

// A table the linker built holds every dynamic symbol but the first on
// exactly one chain, each in the bucket its name hashes to: the report
// names each once and marks none. Where DT_SYMTAB is an address beyond the
// file, the tool finds no names and prints each as absent.
void expect_hash_report(const ReadelfView& view, ReportCursor& cursor) {
    const ReadelfSection* hash = nullptr;
    for (const ReadelfSection& s : view.sections) {
        if (s.type == "HASH") {
            hash = &s;
            break;
        }
    }
    if (!hash) {
        EXPECT_FALSE(cursor.starts_with(kHashBanner)) << "a hash report without an SHT_HASH section";
        return;
    }
    cursor.expect_next(kHashBanner, "hash report");
    const std::string report = cursor.take_through(banner_text("hash end"));
    EXPECT_EQ(report.find("Changed."), std::string::npos) << report;
    EXPECT_EQ(report.find(kDamaged), std::string::npos) << report;
    std::vector<std::string> names;
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t first = line.find(": \t 0x");
        if (first == std::string::npos) continue;
        std::size_t at = line.find(" \t ", first + 3);
        for (std::size_t next; at != std::string::npos && (next = line.find(" \t ", at + 3)) != std::string::npos;
             at = next) {
            names.push_back(line.substr(at + 3, next - at - 3));
        }
    }
    ASSERT_TRUE(view.dynsym) << "an SHT_HASH section without .dynsym";
    const DynamicTables tables(view);
    std::vector<std::string> expected;
    for (const ReadelfSymbol& symbol : *view.dynsym) {
        if (symbol.index == 0) continue;
        expected.push_back(read_in_place(view, tables.symtab) ? symbol.name.substr(0, symbol.name.find('@'))
                                                              : "(null)");
    }
    std::sort(names.begin(), names.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
}

// --- symbols ------------------------------------------------------------

std::string symbol_type_for(const std::string& readelf_type) {
    static const std::map<std::string, std::string> kTypes{
        {"OBJECT", "STT_OBJECT"}, {"FUNC", "STT_FUNC"}, {"SECTION", "STT_SECTION"}, {"FILE", "STT_FILE"}};
    const auto known = kTypes.find(readelf_type);
    return known == kTypes.end() ? "(null)" : known->second;
}

std::string symbol_binding_for(const ReadelfSymbol& s) {
    if (s.binding == "LOCAL") return "STB_LOCAL";
    if (s.binding == "WEAK") return "STB_WEAK";
    if (s.binding == "GLOBAL" && s.section != "UND" && s.section != "COM") return "STB_GLOBAL";
    return "(null)";
}

std::uint32_t visibility_number(const std::string& visibility) {
    static const std::map<std::string, std::uint32_t> kVisibility{
        {"DEFAULT", 0}, {"INTERNAL", 1}, {"HIDDEN", 2}, {"PROTECTED", 3}};
    return kVisibility.at(visibility);
}

std::string section_index_for(const std::string& ndx) {
    if (ndx == "UND") return "SHN_UNDEF";
    if (ndx == "ABS") return "SHN_ABS";
    if (ndx == "COM") return "SHN_COMMON";
    static const std::map<std::string, std::uint32_t> kMipsIndices{
        {"ANSI_COM", 0xff00}, {"SCOM", 0xff03}, {"SUND", 0xff04}};
    if (const auto mips = kMipsIndices.find(ndx); mips != kMipsIndices.end()) return hex_text(mips->second);
    if (const auto open = ndx.find("[0x"); open != std::string::npos) {  // "PRC[0xff01]", "OS [0xff20]"
        return hex_text(static_cast<std::uint32_t>(std::stoul(ndx.substr(open + 3), nullptr, 16)));
    }
    return hex_text(static_cast<std::uint32_t>(std::stoul(ndx)));
}

void expect_symbol_block(const ReadelfSymbol& s, const std::string& block) {
    SCOPED_TRACE("symbol " + std::to_string(s.index) + " " + s.name + "\n" + block);
    // readelf names a section symbol after its section; the symbol's own name is empty.
    if (s.type != "SECTION") {
        EXPECT_EQ(field(block, "Name:\t"), s.name);
    }
    EXPECT_EQ(field(block, "Value:\t"), hex_text(s.value));
    EXPECT_EQ(field(block, "Size:\t"), hex_text(s.size));
    EXPECT_EQ(field(block, "Bind:\t"), symbol_binding_for(s));
    EXPECT_EQ(field(block, "Type:\t"), symbol_type_for(s.type));
    const std::string other = field(block, "Other:\t");
    if (s.other_bits) {
        // readelf names the further bits in words; the visibility bits must agree.
        EXPECT_EQ(std::stoul(other, nullptr, 16) & 3u, visibility_number(s.visibility)) << other;
    } else {
        EXPECT_EQ(other, hex_text(visibility_number(s.visibility)));
    }
    EXPECT_EQ(field(block, "Section index:\t"), section_index_for(s.section));
}

void expect_symbols(const ReadelfView& view, ReportCursor& cursor) {
    bool has_symtab = false;
    for (const ReadelfSection& s : view.sections) has_symtab = has_symtab || s.type == "SYMTAB";
    if (!has_symtab) {
        EXPECT_EQ(cursor.rest(), "") << "a symbol report without SHT_SYMTAB";
        return;
    }
    ASSERT_TRUE(view.symtab) << "readelf lists no .symtab";
    const std::vector<ReadelfSymbol>& symbols = *view.symtab;
    cursor.expect_next(kRule + "\nTotal " + std::to_string(symbols.size()) + " symbols! \n", "symbol count");
    const std::string report = cursor.take_through(banner_text("symbol end"));
    EXPECT_EQ(cursor.rest(), "") << "the symbol report comes last";
    const std::vector<std::string> blocks = numbered_blocks(report);
    ASSERT_EQ(blocks.size(), symbols.size());
    for (const ReadelfSymbol& s : symbols) expect_symbol_block(s, blocks[s.index]);
}

// --- console ------------------------------------------------------------

// The interpreter from PT_INTERP; the needed libraries from the SHT_DYNAMIC
// section, DT_STRTAB translated through the first PT_LOAD segment, which
// finds readelf's names whenever that segment holds the string table.
void expect_console(const ReadelfView& view, const std::string& console) {
    std::string expected;
    if (view.interpreter) expected += "Interpreter:\t" + *view.interpreter + "\n";
    const bool has_dynamic_section = std::any_of(view.sections.begin(), view.sections.end(),
                                                 [](const ReadelfSection& s) { return s.type == "DYNAMIC"; });
    if (has_dynamic_section) {
        expected += "Dependancies:\n";
        const bool needs = std::any_of(view.dynamic.begin(), view.dynamic.end(),
                                       [](const ReadelfDynamicEntry& e) { return e.tag == DT_NEEDED; });
        if (needs) {
            const auto strtab = view.last_dynamic_value(DT_STRTAB);
            const ReadelfSegment* load = first_segment(view, "LOAD");
            ASSERT_TRUE(load && strtab &&
                        view.file_offset_of(*strtab) == *strtab - load->virtual_address + load->offset)
                << "the dynamic string table lies outside the first PT_LOAD segment: not predicted";
        }
        for (const ReadelfDynamicEntry& entry : view.dynamic) {
            if (entry.tag == DT_NEEDED) expected += "\t" + entry.name + "\n";
        }
    }
    EXPECT_EQ(console, expected);
}

// --- big-endian files -----------------------------------------------------

// How many whole records of a table lie inside the file.
std::uint32_t records_inside(std::uint64_t table, std::uint32_t count, std::uint32_t size, std::uint64_t file_size) {
    std::uint32_t inside = 0;
    while (inside < count && table + std::uint64_t{size} * (inside + 1) <= file_size) ++inside;
    return inside;
}

// A big-endian file read little-endian: the counts and table offsets come
// out byte-swapped. When both swapped tables lie wholly outside the file
// (as they do for files far smaller than the swapped offsets), the tool
// finds no section or segment at all, and the whole report is known: the
// counts, the damage marker, and the closing lines of each report.
void expect_big_endian_report(const ReadelfView& view, const Bytes& bytes, ReportCursor& cursor, const ReportRun& run) {
    const std::uint32_t shnum = swapped16(view.header.section_header_count);
    const std::uint32_t phnum = swapped16(view.header.program_header_count);
    const std::uint64_t shoff = swapped32(view.header.section_header_offset);
    const std::uint64_t phoff = swapped32(view.header.program_header_offset);
    const std::uint32_t sections_inside = records_inside(shoff, shnum, 40, bytes.size());
    const std::uint32_t segments_inside = records_inside(phoff, phnum, 32, bytes.size());
    ASSERT_EQ(sections_inside + segments_inside, 0u) << "swapped tables that lie inside the file: not predicted";

    std::string expected = shnum == 0
                               ? "No sections! \n"
                               : "Total " + std::to_string(shnum) + " sections! \n" + kDamaged + banner_text("end");
    expected += phnum == 0 ? "No segment! \n"
                           : kRule + "\nTotal " + std::to_string(phnum) + " segments! \n" + kDamaged +
                                 banner_text("segment end");
    expected += banner_text("dynamic end");
    cursor.expect_next(expected, "report of a big-endian file");
    EXPECT_EQ(cursor.rest(), "");
    EXPECT_EQ(run.console, "");
}

}  // namespace

ReportRun report_on(const ScratchDir& dir, const std::string& file) {
    const RunResult r = run_tool(dir, {file});
    return {r.status, without_carriage_returns(dir.read_text("out.txt")), r.out, r.err};
}

std::string expected_relocation_section(const ReadelfView& view, const Bytes& bytes) {
    const DynamicTables tables(view);
    if (!first_segment(view, "DYNAMIC") || !tables.rel || tables.relent == 0) return "";
    const std::uint32_t count = tables.relsz / tables.relent;
    std::string expected = kRelocationBanner;
    if (read_in_place(view, tables.rel)) {
        const auto by_place = relocations_by_place(view);
        for (std::uint32_t i = 0; i < count; ++i) {
            const auto entry = by_place.find(std::uint64_t{*tables.rel} + 8 * i);
            if (entry == by_place.end()) {
                ADD_FAILURE() << "readelf lists no relocation at " << hex_text(*tables.rel + 8 * i);
                return "";
            }
            const ReadelfRelocation& r = entry->second;
            const auto type = static_cast<std::uint32_t>(r.info & 0xff);
            if ((type == 2 || type == 21) &&
                !(read_in_place(view, tables.symtab) && read_in_place(view, tables.strtab))) {
                ADD_FAILURE() << "a named relocation whose symbol tables are not read in place: not predicted";
            }
            expected += relocation_line(r.offset, static_cast<std::uint32_t>(r.info), r.symbol);
        }
    } else {
        // DT_REL is an address that the tool reads as a file offset; the
        // entries that lie inside the file there are not relocations.
        const std::uint32_t inside = records_inside(*tables.rel, count, 8, bytes.size());
        if (inside != 0) ADD_FAILURE() << "DT_REL read as an offset lands inside the file: not predicted";
        if (count != 0) expected += kDamaged;
    }
    return expected + banner_text("rel end");
}

std::vector<std::string> reported_needed(const std::string& report) {
    std::vector<std::string> names;
    const std::string prefix = "DT_NEEDED, needed library: ";
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(prefix)) names.push_back(line.substr(prefix.size()));
    }
    return names;
}

void expect_report_matches_readelf(const ReadelfView& view, const Bytes& bytes, const ReportRun& run) {
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.errors, "") << "the tool wrote to the error stream";
    ReportCursor cursor(run.report);
    expect_header_lines(view, cursor);
    if (view.header.big_endian()) return expect_big_endian_report(view, bytes, cursor, run);

    expect_sections(view, cursor);
    if (::testing::Test::HasFatalFailure()) return;
    const std::string segment_start = view.header.program_header_count == 0 ? "No segment! \n" : kRule + "\nTotal ";
    expect_debug_summary(view, cursor.take_until(segment_start));
    expect_segments(view, cursor);
    if (::testing::Test::HasFatalFailure()) return;
    expect_dynamic(view, bytes, cursor);
    if (::testing::Test::HasFatalFailure()) return;
    expect_relocations(view, bytes, cursor);
    expect_hash_report(view, cursor);
    expect_symbols(view, cursor);
    expect_console(view, run.console);
}

}  // namespace quorvix::test
