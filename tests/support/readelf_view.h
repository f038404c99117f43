// What readelf says about a file, parsed from its `-W` listings, so that a
// test can hold the tool's report against an independent reading of the
// same bytes. readelf honours the file's byte order; the values here are the
// file's true values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace quorvix::test {

struct ReadelfHeader {
    std::string elf_class;  // "ELF32", "ELF64"
    std::string type;       // "DYN (Shared object file)"
    std::string machine;    // "ARM", "MIPS R3000", ...
    std::string data;       // "2's complement, little endian"
    std::string os_abi;     // "UNIX - System V"
    std::uint32_t abi_version = 0;
    std::uint32_t program_header_offset = 0;
    std::uint32_t section_header_offset = 0;
    std::uint32_t program_header_count = 0;
    std::uint32_t section_header_count = 0;

    bool big_endian() const { return data.find("big endian") != std::string::npos; }
};

struct ReadelfSection {
    std::uint32_t index = 0;
    std::string name;
    std::string type;  // "PROGBITS", "MIPS_DWARF", ...
    std::uint32_t address = 0, offset = 0, size = 0, entry_size = 0;
    std::string flags;  // the letters, "WA", "AX", ...
    std::uint32_t link = 0, info = 0, alignment = 0;
};

struct ReadelfSegment {
    std::string type;  // "LOAD", "GNU_STACK", ...
    std::uint32_t offset = 0, virtual_address = 0, physical_address = 0, file_size = 0, memory_size = 0;
    std::string flags;  // three columns: R, W, E or blanks
    std::uint32_t alignment = 0;
};

struct ReadelfSymbol {
    std::uint32_t index = 0;
    std::uint32_t value = 0, size = 0;
    std::string type, binding, visibility;
    bool other_bits = false;  // st_other holds more than the visibility
    std::string section;      // "UND", "ABS", "COM", a number, or "PRC[0xff00]"-like
    std::string name;         // of a dynamic symbol with its version: "answer@@VERS_2", "puts@GLIBC_2.0 (2)"

    // The name without the version readelf appends to a dynamic symbol's.
    std::string bare_name() const;
    // That version as readelf shows it, "@@VERS_2" (the default one) or
    // "@GLIBC_2.0"; empty when the symbol has none.
    std::string version() const;
};

struct ReadelfDynamicEntry {
    std::uint32_t tag = 0;
    std::string type;                    // "NEEDED", "STRTAB", ...
    std::optional<std::uint32_t> value;  // when readelf shows a number
    std::string name;                    // the bracketed library name or soname
};

struct ReadelfRelocation {
    std::uint32_t offset = 0;
    std::uint64_t info = 0;          // r_info, of either class
    std::uint32_t symbol_index = 0;  // taken from it: r_info >> 8 in ELF32, >> 32 in ELF64
    std::string type;
    std::string symbol;  // without any "@version"; empty when none is named
};

struct ReadelfRelocationTable {
    std::string section;  // ".rel.dyn"
    std::uint32_t file_offset = 0;
    std::vector<ReadelfRelocation> entries;
};

struct ReadelfUnit {
    std::uint32_t length = 0;
    std::uint32_t version = 0;
    std::uint32_t abbrev_offset = 0;
    std::uint32_t pointer_size = 0;
    std::uint32_t unit_type = 0;  // DWARF 5 only
    std::string tag;
};

struct ReadelfView {
    ReadelfHeader header;
    std::vector<ReadelfSection> sections;  // without the null section 0
    std::vector<ReadelfSegment> segments;
    std::optional<std::string> interpreter;
    std::optional<std::vector<ReadelfSymbol>> symtab;  // the ".symtab" table
    std::optional<std::vector<ReadelfSymbol>> dynsym;  // the ".dynsym" table
    std::vector<ReadelfDynamicEntry> dynamic;          // up to, without, the first DT_NULL
    std::vector<ReadelfRelocationTable> relocations;   // REL and RELA tables alike
    std::optional<ReadelfUnit> first_unit;             // of .debug_info

    const ReadelfSection* section(const std::string& name) const;
    // The value of the last entry with `tag`, as a scan over the whole table keeps it.
    std::optional<std::uint32_t> last_dynamic_value(std::uint32_t tag) const;
    // Where a virtual address lies in the file, through the PT_LOAD segment
    // whose file image holds it.
    std::optional<std::uint32_t> file_offset_of(std::uint32_t address) const;
};

// One dynamic relocation of a linked file with the symbol it names looked up
// in .dynsym: what the loader binds it to, whatever the symbol's index.
struct ResolvedRelocation {
    std::string table;  // ".rel.dyn"
    std::uint32_t offset = 0;
    std::string type;
    std::string name;     // empty for a relocation without a symbol
    std::string version;  // as ReadelfSymbol::version
    std::uint32_t value = 0;

    bool operator==(const ResolvedRelocation&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ResolvedRelocation& relocation);

// Every relocation of every table, in file order. In a linked file each
// relocation table refers to .dynsym; an index beyond it is a test failure.
std::vector<ResolvedRelocation> resolved_relocations(const ReadelfView& view);

// Parses `readelf -h -S -l -s -d -r -W` (and `--debug-dump=info`, when given).
ReadelfView parse_readelf(const std::string& listing, const std::string& debug_info_dump = "");

// Runs readelf on `file` in `dir` and parses what it prints; a failure of
// readelf is a test failure.
ReadelfView read_with_readelf(const std::filesystem::path& dir, const std::string& file);

}  // namespace quorvix::test
