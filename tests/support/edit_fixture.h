// Small shared objects for the edit planners' tests, described once and
// produced at either class: the dynamic symbols (names, values, versions,
// extended section indices), a GNU and a SysV hash table laid out as a
// linker lays them out for the names they were made for, and REL, RELA and
// PLT relocation tables naming the symbols by index, each named by the
// dynamic table and by a section linked to .dynsym. Everything lies in one
// PT_LOAD segment at `load_address` + file offset, so that every table
// address has to be turned into a file offset.
//
// The reading helpers decode the file field by field at the gABI offsets,
// apart from the tool's records, and the lookups are written out here as a
// loader does them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/elf_builder.h"

namespace quorvix::test {

struct FixtureSymbol {
    std::string name;
    std::uint64_t value = 0;
    std::uint16_t version = 1;  // its DT_VERSYM entry
    std::uint32_t shndx = 0;    // its DT_SYMTAB_SHNDX entry
    bool defined = true;        // else an import: section index 0
    std::uint64_t size = 0;
};

struct FixtureRelocations {
    std::vector<RelocationEntry> rel;   // DT_REL
    std::vector<RelocationEntry> rela;  // DT_RELA
    std::vector<RelocationEntry> plt;   // DT_JMPREL, of the kind plt_rela says
    bool plt_rela = false;
};

// Where the tables of a built fixture lie (file offsets), and readers.
struct Built {
    Bytes bytes;
    ElfClass elf_class = ElfClass::elf32;
    std::uint64_t load_address = 0;
    std::uint32_t count = 0;  // dynamic symbols
    std::uint32_t symoffset = 0;
    std::size_t strtab = 0, strtab_size = 0, symtab = 0, versym = 0, shndx = 0, gnu = 0, sysv = 0, dynamic = 0;
    std::size_t rel = 0, rela = 0, plt = 0;
    bool has_gnu = false, has_sysv = false, has_versym = false, has_shndx = false;
    std::size_t rel_count = 0, rela_count = 0, plt_count = 0;
    bool plt_rela = false;

    // Symbol k as the file holds it now.
    std::uint32_t st_name(std::uint32_t k) const;
    std::string name(std::uint32_t k) const;
    std::uint64_t value(std::uint32_t k) const;
    std::uint16_t version(std::uint32_t k) const;
    std::uint32_t shndx_of(std::uint32_t k) const;
    // The relocation entries of one table: "rel", "rela" or "plt".
    std::vector<RelocationEntry> relocations(const std::string& table) const;
    // The file offset of the value of the first dynamic entry with `tag`.
    std::size_t dynamic_value_at(std::int64_t tag) const;

    // After an edit that moved the string table: strtab and strtab_size
    // from DT_STRTAB (through the PT_LOAD that holds it) and DT_STRSZ.
    void follow_string_table();

    // A loader's lookups by name: the symbol index found, or absent.
    std::optional<std::uint32_t> gnu_lookup(const std::string& name) const;
    std::optional<std::uint32_t> sysv_lookup(const std::string& name) const;
};

struct EditFixture {
    ElfClass elf_class = ElfClass::elf32;
    std::vector<FixtureSymbol> symbols;  // symbol 0 first (normally unnamed)
    // The names the hash tables were made for, one per symbol; empty: the
    // symbols' names. Tables made for other names are stale, as after a
    // name was edited in .dynstr.
    std::vector<std::string> table_names;
    bool gnu_table = true;
    // The GNU table ld.bfd writes when it hashes nothing: one empty bucket,
    // symoffset 1, one bloom word of 0, no chain words.
    bool empty_gnu_table = false;
    std::uint32_t symoffset = 1;
    std::uint32_t nbuckets = 3;
    std::uint32_t bloom_size = 2;
    std::uint32_t bloom_shift = 5;
    bool sysv_table = true;
    std::uint32_t nbucket = 5;
    bool versym = true;
    // Version definitions (DT_VERDEF): index 1 (the file's base version)
    // onwards, by name; none when empty.
    std::vector<std::string> version_names;
    bool shndx = false;
    FixtureRelocations relocations;
    std::uint64_t load_address = 0x10000;
    std::uint64_t load_align = 0x1000;        // the PT_LOAD's p_align
    std::vector<DynamicEntry> extra_dynamic;  // before DT_NULL
    // A PT_PHDR first, for the program header table, which the PT_LOAD then
    // covers: it runs over the whole file.
    bool phdr_segment = false;
    // A PT_INTERP (after PT_PHDR): an executable, as its loader sees it.
    bool interp = false;
    // Zero-filled memory after the PT_LOAD's file-backed part.
    std::uint64_t bss = 0;
    // The PT_LOAD split in two in the middle of the dynamic string table:
    // segments that follow one another without a gap in file and memory.
    bool split_load_in_strings = false;

    Built build() const;
};

// The GNU and SysV hashes, written out here apart from the tool's.
std::uint32_t gnu_hash_of(const std::string& name);
std::uint32_t sysv_hash_of(const std::string& name);

// `names` (symbol 0 first) with those from `symoffset` on grouped by GNU
// bucket, as linkers order them; each group keeps the order given.
std::vector<std::string> linker_order(std::vector<std::string> names, std::uint32_t symoffset, std::uint32_t nbuckets);

}  // namespace quorvix::test
