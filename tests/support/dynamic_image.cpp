/*
 * Lays out a small dynamic object whose string table, symbol table, REL entries and dynamic table
 * start at the fixed offsets kStringsAt, kSymbolsAt, kRelocationsAt and kDynamicAt, with zero
 * padding between them. After these tables it adds optional interpreter text, then the segments
 * and sections that describe these ranges. pad_to keeps the layout fixed: a table that grows past
 * the next offset throws instead of shifting what follows. The remaining helpers append raw data
 * to an already built file and find where a program or section header field lies, using the 32-bit
 * header positions that ElfBuilder::build writes.
 */
#include "support/dynamic_image.h"

#include <stdexcept>

namespace quorvix::test {

void pad_to(ElfBuilder& elf, std::uint32_t offset) {
    // Appending an empty string adds nothing and returns the current file offset, so this reads
    // the end. Example: 42 bytes of strings placed at 0x100 end at 0x12a, so 0x16 zeros are added
    // to reach 0x140.
    const std::uint32_t end = elf.append("");
    if (end > offset) throw std::logic_error("fixture contents overlap");
    elf.append(std::string(offset - end, '\0'));
}

std::string relocation_bytes(const std::vector<Relocation>& relocations) {
    std::vector<std::uint32_t> words;
    for (const Relocation& r : relocations) {
        // Each entry becomes two 32-bit words (8 bytes), matching the 8-per-relocation size and
        // entsize of .rel.dyn below.
        words.push_back(r.r_offset);
        words.push_back(r.r_info);
    }
    return word_bytes(words);
}

ElfBuilder DynamicImage::builder() const {
    ElfBuilder elf;
    // The order matters: each pad_to checks that the previous table ended before the next fixed
    // offset.
    pad_to(elf, kStringsAt);
    elf.append(strings);
    pad_to(elf, kSymbolsAt);
    elf.append(symbol_bytes(symbols));
    pad_to(elf, kRelocationsAt);
    elf.append(relocation_bytes(relocations));
    pad_to(elf, kDynamicAt);
    const std::string table = dynamic_bytes(dynamic);
    elf.append(table);
    const auto table_size = static_cast<std::uint32_t>(table.size());

    // Both stay 0 when there is no interpreter; they are then never used.
    std::uint32_t interp_at = 0;
    std::uint32_t interp_size = 0;
    if (interpreter) {
        const std::string text = *interpreter + '\0';
        interp_at = elf.append(text, 4);
        interp_size = static_cast<std::uint32_t>(text.size());
    }
    // The end of the contents before build() adds section and program headers; the PT_LOAD below
    // covers only this range.
    const std::uint32_t end = elf.append("");

    if (interpreter) {
        elf.add_segment({PT_INTERP, interp_at, interp_at, interp_at, interp_size, interp_size, 4, 1});
        elf.add_section({".interp", 1, 2, interp_at, interp_at, interp_size, 0, 0, 1, 0});
    }
    if (load_segment) elf.add_segment({PT_LOAD, 0, 0, 0, end, end, 6, 0x1000});
    if (dynamic_segment)
        elf.add_segment({PT_DYNAMIC, kDynamicAt, kDynamicAt, kDynamicAt, table_size, table_size, 6, 4});
    // add_section returns the new index, which becomes the link of .dynsym (and, through dynsym,
    // of .rel.dyn); each symbol takes 16 bytes.
    const std::uint32_t dynstr = elf.add_section(
        {".dynstr", SHT_STRTAB, 2, kStringsAt, kStringsAt, static_cast<std::uint32_t>(strings.size()), 0, 0, 1, 0});
    const std::uint32_t dynsym = elf.add_section(
        {".dynsym", 11, 2, kSymbolsAt, kSymbolsAt, static_cast<std::uint32_t>(16 * symbols.size()), dynstr, 1, 4, 16});
    elf.add_section({".rel.dyn", 9, 2, kRelocationsAt, kRelocationsAt,
                     static_cast<std::uint32_t>(8 * relocations.size()), dynsym, 0, 4, 8});
    if (dynamic_section)
        elf.add_section({".dynamic", SHT_DYNAMIC, 3, kDynamicAt, kDynamicAt, table_size, dynstr, 0, 4, 8});
    return elf;
}

std::uint32_t append_to_file(Bytes& file, const std::string& data) {
    const auto offset = static_cast<std::uint32_t>(file.size());
    file.insert(file.end(), data.begin(), data.end());
    return offset;
}

std::size_t program_header_field(const Bytes& file, std::uint32_t index, std::size_t field_offset) {
    // e_phoff is read at 28 and entries are 32 bytes, the ELF32 layout; section headers are 40
    // bytes from e_shoff at 32.
    return get_u32(file, 28) + 32 * std::size_t{index} + field_offset;
}

std::size_t section_header_field(const Bytes& file, std::uint32_t index, std::size_t field_offset) {
    return get_u32(file, 32) + 40 * std::size_t{index} + field_offset;
}

}  // namespace quorvix::test
