// Small shared objects built around a SysV hash table, for the hash report
// and rebuild tests: a .dynstr, a .dynsym, the .hash section holding exactly
// the words a test gives, and a PT_DYNAMIC table naming them. The tables sit
// at their own addresses (DT_SYMTAB and DT_STRTAB are file offsets).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "elf/byte_range.h"
#include "support/elf_builder.h"

namespace quorvix::test {

struct HashFileSpec {
    HashFileSpec(std::vector<std::string> symbol_names, std::vector<std::uint32_t> table_words)
        : names(std::move(symbol_names)), table(std::move(table_words)) {}

    std::vector<std::string> names;    // dynamic symbol k's name; "" gives st_name 0
    std::vector<std::uint32_t> table;  // the section's words: nbucket, nchain, buckets, chains
    bool with_symtab = true;           // DT_SYMTAB in the dynamic table
    bool with_strtab = true;           // DT_STRTAB in the dynamic table
    std::vector<DynamicEntry> extra_dynamic;
    std::vector<Segment> extra_segments;
    // Put the table's words at the very end of the file, so a table whose
    // counts claim more words runs past it.
    bool table_last = false;
};

struct HashFile {
    Bytes bytes;
    std::uint32_t table = 0;    // file offset of the hash section's first word
    std::uint32_t symtab = 0;   // of .dynsym
    std::uint32_t strtab = 0;   // of .dynstr
    std::uint32_t dynamic = 0;  // of the PT_DYNAMIC table
    std::uint32_t hash_section_header = 0;

    std::uint32_t nbucket() const { return get_u32(bytes, table); }
    std::uint32_t nchain() const { return get_u32(bytes, table + 4); }
    std::uint32_t bucket(std::uint32_t b) const { return get_u32(bytes, table + 8 + 4 * b); }
    std::uint32_t chain(std::uint32_t k) const { return get_u32(bytes, table + 8 + 4 * (nbucket() + k)); }
    std::size_t symbol(std::uint32_t k) const { return symtab + 16 * std::size_t{k}; }

    // Appends raw bytes at the end of the file; returns their offset.
    std::uint32_t append(const std::string& raw);
    // Sets the value of the first dynamic entry with `tag`.
    void set_dynamic_value(std::int32_t tag, std::uint32_t value);
};

HashFile build_hash_file(const HashFileSpec& spec);

// -hash planned on `bytes` as the tool plans it and, unless refused, its
// stores made to them in memory (through an exact-size copy, so that ASan
// sees any overrun).
struct RebuildInMemory {
    std::optional<std::string> refusal;  // the whole line
    std::string note;                    // the line for standard error after a rebuild, if any
    ByteRange changed;                   // from the first changed byte to the end of the last
};
RebuildInMemory rebuild_in_memory(Bytes& bytes);

}  // namespace quorvix::test
