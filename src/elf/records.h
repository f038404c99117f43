// ELF32 on-disk records, with the gABI's names.
#pragma once

#include <cstdint>
#include <type_traits>

#include "elf/byte_order.h"

namespace quorvix {

struct Elf32_Ehdr {
    std::uint8_t e_ident[16];
    ul16 e_type;
    ul16 e_machine;
    ul32 e_version;
    ul32 e_entry;
    ul32 e_phoff;
    ul32 e_shoff;
    ul32 e_flags;
    ul16 e_ehsize;
    ul16 e_phentsize;
    ul16 e_phnum;
    ul16 e_shentsize;
    ul16 e_shnum;
    ul16 e_shstrndx;
};

struct Elf32_Shdr {
    ul32 sh_name;
    ul32 sh_type;
    ul32 sh_flags;
    ul32 sh_addr;
    ul32 sh_offset;
    ul32 sh_size;
    ul32 sh_link;
    ul32 sh_info;
    ul32 sh_addralign;
    ul32 sh_entsize;
};

struct Elf32_Phdr {
    ul32 p_type;
    ul32 p_offset;
    ul32 p_vaddr;
    ul32 p_paddr;
    ul32 p_filesz;
    ul32 p_memsz;
    ul32 p_flags;
    ul32 p_align;
};

struct Elf32_Sym {
    ul32 st_name;
    ul32 st_value;
    ul32 st_size;
    std::uint8_t st_info;
    std::uint8_t st_other;
    ul16 st_shndx;

    unsigned binding() const { return st_info >> 4; }
    unsigned type() const { return st_info & 0xfu; }
};

struct Elf32_Dyn {
    il32 d_tag;
    ul32 d_val;
};

struct Elf32_Rel {
    ul32 r_offset;
    ul32 r_info;

    std::uint32_t symbol_index() const { return static_cast<std::uint32_t>(r_info) >> 8; }
    std::uint32_t relocation_type() const { return static_cast<std::uint32_t>(r_info) & 0xffu; }
    // The symbol field is the upper 24 bits; the type stays.
    void set_symbol_index(std::uint32_t index) { r_info = index << 8 | relocation_type(); }
};

struct Elf32_Rela {
    ul32 r_offset;
    ul32 r_info;
    il32 r_addend;

