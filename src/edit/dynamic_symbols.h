// The dynamic symbols and every table that refers to them, read as the
// loader reads them: from PT_DYNAMIC, each address turned into a file offset
// through the loaded segment that holds it. The edit commands plan from this
// view, read once; anything they could not stand behind is a refusal here.
// Generic over the class (ELF32LE, ELF64LE), both instantiated.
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
#include "elf/lookup.h"
#include "elf/records.h"
#include "hash/gnu_hash.h"
#include "hash/hash_table.h"

namespace quorvix {

// The class the edit commands read the file with, or the one line (without
// a prefix) saying why they cannot edit it, judged from the file header
// alone before anything else is read: MIPS (of either byte order, its
// e_machine read in the file's own order) and big-endian files are refused.
// `image` holds an ELF identity (elf_identity).
std::variant<ElfClass, std::string> editable_class(const Image& image);

// A dynamic symbol (by index) whose name an edit moves to another offset of
// the string table: its new st_name.
struct NameOffset {
    std::uint32_t index;
    std::uint32_t st_name;
};

// A table of relocations that name dynamic symbols by index.
template <class E>
struct RelocationTable {
    std::string what;  // "DT_REL", "section 7", ...
    FileOffset offset = 0;
    std::uint64_t count = 0;
    bool rela = false;  // ElfRela<E> entries, else ElfRel<E>

    std::uint64_t entry_size() const { return rela ? sizeof(ElfRela<E>) : sizeof(ElfRel<E>); }
    ByteRange bytes() const { return ByteRange::of(offset, count * entry_size()); }
};

template <class E>
struct DynamicSymbols {
    DynamicTable<E> dynamic;
    std::uint32_t count = 0;  // number of dynamic symbols
    FileOffset symtab = 0;
    FileOffset strtab = 0;
    std::uint64_t strtab_size = 0;        // DT_STRSZ, or up to the last name's NUL without it
    std::uint64_t name_limit = 0;         // DT_STRSZ, or up to the end of the file: a name and its NUL lie below
    RecordSpan<ElfSym<E>> symbols;        // in the file, checked once
    std::vector<std::string_view> names;  // views into the file

    std::optional<GnuHashLayout<E>> gnu;
    // One past the last symbol the GNU table has a chain word for: symoffset
    // when every bucket is empty, as ld.bfd writes the table of a library
    // that exports nothing (its imports then stand above symoffset).
    std::uint32_t gnu_end = 0;
    std::optional<HashTableLayout> sysv;
    std::optional<FileOffset> versym;             // DT_VERSYM: a 16-bit entry per symbol
    std::optional<FileOffset> shndx;              // DT_SYMTAB_SHNDX: a 32-bit entry per symbol
    std::vector<RelocationTable<E>> relocations;  // overlapping tables merged: each entry once

    // The name of symbol `index` (below count) into `name` (as
    // Image::read_text); false when it does not lie inside the string table
    // with its terminating NUL: a file the view refuses.
    bool read_name(const Image& image, std::uint32_t index, Image::Text& name) const {
        const std::uint32_t offset = symbols[index].st_name;
        return offset < name_limit && image.read_text(strtab + offset, name) && offset + name.text.size() < name_limit;
    }

    // Whether symbol `index` (below count) has a name that is not empty; the
    // view has found its name inside the string table.
    bool is_named(const Image& image, std::uint32_t index) const {
        return image.byte_at(strtab + symbols[index].st_name).value_or(0) != 0;
    }

    ByteRange symbol_bytes() const { return ByteRange::of(symtab, sizeof(ElfSym<E>) * std::uint64_t{count}); }
    // A GNU table without chain words (every bucket empty) although
    // symbols stand from symoffset on.
    bool gnu_table_empty() const { return gnu && gnu_end == gnu->symoffset && count > gnu->symoffset; }
    // Whether a loader may bind a lookup of its name to symbol `index`:
    // glibc, musl and bionic pass imports and local symbols by.
    bool bindable(std::uint32_t index) const {
        return symbols[index].st_shndx != SHN_UNDEF && symbols[index].binding() != STB_LOCAL;
    }
    // The local symbols past the null one, by index. No hash table needs
    // them: lld leaves the ones it puts in .dynsym (a thread-local variable
    // that a relocation names) out of the SysV table, and such a table is
    // right.
    std::vector<std::uint32_t> local_symbols() const;
    ByteRange gnu_bytes() const;
    ByteRange sysv_bytes() const;
    // The tables indexed like the symbols, or naming them by index: what
    // moves when the symbols are reordered.
    std::vector<NamedRange> tables_moved_with_symbols() const;
    // Every table above, and the file's header and header tables, by name:
    // what a planned store must not overlap, except its own table.
    std::vector<NamedRange> tables(const Image& image) const;
    // The same without the dynamic string table, for stores into it.
    std::vector<NamedRange> tables_besides_strings(const Image& image) const;

private:
    std::vector<NamedRange> tables(const Image& image, bool with_strings) const;
};

// The first of `tables` other than `written` itself that shares a byte with
// it: a table the store would change while it is read to plan the store.
std::optional<std::string_view> overlap_with_other_tables(const ByteRange& written, std::span<const NamedRange> tables);

// The view of a file of class E that editable_class accepted, or the one
// line (without a prefix) saying why the file cannot be edited safely.
template <class E>
std::variant<DynamicSymbols<E>, std::string> read_dynamic_symbols(const Image& image);

// The same view without its names, for a caller that reads each name where
// it needs it (read_name): `names` stays empty and strtab_size is
// name_limit. It refuses the files read_dynamic_symbols refuses, with the
// same line; that every name lies inside the string table is mostly judged
// without reading the names.
template <class E>
std::variant<DynamicSymbols<E>, std::string> read_dynamic_tables(const Image& image);

// The refusal of a file whose dynamic symbol `index` has no name to read.
std::string name_refusal(std::uint32_t index);

}  // namespace quorvix
