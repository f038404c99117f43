// Lays out ELF images for tests, so that a test states what the file holds
// (sections, segments, tables, names) instead of spelling out hex. One
// description is produced at either class: ELF32 (the default) or ELF64,
// each record written field by field at its gABI offsets (not through the
// tool's own record types, so that a record the tool lays out wrongly shows).
//
// Contents are appended to the file body in the order they are added and
// keep the offsets returned; at build() the section-name table, the section
// header table and the program header table are appended after them and the
// file header is filled in. Anything can be patched afterwards through the
// byte helpers to make a file malformed on purpose.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "elf/lookup.h"
#include "elf/records.h"

namespace quorvix::test {

using Bytes = std::vector<std::uint8_t>;

void put_u8(Bytes& bytes, std::size_t offset, std::uint8_t value);
void put_u16(Bytes& bytes, std::size_t offset, std::uint16_t value);
void put_u32(Bytes& bytes, std::size_t offset, std::uint32_t value);
void put_u64(Bytes& bytes, std::size_t offset, std::uint64_t value);
std::uint16_t get_u16(const Bytes& bytes, std::size_t offset);
std::uint32_t get_u32(const Bytes& bytes, std::size_t offset);
std::uint64_t get_u64(const Bytes& bytes, std::size_t offset);

// The class's word (an address, offset or size) and record sizes.
inline std::size_t word_size(ElfClass c) { return c == ElfClass::elf64 ? 8 : 4; }
inline std::size_t header_size(ElfClass c) { return c == ElfClass::elf64 ? 64 : 52; }
inline std::size_t symbol_size(ElfClass c) { return c == ElfClass::elf64 ? 24 : 16; }
inline std::size_t dynamic_entry_size(ElfClass c) { return c == ElfClass::elf64 ? 16 : 8; }
inline std::size_t rel_size(ElfClass c) { return c == ElfClass::elf64 ? 16 : 8; }
inline std::size_t rela_size(ElfClass c) { return c == ElfClass::elf64 ? 24 : 12; }
inline std::size_t section_header_size(ElfClass c) { return c == ElfClass::elf64 ? 64 : 40; }
inline std::size_t program_header_size(ElfClass c) { return c == ElfClass::elf64 ? 56 : 32; }
inline const char* class_name(ElfClass c) { return c == ElfClass::elf64 ? "ELF64" : "ELF32"; }
// A word of the class at `offset`.
std::uint64_t get_word(const Bytes& bytes, std::size_t offset, ElfClass c);
void put_word(Bytes& bytes, std::size_t offset, std::uint64_t value, ElfClass c);

template <class Record>
void append_record(Bytes& bytes, const Record& record) {
    const std::size_t at = bytes.size();
    bytes.resize(at + sizeof(Record));
    std::memcpy(bytes.data() + at, &record, sizeof(Record));
}

// A string table: a leading NUL, then each added name with its NUL.
class StringTable {
public:
    std::uint32_t add(std::string_view name);
    const std::string& bytes() const { return bytes_; }

private:
    std::string bytes_{std::string(1, '\0')};
};

// Every value 64 bits wide, as ELF64 holds the widest of them; the 32-bit
// fields (sh_type, sh_link, sh_info and, in ELF32, all) take the low bits.
struct Section {
    std::string name;  // empty: sh_name 0
    std::uint64_t type = 0;
    std::uint64_t flags = 0;
    std::uint64_t addr = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t link = 0;
    std::uint64_t info = 0;
    std::uint64_t addralign = 0;
    std::uint64_t entsize = 0;
    // When set, sh_name is this value instead of the name's offset.
    bool raw_name = false;
    std::uint32_t name_offset = 0;
};

struct Segment {
    std::uint32_t type = 0;
    std::uint64_t offset = 0;
    std::uint64_t vaddr = 0;
    std::uint64_t paddr = 0;
    std::uint64_t filesz = 0;
    std::uint64_t memsz = 0;
    std::uint32_t flags = 0;
    std::uint64_t align = 0;
};

struct Symbol {
    std::uint32_t name = 0;  // offset in the string table
    std::uint64_t value = 0;
    std::uint64_t size = 0;
    std::uint8_t info = 0;
    std::uint8_t other = 0;
    std::uint16_t shndx = 0;
};

struct DynamicEntry {
    std::int64_t tag;
    std::uint64_t value;
};

// A relocation entry, REL (the addend ignored) or RELA.
struct RelocationEntry {
    std::uint64_t offset = 0;
    std::uint32_t type = 0;
    std::uint32_t symbol = 0;
    std::int64_t addend = 0;
};

std::string symbol_bytes(const std::vector<Symbol>& symbols, ElfClass c = ElfClass::elf32);
std::string dynamic_bytes(const std::vector<DynamicEntry>& entries, ElfClass c = ElfClass::elf32);
std::string relocation_entry_bytes(const std::vector<RelocationEntry>& entries, bool rela, ElfClass c);
std::string word_bytes(const std::vector<std::uint32_t>& words);
std::string word64_bytes(const std::vector<std::uint64_t>& words);

class ElfBuilder {
public:
    // An ARM (ELF32) or x86-64 (ELF64) little-endian shared object with a
    // null section 0.
    explicit ElfBuilder(ElfClass elf_class = ElfClass::elf32);

    ElfClass elf_class() const { return class_; }
    // The header's fields; an ELF64 build widens e_entry, e_phoff and
    // e_shoff (the last two are filled in by build()).
    Elf32_Ehdr& header() { return header_; }

    // Appends bytes to the body, padded first to `align`; returns their offset.
    std::uint32_t append(std::string_view bytes, std::uint32_t align = 1);
    std::uint32_t append_words(const std::vector<std::uint32_t>& words) { return append(word_bytes(words), 4); }

    // Returns the new section's index.
    std::uint32_t add_section(const Section& section);
    std::uint32_t add_segment(const Segment& segment);

    // Without this the null section 0 stays; call before add_section.
    ElfBuilder& without_null_section();
    // Without this a ".shstrtab" section is added last and named by e_shstrndx.
    ElfBuilder& without_section_names();

    std::uint32_t section_count() const { return static_cast<std::uint32_t>(sections_.size()); }

    Bytes build() const;

private:
    ElfClass class_;
    Elf32_Ehdr header_{};
    std::string body_;
    std::vector<Section> sections_;
    std::vector<Segment> segments_;
    bool section_names_ = true;
};

}  // namespace quorvix::test
