// Lays out ELF32 images for tests, so that a test states what the file holds
// (sections, segments, tables, names) instead of spelling out hex.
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

#include "elf/records.h"

namespace quorvix::test {

using Bytes = std::vector<std::uint8_t>;

void put_u8(Bytes& bytes, std::size_t offset, std::uint8_t value);
void put_u16(Bytes& bytes, std::size_t offset, std::uint16_t value);
void put_u32(Bytes& bytes, std::size_t offset, std::uint32_t value);
std::uint32_t get_u32(const Bytes& bytes, std::size_t offset);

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

struct Section {
    std::string name;  // empty: sh_name 0
    std::uint32_t type = 0;
    std::uint32_t flags = 0;
    std::uint32_t addr = 0;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    std::uint32_t link = 0;
    std::uint32_t info = 0;
    std::uint32_t addralign = 0;
    std::uint32_t entsize = 0;
    // When set, sh_name is this value instead of the name's offset.
    bool raw_name = false;
    std::uint32_t name_offset = 0;
};

struct Segment {
    std::uint32_t type = 0;
    std::uint32_t offset = 0;
    std::uint32_t vaddr = 0;
    std::uint32_t paddr = 0;
    std::uint32_t filesz = 0;
    std::uint32_t memsz = 0;
    std::uint32_t flags = 0;
    std::uint32_t align = 0;
};

struct Symbol {
    std::uint32_t name = 0;  // offset in the string table
    std::uint32_t value = 0;
    std::uint32_t size = 0;
    std::uint8_t info = 0;
    std::uint8_t other = 0;
    std::uint16_t shndx = 0;
};

struct DynamicEntry {
    std::int32_t tag;
    std::uint32_t value;
};

std::string symbol_bytes(const std::vector<Symbol>& symbols);
std::string dynamic_bytes(const std::vector<DynamicEntry>& entries);
std::string word_bytes(const std::vector<std::uint32_t>& words);

class ElfBuilder {
public:
    // An ARM little-endian shared object with a null section 0.
    ElfBuilder();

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
    Elf32_Ehdr header_{};
    std::string body_;
    std::vector<Section> sections_;
    std::vector<Segment> segments_;
    bool section_names_ = true;
};

}  // namespace quorvix::test
