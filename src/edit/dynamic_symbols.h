// The dynamic symbols and every table that refers to them, read as the
// loader reads them: from PT_DYNAMIC, each address turned into a file offset
// through the loaded segment that holds it. The edit commands plan from this
// view; anything they could not stand behind is a refusal here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "elf/byte_range.h"
#include "elf/dynamic.h"
#include "elf/image.h"
#include "elf/records.h"
#include "hash/gnu_hash.h"
#include "hash/hash_table.h"

namespace quorvix {

// A table of relocations that name dynamic symbols by index.
struct RelocationTable {
    std::string what;  // "DT_REL", "section 7", ...
    FileOffset offset = 0;
    std::uint64_t count = 0;
    bool rela = false;  // Elf32_Rela entries, else Elf32_Rel

    std::uint64_t entry_size() const { return rela ? sizeof(Elf32_Rela) : sizeof(Elf32_Rel); }
    ByteRange bytes() const { return ByteRange::of(offset, count * entry_size()); }
};

struct DynamicSymbols {
    DynamicTable dynamic;
    std::uint32_t count = 0;  // number of dynamic symbols
    FileOffset symtab = 0;
    FileOffset strtab = 0;
    std::uint64_t strtab_size = 0;  // DT_STRSZ, or up to the last name's NUL without it
    std::vector<Elf32_Sym> symbols;
    std::vector<std::string_view> names;  // views into the file

    std::optional<GnuHashLayout> gnu;
    std::optional<HashTableLayout> sysv;
    std::optional<FileOffset> versym;          // DT_VERSYM: a 16-bit entry per symbol
    std::optional<FileOffset> shndx;           // DT_SYMTAB_SHNDX: a 32-bit entry per symbol
    std::vector<RelocationTable> relocations;  // overlapping tables merged: each entry once

    ByteRange gnu_bytes() const;
    ByteRange sysv_bytes() const;
    // The tables indexed like the symbols, or naming them by index: what
    // moves when the symbols are reordered.
    std::vector<NamedRange> tables_moved_with_symbols() const;
    // Every table above, and the file's header and header tables, by name:
    // what a planned store must not share bytes with, except its own table.
    std::vector<NamedRange> tables(const Image& image) const;
};

// The first of `tables` other than `written` itself that shares a byte with
// it: a table the store would change while it is read to plan the store.
std::optional<std::string_view> overlap_with_other_tables(const ByteRange& written, std::span<const NamedRange> tables);

// The view, or the one line (without a prefix) saying why the file cannot
// be edited safely.
std::variant<DynamicSymbols, std::string> read_dynamic_symbols(const Image& image);

}  // namespace quorvix