    std::uint32_t symbol_index() const { return static_cast<std::uint32_t>(r_info) >> 8; }
    std::uint32_t relocation_type() const { return static_cast<std::uint32_t>(r_info) & 0xffu; }
    void set_symbol_index(std::uint32_t index) { r_info = index << 8 | relocation_type(); }
};

// Version definitions (DT_VERDEF) and requirements (DT_VERNEED): chains of
// records linked by byte offsets, each naming strings of the dynamic string
// table.
struct Elf32_Verdef {
    ul16 vd_version;
    ul16 vd_flags;
    ul16 vd_ndx;
    ul16 vd_cnt;
    ul32 vd_hash;
    ul32 vd_aux;
    ul32 vd_next;
};
struct Elf32_Verdaux {
    ul32 vda_name;
    ul32 vda_next;
};
struct Elf32_Verneed {
    ul16 vn_version;
    ul16 vn_cnt;
    ul32 vn_file;
    ul32 vn_aux;
    ul32 vn_next;
};
struct Elf32_Vernaux {
    ul32 vna_hash;
    ul16 vna_flags;
    ul16 vna_other;
    ul32 vna_name;
    ul32 vna_next;
};

// The largest symbol index the 24-bit field of r_info can hold, plus one.
inline constexpr std::uint32_t kRelocationSymbolLimit = 1u << 24;

// The SysV hash section starts with these two words; the bucket and chain
// arrays of nbucket and nchain words follow.
struct Elf32_HashHeader {
    ul32 nbucket;
    ul32 nchain;
};

static_assert(sizeof(Elf32_Ehdr) == 52);
static_assert(sizeof(Elf32_Shdr) == 40);
static_assert(sizeof(Elf32_Phdr) == 32);
static_assert(sizeof(Elf32_Sym) == 16);
static_assert(sizeof(Elf32_Dyn) == 8);
static_assert(sizeof(Elf32_Rel) == 8);
static_assert(sizeof(Elf32_Rela) == 12);
static_assert(sizeof(Elf32_Verdef) == 20 && sizeof(Elf32_Verdaux) == 8);
static_assert(sizeof(Elf32_Verneed) == 16 && sizeof(Elf32_Vernaux) == 16);
static_assert(sizeof(Elf32_HashHeader) == 8);
static_assert(std::is_trivially_copyable_v<Elf32_Ehdr> && std::is_trivially_copyable_v<Elf32_Sym>);

// Constants the tool names.
inline constexpr std::uint32_t SHT_SYMTAB = 2;
inline constexpr std::uint32_t SHT_STRTAB = 3;
inline constexpr std::uint32_t SHT_RELA = 4;
inline constexpr std::uint32_t SHT_HASH = 5;
inline constexpr std::uint32_t SHT_DYNAMIC = 6;
inline constexpr std::uint32_t SHT_REL = 9;
inline constexpr std::uint32_t SHT_DYNSYM = 11;

inline constexpr std::uint16_t EM_MIPS = 8;
inline constexpr std::uint16_t EM_MIPS_RS3_LE = 10;

inline constexpr std::uint32_t PT_LOAD = 1;
inline constexpr std::uint32_t PT_DYNAMIC = 2;
inline constexpr std::uint32_t PT_INTERP = 3;

inline constexpr std::int32_t DT_NULL = 0;
inline constexpr std::int32_t DT_NEEDED = 1;
inline constexpr std::int32_t DT_PLTRELSZ = 2;
inline constexpr std::int32_t DT_HASH = 4;
inline constexpr std::int32_t DT_STRTAB = 5;
inline constexpr std::int32_t DT_SYMTAB = 6;
inline constexpr std::int32_t DT_RELA = 7;
inline constexpr std::int32_t DT_RELASZ = 8;
inline constexpr std::int32_t DT_RELAENT = 9;
inline constexpr std::int32_t DT_STRSZ = 10;
inline constexpr std::int32_t DT_SONAME = 14;
inline constexpr std::int32_t DT_RPATH = 15;
inline constexpr std::int32_t DT_REL = 17;
inline constexpr std::int32_t DT_RELSZ = 18;
inline constexpr std::int32_t DT_RELENT = 19;
inline constexpr std::int32_t DT_PLTREL = 20;
inline constexpr std::int32_t DT_JMPREL = 23;
inline constexpr std::int32_t DT_RUNPATH = 29;
inline constexpr std::int32_t DT_SYMTAB_SHNDX = 34;
inline constexpr std::int32_t DT_ANDROID_REL = 0x6000000f;
inline constexpr std::int32_t DT_ANDROID_RELA = 0x60000011;
inline constexpr std::int32_t DT_GNU_HASH = 0x6ffffef5;
inline constexpr std::int32_t DT_GNU_CONFLICT = 0x6ffffef8;
inline constexpr std::int32_t DT_SYMINFO = 0x6ffffeff;
inline constexpr std::int32_t DT_VERSYM = 0x6ffffff0;
inline constexpr std::int32_t DT_VERDEF = 0x6ffffffc;
inline constexpr std::int32_t DT_VERDEFNUM = 0x6ffffffd;
inline constexpr std::int32_t DT_VERNEED = 0x6ffffffe;
inline constexpr std::int32_t DT_VERNEEDNUM = 0x6fffffff;
inline constexpr std::int32_t DT_CONFIG = 0x6ffffefa;
inline constexpr std::int32_t DT_DEPAUDIT = 0x6ffffefb;
inline constexpr std::int32_t DT_AUDIT = 0x6ffffefc;
inline constexpr std::int32_t DT_AUXILIARY = 0x7ffffffd;
inline constexpr std::int32_t DT_FILTER = 0x7fffffff;

inline constexpr std::uint16_t SHN_UNDEF = 0;
inline constexpr std::uint16_t SHN_ABS = 0xfff1;
inline constexpr std::uint16_t SHN_COMMON = 0xfff2;

}  // namespace quorvix
