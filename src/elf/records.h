// The on-disk records of both ELF classes, with the gABI's names: one
// family of templates over the class (ELF32LE, ELF64LE), as the edit
// commands read them, and the Elf32_* names the report and -hash use.
#pragma once

#include <cstdint>
#include <type_traits>

#include "elf/byte_order.h"

namespace quorvix {

// The two classes the tool reads, both little-endian: the width of an
// address, offset or size in the file (the class's word) and what follows
// from it.
struct ELF32LE {
    static constexpr bool is_64 = false;
    static constexpr const char* name = "ELF32";
    using Word = ul32;
    using SWord = il32;
    using Uint = std::uint32_t;  // a Word on the host
    static constexpr unsigned word_bits = 32;
    // Symbol indices a relocation can name: those below this (24 bits).
    static constexpr std::uint64_t symbol_limit = std::uint64_t{1} << 24;
};

struct ELF64LE {
    static constexpr bool is_64 = true;
    static constexpr const char* name = "ELF64";
    using Word = ul64;
    using SWord = il64;
    using Uint = std::uint64_t;
    static constexpr unsigned word_bits = 64;
    // 32 bits of index, less the one value a 32-bit count cannot reach.
    static constexpr std::uint64_t symbol_limit = 0xffffffff;
};

template <class E>
struct ElfEhdr {
    std::uint8_t e_ident[16];
    ul16 e_type;
    ul16 e_machine;
    ul32 e_version;
    typename E::Word e_entry;
    typename E::Word e_phoff;
    typename E::Word e_shoff;
    ul32 e_flags;
    ul16 e_ehsize;
    ul16 e_phentsize;
    ul16 e_phnum;
    ul16 e_shentsize;
    ul16 e_shnum;
    ul16 e_shstrndx;
};

template <class E>
struct ElfShdr {
    ul32 sh_name;
    ul32 sh_type;
    typename E::Word sh_flags;
    typename E::Word sh_addr;
    typename E::Word sh_offset;
    typename E::Word sh_size;
    ul32 sh_link;
    ul32 sh_info;
    typename E::Word sh_addralign;
    typename E::Word sh_entsize;
};

// The program header and the symbol order their fields differently in the
// two classes, keeping the 64-bit words aligned.
template <class E>
struct ElfPhdr;

template <>
struct ElfPhdr<ELF32LE> {
    ul32 p_type;
    ul32 p_offset;
    ul32 p_vaddr;
    ul32 p_paddr;
    ul32 p_filesz;
    ul32 p_memsz;
    ul32 p_flags;
    ul32 p_align;
};

template <>
struct ElfPhdr<ELF64LE> {
    ul32 p_type;
    ul32 p_flags;
    ul64 p_offset;
    ul64 p_vaddr;
    ul64 p_paddr;
    ul64 p_filesz;
    ul64 p_memsz;
    ul64 p_align;
};

template <class E>
struct ElfSym;

template <>
struct ElfSym<ELF32LE> {
    ul32 st_name;
    ul32 st_value;
    ul32 st_size;
    std::uint8_t st_info;
    std::uint8_t st_other;
    ul16 st_shndx;

    unsigned binding() const { return st_info >> 4; }
    unsigned type() const { return st_info & 0xfu; }
};

template <>
struct ElfSym<ELF64LE> {
    ul32 st_name;
    std::uint8_t st_info;
    std::uint8_t st_other;
    ul16 st_shndx;
    ul64 st_value;
    ul64 st_size;

