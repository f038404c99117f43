/*
 * Writes ELF files for both classes, with every field little-endian. The put and get helpers
 * handle fixed-width fields through Bytes::at. Record zero-fills one header or table entry and
 * places fields at class-specific offsets, and the free functions turn symbols, dynamic entries,
 * relocations and words into table bytes. ElfBuilder collects body bytes, sections and segments.
 * Its build() works on a copy: it appends the section name table, the section headers and the
 * program headers after the body, then writes the ELF header in front.
 */
#include "support/elf_builder.h"

#include <cstring>

namespace quorvix::test {

void put_u8(Bytes& bytes, std::size_t offset, std::uint8_t value) { bytes.at(offset) = value; }

void put_u16(Bytes& bytes, std::size_t offset, std::uint16_t value) {
    bytes.at(offset) = static_cast<std::uint8_t>(value);
    bytes.at(offset + 1) = static_cast<std::uint8_t>(value >> 8);
}

void put_u32(Bytes& bytes, std::size_t offset, std::uint32_t value) {
    // Least significant byte first.
    for (int i = 0; i < 4; ++i) bytes.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
}

void put_u64(Bytes& bytes, std::size_t offset, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint16_t get_u16(const Bytes& bytes, std::size_t offset) {
    return static_cast<std::uint16_t>(bytes.at(offset) | bytes.at(offset + 1) << 8);
}

std::uint32_t get_u32(const Bytes& bytes, std::size_t offset) {
    std::uint32_t value = 0;
    // Works from the highest byte down, so the byte at offset ends up in the low bits: bytes 78 56
    // 34 12 give 0x12345678.
    for (int i = 3; i >= 0; --i) value = value << 8 | bytes.at(offset + i);
    return value;
}

std::uint64_t get_u64(const Bytes& bytes, std::size_t offset) {
    // The low word is read first, then the high word is shifted up 32 bits.
    return get_u32(bytes, offset) | std::uint64_t{get_u32(bytes, offset + 4)} << 32;
}

// Class-width fields are 8 bytes for elf64 and 4 otherwise; put_word truncates to 32 bits for
// elf32.
std::uint64_t get_word(const Bytes& bytes, std::size_t offset, ElfClass c) {
    return c == ElfClass::elf64 ? get_u64(bytes, offset) : get_u32(bytes, offset);
}

void put_word(Bytes& bytes, std::size_t offset, std::uint64_t value, ElfClass c) {
    if (c == ElfClass::elf64) {
        put_u64(bytes, offset, value);
    } else {
        put_u32(bytes, offset, static_cast<std::uint32_t>(value));
    }
}

// Each call appends the name and a NUL and returns where it starts; a repeated name is stored
// again rather than shared.
std::uint32_t StringTable::add(std::string_view name) {
    const auto offset = static_cast<std::uint32_t>(bytes_.size());
    bytes_.append(name);
    bytes_.push_back('\0');
    return offset;
}

namespace {

// One record: fields put at their offsets in a zeroed block of its size.
class Record {
public:
    // The block starts zeroed, so any field not set stays zero and the record has exactly `size`
    // bytes.
    explicit Record(std::size_t size) : bytes_(size, 0) {}
    Record& u8(std::size_t at, std::uint8_t value) {
        put_u8(bytes_, at, value);
        return *this;
    }
    Record& u16(std::size_t at, std::uint16_t value) {
        put_u16(bytes_, at, value);
        return *this;
    }
    Record& u32(std::size_t at, std::uint32_t value) {
        put_u32(bytes_, at, value);
        return *this;
    }
    Record& u64(std::size_t at, std::uint64_t value) {
        put_u64(bytes_, at, value);
        return *this;
    }
    void append_to(std::string& out) const { out.append(bytes_.begin(), bytes_.end()); }

private:
    Bytes bytes_;
};

// The classes order the fields differently: ELF64 puts info, other and shndx before value and
// size, ELF32 after them, with value and size truncated to 32 bits.
Record symbol_record(const Symbol& s, ElfClass c) {
    Record record(symbol_size(c));
    if (c == ElfClass::elf64) {
        record.u32(0, s.name).u8(4, s.info).u8(5, s.other).u16(6, s.shndx).u64(8, s.value).u64(16, s.size);
    } else {
        record.u32(0, s.name)
            .u32(4, static_cast<std::uint32_t>(s.value))
            .u32(8, static_cast<std::uint32_t>(s.size))
            .u8(12, s.info)
            .u8(13, s.other)
            .u16(14, s.shndx);
    }
    return record;
}

Record section_record(const Section& s, std::uint32_t name, ElfClass c) {
    Record record(section_header_size(c));
    // For ELF32, w narrows every 64-bit section field to 32 bits.
    auto w = [](std::uint64_t v) { return static_cast<std::uint32_t>(v); };
    if (c == ElfClass::elf64) {
        record.u32(0, name).u32(4, w(s.type)).u64(8, s.flags).u64(16, s.addr).u64(24, s.offset).u64(32, s.size);
        record.u32(40, w(s.link)).u32(44, w(s.info)).u64(48, s.addralign).u64(56, s.entsize);
    } else {
        record.u32(0, name).u32(4, w(s.type)).u32(8, w(s.flags)).u32(12, w(s.addr)).u32(16, w(s.offset));
        record.u32(20, w(s.size)).u32(24, w(s.link)).u32(28, w(s.info)).u32(32, w(s.addralign));
        record.u32(36, w(s.entsize));
    }
    return record;
}

// p_flags follows p_type in ELF64 but follows p_memsz in ELF32.
Record segment_record(const Segment& p, ElfClass c) {
    Record record(program_header_size(c));
    if (c == ElfClass::elf64) {
        record.u32(0, p.type).u32(4, p.flags).u64(8, p.offset).u64(16, p.vaddr).u64(24, p.paddr);
        record.u64(32, p.filesz).u64(40, p.memsz).u64(48, p.align);
    } else {
        auto w = [](std::uint64_t v) { return static_cast<std::uint32_t>(v); };
        record.u32(0, p.type).u32(4, w(p.offset)).u32(8, w(p.vaddr)).u32(12, w(p.paddr));
        record.u32(16, w(p.filesz)).u32(20, w(p.memsz)).u32(24, p.flags).u32(28, w(p.align));
    }
    return record;
}

}  // namespace

std::string symbol_bytes(const std::vector<Symbol>& symbols, ElfClass c) {
    std::string out;
    for (const Symbol& s : symbols) symbol_record(s, c).append_to(out);
    return out;
}

// No DT_NULL is added, so callers must include it; ELF32 cuts tags and values to 32 bits.
std::string dynamic_bytes(const std::vector<DynamicEntry>& entries, ElfClass c) {
    std::string out;
    for (const DynamicEntry& e : entries) {
        Record record(dynamic_entry_size(c));
        if (c == ElfClass::elf64) {
            record.u64(0, static_cast<std::uint64_t>(e.tag)).u64(8, e.value);
        } else {
            record.u32(0, static_cast<std::uint32_t>(e.tag)).u32(4, static_cast<std::uint32_t>(e.value));
        }
        record.append_to(out);
    }
    return out;
}

std::string relocation_entry_bytes(const std::vector<RelocationEntry>& entries, bool rela, ElfClass c) {
    std::string out;
    for (const RelocationEntry& e : entries) {
        Record record(rela ? rela_size(c) : rel_size(c));
        if (c == ElfClass::elf64) {
            // r_info packing: ELF64 uses symbol << 32 | type. ELF32 uses symbol << 8 | (type &
            // 0xff), so symbol 3 with type 2 gives 0x302.
            record.u64(0, e.offset).u64(8, std::uint64_t{e.symbol} << 32 | e.type);
            if (rela) record.u64(16, static_cast<std::uint64_t>(e.addend));
        } else {
            record.u32(0, static_cast<std::uint32_t>(e.offset)).u32(4, e.symbol << 8 | (e.type & 0xffu));
            if (rela) record.u32(8, static_cast<std::uint32_t>(e.addend));
        }
        record.append_to(out);
    }
    return out;
}

// Each value becomes four little-endian bytes, with no count in front.
std::string word_bytes(const std::vector<std::uint32_t>& words) {
    std::string out;
    for (std::uint32_t w : words) Record(4).u32(0, w).append_to(out);
    return out;
}

std::string word64_bytes(const std::vector<std::uint64_t>& words) {
    std::string out;
    for (std::uint64_t w : words) Record(8).u64(0, w).append_to(out);
    return out;
}

ElfBuilder::ElfBuilder(ElfClass elf_class) : class_(elf_class) {
    const bool wide = class_ == ElfClass::elf64;
    // The identification bytes: the magic, a class byte of 2 for 64-bit or 1 for 32-bit, two bytes
    // of 1, then zeros.
    const std::uint8_t ident[16] = {0x7f, 'E', 'L', 'F', static_cast<std::uint8_t>(wide ? 2 : 1), 1, 1, 0};
    std::memcpy(header_.e_ident, ident, sizeof ident);
    header_.e_type = 3;
    header_.e_machine = wide ? 62 : 40;  // EM_X86_64, EM_ARM
    header_.e_version = 1;
    header_.e_ehsize = static_cast<std::uint16_t>(header_size(class_));
    header_.e_phentsize = static_cast<std::uint16_t>(program_header_size(class_));
    header_.e_shentsize = static_cast<std::uint16_t>(section_header_size(class_));
    // Index 0 is the empty null section, so add_section first returns 1 unless
    // without_null_section removes it.
    sections_.push_back(Section{});
}

// Pads with zeros so the data starts at a file offset that is a multiple of align, counting the
// header not yet written. Example: a 52-byte header plus 10 body bytes ends at 62, so align 4 adds
// 2 zeros and returns 64. An align of 0 or 1 adds nothing.
std::uint32_t ElfBuilder::append(std::string_view bytes, std::uint32_t align) {
    std::size_t end = header_size(class_) + body_.size();
    if (align > 1) body_.append((align - end % align) % align, '\0');
    const auto offset = static_cast<std::uint32_t>(header_size(class_) + body_.size());
    body_.append(bytes);
    return offset;
}

std::uint32_t ElfBuilder::add_section(const Section& section) {
    sections_.push_back(section);
    return static_cast<std::uint32_t>(sections_.size() - 1);
}

std::uint32_t ElfBuilder::add_segment(const Segment& segment) {
    segments_.push_back(segment);
    return static_cast<std::uint32_t>(segments_.size() - 1);
}

ElfBuilder& ElfBuilder::without_null_section() {
    // The first section is removed only while it still looks like the null entry: type 0 and no
    // name.
    if (!sections_.empty() && sections_.front().type == 0 && sections_.front().name.empty())
        sections_.erase(sections_.begin());
    return *this;
}

ElfBuilder& ElfBuilder::without_section_names() {
    section_names_ = false;
    return *this;
}

Bytes ElfBuilder::build() const {
    // Working on a copy keeps build() const and lets the same builder be built again with the same
    // output.
    ElfBuilder copy = *this;
    StringTable names;
    std::vector<std::uint32_t> name_offsets;
    for (const Section& s : copy.sections_)
        name_offsets.push_back(s.raw_name ? s.name_offset : (s.name.empty() ? 0 : names.add(s.name)));
    // The name table is appended as body data and becomes the last section, with e_shstrndx set to
    // its index.
    if (copy.section_names_) {
        const std::uint32_t own_name = names.add(".shstrtab");
        const std::uint32_t offset = copy.append(names.bytes());
        copy.sections_.push_back(Section{".shstrtab", SHT_STRTAB, 0, 0, offset, names.bytes().size(), 0, 0, 1, 0});
        name_offsets.push_back(own_name);
        copy.header_.e_shstrndx = static_cast<std::uint16_t>(copy.sections_.size() - 1);
    }

    const std::uint32_t align = static_cast<std::uint32_t>(word_size(class_));
    std::uint64_t shoff = copy.header_.e_shoff;
    std::uint64_t phoff = copy.header_.e_phoff;
    std::string table;
    for (std::size_t i = 0; i < copy.sections_.size(); ++i) {
        section_record(copy.sections_[i], name_offsets[i], class_).append_to(table);
    }
    if (!copy.sections_.empty()) {
        // Section headers come after all body data, word-aligned; with no sections,
        // header_.e_shoff is written unchanged.
        shoff = copy.append(table, align);
        copy.header_.e_shnum = static_cast<std::uint16_t>(copy.sections_.size());
    }

    std::string segments;
    for (const Segment& p : copy.segments_) segment_record(p, class_).append_to(segments);
    if (!copy.segments_.empty()) {
        // Program headers follow the section headers, word-aligned, and their offset is known only
        // here.
        phoff = copy.append(segments, align);
        copy.header_.e_phnum = static_cast<std::uint16_t>(copy.segments_.size());
    }

    const Elf32_Ehdr& h = copy.header_;
    Record header(header_size(class_));
    for (std::size_t i = 0; i < 16; ++i) header.u8(i, h.e_ident[i]);
    header.u16(16, h.e_type).u16(18, h.e_machine).u32(20, h.e_version);
    // ELF64 puts e_phoff at 32, e_shoff at 40 and e_phnum at 56; ELF32 uses 28, 32 and 44. The
    // fixture readers read these same positions.
    if (class_ == ElfClass::elf64) {
        header.u64(24, h.e_entry).u64(32, phoff).u64(40, shoff).u32(48, h.e_flags);
        header.u16(52, h.e_ehsize).u16(54, h.e_phentsize).u16(56, h.e_phnum);
        header.u16(58, h.e_shentsize).u16(60, h.e_shnum).u16(62, h.e_shstrndx);
    } else {
        header.u32(24, h.e_entry).u32(28, static_cast<std::uint32_t>(phoff)).u32(32, static_cast<std::uint32_t>(shoff));
        header.u32(36, h.e_flags).u16(40, h.e_ehsize).u16(42, h.e_phentsize).u16(44, h.e_phnum);
        header.u16(46, h.e_shentsize).u16(48, h.e_shnum).u16(50, h.e_shstrndx);
    }
    std::string out;
    header.append_to(out);
    // The header goes in front last; the offsets that append returned already counted its size.
    out += copy.body_;
    return Bytes(out.begin(), out.end());
}

}  // namespace quorvix::test
