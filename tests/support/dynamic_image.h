// Shared objects with a dynamic table whose string, symbol and REL tables
// lie at fixed offsets, so that a test can write those offsets into dynamic
// entries and expected report text as plain numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/elf_builder.h"

namespace quorvix::test {

inline constexpr std::uint32_t kStringsAt = 0x100;      // up to 0x40 bytes
inline constexpr std::uint32_t kSymbolsAt = 0x140;      // up to 8 symbols
inline constexpr std::uint32_t kRelocationsAt = 0x1c0;  // up to 8 entries
inline constexpr std::uint32_t kDynamicAt = 0x200;

// The default string table: "libc.so" at 1, "libm.so" at 9, then "sym1" to
// "sym5", which name symbols 1 to 5 of the default symbol table.
inline constexpr std::uint32_t kLibcName = 1;
inline constexpr std::uint32_t kLibmName = 9;

struct Relocation {
    std::uint32_t r_offset;
    std::uint32_t r_info;
};

struct DynamicImage {
    std::string strings = std::string("\0libc.so\0libm.so\0sym1\0sym2\0sym3\0sym4\0sym5\0", 42);
    std::vector<Symbol> symbols = {{}, {17}, {22}, {27}, {32}, {37}};
    std::vector<Relocation> relocations;
    std::vector<DynamicEntry> dynamic;  // written as given: add DT_NULL yourself

    bool dynamic_segment = true;             // PT_DYNAMIC at kDynamicAt
    bool dynamic_section = true;             // SHT_DYNAMIC ".dynamic" at kDynamicAt
    bool load_segment = true;                // PT_LOAD with p_vaddr = p_offset = 0
    std::optional<std::string> interpreter;  // PT_INTERP ".interp" after the dynamic table

    ElfBuilder builder() const;
    Bytes build() const { return builder().build(); }
};

// Pads the body with zeros so that the next bytes appended land at `offset`.
void pad_to(ElfBuilder& elf, std::uint32_t offset);

std::string relocation_bytes(const std::vector<Relocation>& relocations);

// Appends `data` to a built file and returns its offset.
std::uint32_t append_to_file(Bytes& file, const std::string& data);

// The file offset of field `field_offset` of program header `index`.
std::size_t program_header_field(const Bytes& file, std::uint32_t index, std::size_t field_offset);
// The same for a section header.
std::size_t section_header_field(const Bytes& file, std::uint32_t index, std::size_t field_offset);

}  // namespace quorvix::test