    unsigned binding() const { return st_info >> 4; }
    unsigned type() const { return st_info & 0xfu; }
};

template <class E>
struct ElfDyn {
    typename E::SWord d_tag;
    typename E::Word d_val;
};

// r_info taken apart: the type in its low byte (ELF32) or word (ELF64), the
// symbol index in the rest, each a field of its own.
template <class E>
struct ElfRel;

template <>
struct ElfRel<ELF32LE> {
    ul32 r_offset;
    std::uint8_t r_type;
    ul24 r_sym;
};

template <>
struct ElfRel<ELF64LE> {
    ul64 r_offset;
    ul32 r_type;
    ul32 r_sym;
};

template <class E>
struct ElfRela;

template <>
struct ElfRela<ELF32LE> {
    ul32 r_offset;
    std::uint8_t r_type;
    ul24 r_sym;
    il32 r_addend;
};

template <>
struct ElfRela<ELF64LE> {
    ul64 r_offset;
    ul32 r_type;
    ul32 r_sym;
    il64 r_addend;
};

// Version definitions (DT_VERDEF) and requirements (DT_VERNEED): chains of
// records linked by byte offsets, each naming strings of the dynamic string
// table. The same in both classes.
template <class E>
struct ElfVerdef {
    ul16 vd_version;
    ul16 vd_flags;
    ul16 vd_ndx;
    ul16 vd_cnt;
    ul32 vd_hash;
    ul32 vd_aux;
    ul32 vd_next;
};
template <class E>
struct ElfVerdaux {
    ul32 vda_name;
    ul32 vda_next;
};
template <class E>
struct ElfVerneed {
    ul16 vn_version;
    ul16 vn_cnt;
    ul32 vn_file;
    ul32 vn_aux;
    ul32 vn_next;
};
template <class E>
struct ElfVernaux {
    ul32 vna_hash;
    ul16 vna_flags;
    ul16 vna_other;
    ul32 vna_name;
    ul32 vna_next;
};

using Elf32_Ehdr = ElfEhdr<ELF32LE>;
using Elf32_Shdr = ElfShdr<ELF32LE>;
using Elf32_Phdr = ElfPhdr<ELF32LE>;
using Elf32_Sym = ElfSym<ELF32LE>;
using Elf32_Dyn = ElfDyn<ELF32LE>;
using Elf32_Rel = ElfRel<ELF32LE>;
using Elf32_Rela = ElfRela<ELF32LE>;

static_assert(sizeof(Elf32_Ehdr) == 52 && sizeof(ElfEhdr<ELF64LE>) == 64);
static_assert(sizeof(Elf32_Shdr) == 40 && sizeof(ElfShdr<ELF64LE>) == 64);
static_assert(sizeof(Elf32_Phdr) == 32 && sizeof(ElfPhdr<ELF64LE>) == 56);
static_assert(sizeof(Elf32_Sym) == 16 && sizeof(ElfSym<ELF64LE>) == 24);
static_assert(sizeof(Elf32_Dyn) == 8 && sizeof(ElfDyn<ELF64LE>) == 16);
static_assert(sizeof(Elf32_Rel) == 8 && sizeof(ElfRel<ELF64LE>) == 16);
static_assert(sizeof(Elf32_Rela) == 12 && sizeof(ElfRela<ELF64LE>) == 24);
static_assert(sizeof(ElfVerdef<ELF32LE>) == 20 && sizeof(ElfVerdaux<ELF32LE>) == 8);
static_assert(sizeof(ElfVerneed<ELF32LE>) == 16 && sizeof(ElfVernaux<ELF32LE>) == 16);
static_assert(std::is_trivially_copyable_v<Elf32_Ehdr> && std::is_trivially_copyable_v<ElfSym<ELF64LE>>);

// Constants the tool names.
inline constexpr std::uint32_t SHT_SYMTAB = 2;
inline constexpr std::uint32_t SHT_STRTAB = 3;
inline constexpr std::uint32_t SHT_RELA = 4;
inline constexpr std::uint32_t SHT_HASH = 5;
inline constexpr std::uint32_t SHT_DYNAMIC = 6;
inline constexpr std::uint32_t SHT_NOBITS = 8;
inline constexpr std::uint32_t SHT_REL = 9;
inline constexpr std::uint32_t SHT_DYNSYM = 11;
inline constexpr std::uint32_t SHF_ALLOC = 2;

inline constexpr std::uint8_t ELFCLASS32 = 1;
inline constexpr std::uint8_t ELFCLASS64 = 2;
inline constexpr std::uint8_t ELFDATA2MSB = 2;

inline constexpr std::uint16_t EM_MIPS = 8;
inline constexpr std::uint16_t EM_MIPS_RS3_LE = 10;
inline constexpr std::uint16_t EM_S390 = 22;
inline constexpr std::uint16_t EM_ALPHA = 0x9026;

inline constexpr std::uint16_t ET_EXEC = 2;

inline constexpr std::uint32_t PT_LOAD = 1;
inline constexpr std::uint32_t PT_DYNAMIC = 2;
inline constexpr std::uint32_t PT_INTERP = 3;
inline constexpr std::uint32_t PT_PHDR = 6;
inline constexpr std::uint32_t PF_R = 4;
// e_phnum at this value means the count is held elsewhere.
inline constexpr std::uint16_t PN_XNUM = 0xffff;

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
inline constexpr std::int32_t DT_FLAGS_1 = 0x6ffffffb;
inline constexpr std::uint32_t DF_1_PIE = 0x08000000;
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

inline constexpr unsigned STB_LOCAL = 0;
inline constexpr unsigned STT_SECTION = 3;

inline constexpr std::uint16_t SHN_UNDEF = 0;
inline constexpr std::uint16_t SHN_ABS = 0xfff1;
inline constexpr std::uint16_t SHN_COMMON = 0xfff2;

}  // namespace quorvix
