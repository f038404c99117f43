/*
 * Builds in memory a synthetic shared library, either ELF32 ARM with REL relocations or ELF64
 * x86-64 with RELA, whose counts come from a LargeElfShape. Generator::build first fixes the order
 * of the dynamic symbols and the offsets of the loaded part, then fills a zeroed buffer that ends
 * at the writable segment, then appends the unloaded debug sections, a full symbol table, the
 * section name table and the section headers. For a GNU hash style the dynamic symbols are
 * regrouped by bucket, and position_ maps each symbol to its .dynsym slot, so hash tables,
 * relocations and symbols all agree. File offsets equal addresses throughout, because the first
 * segment maps offset 0 at address 0 and the second maps each offset at the same address.
 * LargeElfShape::scaled derives shapes from the default one, and make_large_elf runs one
 * generator.
 */
#include "large_elf.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <numeric>
#include <string>
#include <string_view>

namespace quorvix::bench {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t SHT_PROGBITS = 1, SHT_SYMTAB = 2, SHT_STRTAB = 3, SHT_RELA = 4, SHT_HASH = 5, SHT_DYNAMIC = 6,
                        SHT_REL = 9, SHT_DYNSYM = 11, SHT_GNU_HASH = 0x6ffffff6;
constexpr std::int32_t DT_GNU_HASH = 0x6ffffef5;
constexpr std::uint32_t SHF_WRITE = 1, SHF_ALLOC = 2, SHF_EXECINSTR = 4;
constexpr std::uint32_t PT_LOAD = 1, PT_DYNAMIC = 2, PT_GNU_STACK = 0x6474e551;
constexpr std::uint32_t PF_X = 1, PF_W = 2, PF_R = 4;
constexpr std::uint16_t SHN_UNDEF = 0, SHN_ABS = 0xfff1;
constexpr std::uint8_t STB_LOCAL = 0, STB_GLOBAL = 1, STB_WEAK = 2;
constexpr std::uint8_t STT_NOTYPE = 0, STT_OBJECT = 1, STT_FUNC = 2, STT_SECTION = 3, STT_FILE = 4;
constexpr std::uint32_t R_ARM_ABS32 = 2, R_ARM_GLOB_DAT = 21, R_ARM_RELATIVE = 23;
constexpr std::uint32_t R_X86_64_64 = 1, R_X86_64_GLOB_DAT = 6, R_X86_64_RELATIVE = 8;
// The writable segment starts on the next multiple of this after the loaded part, and both PT_LOAD
// headers use it as their alignment.
constexpr std::uint32_t kPageSize = 0x1000;
// Two PT_LOAD segments, PT_DYNAMIC and PT_GNU_STACK, as listed in write_header_and_segments.
constexpr std::uint32_t kSegmentCount = 4;
constexpr std::uint32_t kArmReturn = 0xe12fff1e;  // "bx lr", to fill the code sections
constexpr std::uint32_t kX86Return = 0xc3c3c3c3;  // "ret", four times

// The record sizes of the class, and the machine's relocations: ELF32 ARM
// with REL entries, ELF64 x86-64 with RELA entries.
struct ClassLayout {
    // Selects 64-bit words in put_word, the ELF64 symbol field order and the ELF64 program header
    // field order.
    bool wide;
    // Record sizes of the ELF header, a program header, a section header, a symbol, a relocation
    // and a dynamic entry; word is the address size, 4 or 8.
    std::uint32_t ehdr, phdr, shdr, sym, rel, dyn, word;
    std::uint32_t relative, glob_dat, absolute;
    std::uint32_t code_fill;
};
// ELF32: 52-byte header, 32-byte program headers, 40-byte section headers, 16-byte symbols, 8-byte
// REL entries without an addend, 8-byte dynamic entries.
constexpr ClassLayout kElf32Arm{false,          52,          32,        40, 16, 8, 8, 4, R_ARM_RELATIVE,
                                R_ARM_GLOB_DAT, R_ARM_ABS32, kArmReturn};
// ELF64: 64-byte header, 56-byte program headers, 64-byte section headers, 24-byte symbols,
// 24-byte RELA entries with an addend, 16-byte dynamic entries.
constexpr ClassLayout kElf64X86{true,        64,        56, 64, 24, 24, 16, 8, R_X86_64_RELATIVE, R_X86_64_GLOB_DAT,
                                R_X86_64_64, kX86Return};

// The put_ writers store little-endian values in place through unchecked indexing, so the caller
// must have sized the buffer first.
void put_u8(Bytes& bytes, std::size_t at, std::uint8_t value) { bytes[at] = value; }
void put_u16(Bytes& bytes, std::size_t at, std::uint16_t value) {
    bytes[at] = static_cast<std::uint8_t>(value);
    bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}
void put_u32(Bytes& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}
void put_u64(Bytes& bytes, std::size_t at, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}
// An address, offset or size of the class: 32 or 64 bits.
void put_word(Bytes& bytes, std::size_t at, std::uint64_t value, const ClassLayout& c) {
    if (c.wide)
        put_u64(bytes, at, value);
    else
        put_u32(bytes, at, static_cast<std::uint32_t>(value));
}
void append_u8(Bytes& bytes, std::uint8_t value) { bytes.push_back(value); }
void append_u16(Bytes& bytes, std::uint16_t value) {
    // Grows by two zero bytes, then writes over them, so the value lands at the old end.
    bytes.resize(bytes.size() + 2);
    put_u16(bytes, bytes.size() - 2, value);
}
void append_u32(Bytes& bytes, std::uint32_t value) {
    bytes.resize(bytes.size() + 4);
    put_u32(bytes, bytes.size() - 4, value);
}
// Appends the text and its terminating NUL, as a DWARF string attribute needs.
void append_text(Bytes& bytes, std::string_view text) {
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.push_back(0);
}
// Pads with zero bytes up to the next multiple, e.g. size 13 with alignment 8 becomes 16; a size
// already aligned is unchanged.
void align_to(Bytes& bytes, std::uint32_t alignment) {
    bytes.resize((bytes.size() + alignment - 1) / alignment * alignment);
}
// Rounds up to a multiple of the alignment, e.g. 0xb5 with 4 gives 0xb8; the alignment must not be
// zero.
std::uint32_t align_up(std::uint32_t value, std::uint32_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}
std::uint32_t size32(std::size_t size) { return static_cast<std::uint32_t>(size); }

// Each add appends the text and a NUL and returns its offset; equal strings are not shared. The
// table starts with one NUL so offset 0 is the empty name: on a fresh table add("ab") returns 1
// and the next add returns 4.
class StringTable {
public:
    std::uint32_t add(std::string_view text) {
        const auto offset = size32(bytes_.size());
        bytes_.append(text);
        bytes_.push_back('\0');
        return offset;
    }
    const std::string& bytes() const { return bytes_; }

private:
    std::string bytes_{std::string(1, '\0')};
};

// Kept in 32 bits for both classes; append_section_headers widens the address-sized fields for
// ELF64.
struct SectionHeader {
    std::uint32_t name, type, flags, addr, offset, size, link, info, addralign, entsize;
};

struct SymbolRecord {
    std::uint32_t name, value, size;
    std::uint8_t info;
    std::uint16_t shndx;
};

// The classes order the fields differently: ELF32 has name, value, size, info, other, shndx; ELF64
// has name, info, other, shndx, value, size.
void put_symbol(Bytes& bytes, std::size_t at, const SymbolRecord& symbol, const ClassLayout& c) {
    put_u32(bytes, at, symbol.name);
    if (c.wide) {
        put_u8(bytes, at + 4, symbol.info);
        put_u8(bytes, at + 5, 0);
        put_u16(bytes, at + 6, symbol.shndx);
        put_u64(bytes, at + 8, symbol.value);
        put_u64(bytes, at + 16, symbol.size);
        return;
    }
    put_u32(bytes, at + 4, symbol.value);
    put_u32(bytes, at + 8, symbol.size);
    put_u8(bytes, at + 12, symbol.info);
    put_u8(bytes, at + 13, 0);
    put_u16(bytes, at + 14, symbol.shndx);
}

// Binding in the high nibble, type in the low one, e.g. STB_WEAK with STT_FUNC gives 0x22.
std::uint8_t symbol_info(std::uint8_t binding, std::uint8_t type) {
    return static_cast<std::uint8_t>(binding << 4 | type);
}

// The SysV ELF hash: shifts in each byte and folds the top nibble back into bits 4 to 7 before
// clearing it, so the result fits in 28 bits.
std::uint32_t sysv_hash(std::string_view name) {
    std::uint32_t h = 0;
    for (const char c : name) {
        h = (h << 4) + static_cast<unsigned char>(c);
        const std::uint32_t g = h & 0xf0000000u;
        if (g != 0) h ^= g >> 24;
        h &= ~g;
    }
    return h;
}

// The GNU hash, h * 33 + c from 5381, wrapping modulo 2^32; the empty name hashes to 5381.
std::uint32_t gnu_hash(std::string_view name) {
    std::uint32_t h = 5381;
    for (const char c : name) h = h * 33 + static_cast<unsigned char>(c);
    return h;
}

// lld's GNU table shape for `hashed` symbols.
constexpr std::uint32_t kGnuBloomShift = 26;
// One bucket per four hashed symbols and never zero, e.g. 999 hashed symbols give 249 buckets.
std::uint32_t gnu_bucket_count(std::uint32_t hashed) { return std::max<std::uint32_t>(hashed / 4, 1); }
// E.g. 999 hashed symbols with 64-bit words: 999 * 12 / 64 = 187, bit_floor gives 128, doubled 256
// words; fewer than word_bits / 12 symbols give one word.
std::uint32_t gnu_bloom_words(std::uint32_t hashed, std::uint32_t word_bits) {
    // The power of two above 12 bits per symbol, counted in words of the class.
    const std::uint32_t words = static_cast<std::uint32_t>(std::uint64_t{hashed} * 12 / word_bits);
    return words == 0 ? 1 : std::bit_floor(words) * 2;
}

// The bucket counts GNU ld picks from: the largest one that the symbol count
// reaches.
std::uint32_t bucket_count(std::uint32_t symbol_count) {
    static constexpr std::uint32_t kSizes[] = {1,     3,     17,    37,     67,     97,     131,
                                               197,   263,   521,   1031,   2053,   4099,   8209,
                                               16411, 32771, 65537, 131101, 262147, 524309, 1048583};
    std::uint32_t best = kSizes[0];
    for (const std::uint32_t size : kSizes) {
        if (symbol_count < size) break;
        best = size;
    }
    return best;
}

// The name of an edited symbol: its first byte changed to one that no
// name begins with, so that the names stay distinct.
std::string edited_name(std::string name) {
    const char first = name[0];
    name[0] = first >= 'a' && first <= 'z' ? static_cast<char>(first - 'a' + 'A') : 'X';
    return name;
}

// Names of the length and mix a C and C++ library exports; all distinct.
std::string dynamic_name(std::uint32_t index) {
    static constexpr std::string_view kPrefixes[] = {"qv_",          "net_socket_", "gfx_render_", "_ZN7quorvix6detail",
                                                     "audio_codec_", "db_",         "ui_widget_",  "crypto_sha_"};
    static constexpr std::string_view kSuffixes[] = {"",   "_init", "_release",  "_impl",
                                                     "Ev", "_v2",   "_callback", "_table"};
    std::string name(kPrefixes[index % 8]);
    name += std::to_string(index);
    name += kSuffixes[(index / 8) % 8];
    return name;
}

enum class DynamicKind { function, weak_function, object, import };

// By k % 10 and k % 20: 13 is an import, 17 an object, 11 a weak function, 1 a function; so one in
// ten imports, one in ten objects and one in twenty weak functions.
DynamicKind dynamic_kind(std::uint32_t index) {
    if (index % 10 == 3) return DynamicKind::import;
    if (index % 10 == 7) return DynamicKind::object;
    if (index % 20 == 11) return DynamicKind::weak_function;
    return DynamicKind::function;
}

// Where everything lies; the loaded part is laid out before any byte is
// written, because the symbols point into sections that follow them.
struct Layout {
    // The layout fields are filled only by plan_loaded_part; the defaults stand until then.
    ClassLayout c = kElf32Arm;
    HashStyle style = HashStyle::sysv;
    std::uint32_t text_sections = 0;
    std::uint32_t text_stride = 0;  // bytes per .text.* section
    // The SysV bucket count, chosen by bucket_count from all dynamic symbols including the null
    // one.
    std::uint32_t nbucket = 0;
    std::uint32_t gnu_buckets = 0, gnu_bloom_words = 0;

    // File offsets, which are also addresses, of each loaded part; loaded_end closes the
    // read-execute segment.
    std::uint32_t gnu_hash = 0, hash = 0, dynsym = 0, dynstr = 0, rel = 0, text = 0, loaded_end = 0;
    // The writable segment: .dynamic, then .got, then .data, ending at writable_end, the size of
    // the buffer build first allocates.
    std::uint32_t dynamic = 0, got = 0, data = 0, writable_end = 0;

    bool has_sysv() const { return style != HashStyle::gnu; }
    bool has_gnu() const { return style != HashStyle::sysv; }
    std::uint32_t hash_sections() const { return style == HashStyle::both ? 2 : 1; }
    // Three entries for the needed libraries and soname, one per hash table, and eight more ending
    // with DT_NULL: 12, or 13 with both tables.
    std::uint32_t dynamic_entry_count() const { return style == HashStyle::both ? 13 : 12; }
    // A four-word header, the bloom words of the class, then one word per bucket and one chain
    // word per hashed symbol.
    std::uint32_t gnu_hash_size(std::uint32_t hashed) const {
        return 16 + c.word * gnu_bloom_words + 4 * (gnu_buckets + hashed);
    }
    // Index 0 is the null section, then one or two hash sections, .dynsym, .dynstr and the
    // relocations, so text section t is at hash_sections() + 4 + t; add_loaded_section_headers
    // adds them in exactly this order.
    std::uint32_t dynsym_index() const { return hash_sections() + 1; }
    std::uint32_t dynstr_index() const { return hash_sections() + 2; }
    std::uint16_t text_index(std::uint32_t t) const { return static_cast<std::uint16_t>(hash_sections() + 4 + t); }
    std::uint16_t dynamic_index() const { return text_index(text_sections); }
    std::uint16_t got_index() const { return static_cast<std::uint16_t>(dynamic_index() + 1); }
    std::uint16_t data_index() const { return static_cast<std::uint16_t>(dynamic_index() + 2); }
    // With one hash table, 13 fixed sections plus one per .text.unit section.
    std::uint32_t section_count() const { return fixed_section_count(style) + text_sections; }
};

struct DynamicEntry {
    std::int32_t tag;
    std::uint32_t value;
};

class Generator {
public:
    // Both counts are at least one, so the null symbol at index 0 always exists and dyn_count_ - 1
    // hashed symbols may be zero.
    explicit Generator(const LargeElfShape& shape) : shape_(shape) {
        dyn_count_ = std::max<std::uint32_t>(shape.dynamic_symbols, 1);
        sym_count_ = std::max<std::uint32_t>(shape.symbols, 1);
    }

    // The dynamic strings come first because the layout needs the size of .dynstr; the loaded
    // writers then fill the zeroed buffer in place, and the later steps only append. Loaded
    // section headers must be added before the debug and symbol sections, since section symbols
    // read their addresses and every section name goes into shstrtab_ in header order.
    Bytes build() {
        build_dynamic_strings();
        plan_loaded_part();
        Bytes file(layout_.writable_end, 0);
        write_header_and_segments(file);
        if (layout_.has_gnu()) write_gnu_hash(file);
        if (layout_.has_sysv()) write_hash(file);
        write_dynamic_symbols(file);
        std::memcpy(file.data() + layout_.dynstr, dynstr_.bytes().data(), dynstr_.bytes().size());
        write_relocations(file);
        write_code(file);
        write_dynamic(file);

        add_loaded_section_headers();
        append_debug_sections(file);
        append_symbol_table(file);
        append_section_headers(file);
        return file;
    }

private:
    // Symbol k is the k-th symbol made (its kind, value and name follow from
    // k); it stands at index position_[k] of .dynsym, which is k itself
    // unless a GNU table groups the symbols by bucket.
    void build_dynamic_strings() {
        // These offsets are what DT_NEEDED and DT_SONAME carry in write_dynamic.
        needed_[0] = dynstr_.add("libc.so");
        needed_[1] = dynstr_.add("libm.so");
        soname_ = dynstr_.add("libquorvix_bench.so");
        dynamic_names_.resize(dyn_count_);
        dynamic_name_offsets_.resize(dyn_count_);
        // Symbol 0 is the null symbol, so its name stays empty and no string is added for it.
        for (std::uint32_t k = 1; k < dyn_count_; ++k) {
            dynamic_names_[k] = dynamic_name(k);
            // An edited symbol stores the edited name in .dynstr while dynamic_names_ keeps the
            // unedited one, and the hash tables, the GNU grouping and .symtab all use
            // dynamic_names_; with stale_names every odd k is edited, e.g. symbol 1 is stored as
            // "Net_socket_1".
            const bool edited = (shape_.stale_names && k % 2 == 1) || (shape_.one_name_edited && k == dyn_count_ / 2);
            dynamic_name_offsets_[k] = dynstr_.add(edited ? edited_name(dynamic_names_[k]) : dynamic_names_[k]);
        }
        symbol_at_.resize(dyn_count_);
        std::iota(symbol_at_.begin(), symbol_at_.end(), 0u);
        // The stable sort keeps ascending k inside each bucket and leaves slot 0 for the null
        // symbol; with SysV only the order stays the identity.
        if (shape_.hash_style != HashStyle::sysv) {
            // The same count plan_loaded_part stores in gnu_buckets, so the grouping matches the
            // table write_gnu_hash writes.
            const std::uint32_t buckets = gnu_bucket_count(dyn_count_ - 1);
            std::vector<std::uint32_t> bucket(dyn_count_, 0);
            for (std::uint32_t k = 1; k < dyn_count_; ++k) bucket[k] = gnu_hash(dynamic_names_[k]) % buckets;
            std::stable_sort(symbol_at_.begin() + 1, symbol_at_.end(),
                             [&](std::uint32_t a, std::uint32_t b) { return bucket[a] < bucket[b]; });
        }
        position_.resize(dyn_count_);
        // Inverts symbol_at_: position_[symbol_at_[p]] = p.
        for (std::uint32_t p = 0; p < dyn_count_; ++p) position_[symbol_at_[p]] = p;
    }

    void plan_loaded_part() {
        Layout& l = layout_;
        l.c = shape_.elf64 ? kElf64X86 : kElf32Arm;
        l.style = shape_.hash_style;
        const std::uint32_t fixed = fixed_section_count(l.style);
        // At least one text section, and at most 0xfe00 sections in all, which keeps every section
        // index below the reserved range starting at 0xff00.
        const std::uint32_t wanted = std::clamp<std::uint32_t>(shape_.sections, fixed + 1, 0xfe00);
        l.text_sections = wanted - fixed;
        // Each text section has one word per function slot and one per local code slot, e.g. 1000
        // dynamic symbols, 5000 symbols and 10 sections give 4 * 101 + 4 * 501 = 2408 bytes.
        l.text_stride = 4 * (dyn_count_ / l.text_sections + 1) + 4 * (sym_count_ / l.text_sections + 1);
        l.nbucket = bucket_count(dyn_count_);
        l.gnu_buckets = gnu_bucket_count(dyn_count_ - 1);
        l.gnu_bloom_words = gnu_bloom_words(dyn_count_ - 1, 8 * l.c.word);

        // The loaded part begins right after the ELF header and the four program headers, at 180
        // for ELF32 and 288 for ELF64.
        std::uint32_t at = l.c.ehdr + kSegmentCount * l.c.phdr;
        if (l.has_gnu()) {
            l.gnu_hash = at = align_up(at, l.c.word);
            at += l.gnu_hash_size(dyn_count_ - 1);
        }
        if (l.has_sysv()) {
            l.hash = at = align_up(at, 4);
            // nbucket and nchain, then the buckets, then one chain word per dynamic symbol.
            at += 4 * (2 + l.nbucket + dyn_count_);
        }
        l.dynsym = at = align_up(at, l.c.word);
        at += l.c.sym * dyn_count_;
        l.dynstr = at;
        at += size32(dynstr_.bytes().size());
        l.rel = at = align_up(at, l.c.word);
        // The relocation count has no minimum; zero leaves .rel.dyn empty.
        at += l.c.rel * shape_.relocations;
        l.text = at = align_up(at, 4);
        at += l.text_stride * l.text_sections;
        l.loaded_end = at;

        // Page alignment makes the second PT_LOAD's offset and address agree modulo the page size.
        l.dynamic = at = align_up(at, kPageSize);
        at += l.c.dyn * l.dynamic_entry_count();
        l.got = at;
        // One GOT word per relocation, and one even when there are none.
        at += l.c.word * std::max<std::uint32_t>(shape_.relocations, 1);
        l.data = at;
        // One word per object symbol (k / 10) and one per local data slot (i / 4), each count plus
        // one.
        at += 4 * (dyn_count_ / 10 + 1) + 4 * (sym_count_ / 4 + 1);
        l.writable_end = at;
    }

    void write_header_and_segments(Bytes& file) const {
        const Layout& l = layout_;
        const ClassLayout& c = l.c;
        // Class, little-endian data, ident version 1; the padding stays zero.
        const std::uint8_t ident[16] = {0x7f, 'E', 'L', 'F', static_cast<std::uint8_t>(c.wide ? 2 : 1), 1, 1, 0};
        std::memcpy(file.data(), ident, sizeof ident);
        put_u16(file, 16, 3);                 // ET_DYN
        put_u16(file, 18, c.wide ? 62 : 40);  // EM_X86_64, EM_ARM
        put_u32(file, 20, 1);
        // e_entry 0, e_phoff, e_shoff (later), e_flags, then the sizes.
        const std::size_t sizes = c.wide ? 48 : 36;
        // The program headers follow the ELF header directly.
        put_word(file, c.wide ? 32 : 28, c.ehdr, c);
        put_u32(file, sizes, c.wide ? 0 : 0x05000200);  // ARM: EABI 5, soft-float
        put_u16(file, sizes + 4, static_cast<std::uint16_t>(c.ehdr));
        put_u16(file, sizes + 6, static_cast<std::uint16_t>(c.phdr));
        put_u16(file, sizes + 8, kSegmentCount);
        put_u16(file, sizes + 10, static_cast<std::uint16_t>(c.shdr));
        put_u16(file, sizes + 12, static_cast<std::uint16_t>(l.section_count()));
        // .shstrtab is the last header append_section_headers adds.
        put_u16(file, sizes + 14, static_cast<std::uint16_t>(l.section_count() - 1));  // .shstrtab is last

        // Rows in ELF32 field order: type, offset, vaddr, paddr, filesz, memsz, flags, align; the
        // first PT_LOAD covers the headers as well, from offset 0 to loaded_end.
        const std::uint32_t segments[kSegmentCount][8] = {
            {PT_LOAD, 0, 0, 0, l.loaded_end, l.loaded_end, PF_R | PF_X, kPageSize},
            {PT_LOAD, l.dynamic, l.dynamic, l.dynamic, l.writable_end - l.dynamic, l.writable_end - l.dynamic,
             PF_R | PF_W, kPageSize},
            {PT_DYNAMIC, l.dynamic, l.dynamic, l.dynamic, c.dyn * l.dynamic_entry_count(),
             c.dyn * l.dynamic_entry_count(), PF_R | PF_W, c.word},
            {PT_GNU_STACK, 0, 0, 0, 0, 0, PF_R | PF_W, 0x10},
        };
        for (std::uint32_t s = 0; s < kSegmentCount; ++s) {
            const std::size_t at = c.ehdr + s * c.phdr;
            const std::uint32_t* f = segments[s];
            // ELF32 writes the row as it stands; ELF64 moves the flags to second place and widens
            // the rest.
            if (!c.wide) {
                for (std::uint32_t i = 0; i < 8; ++i) put_u32(file, at + 4 * i, f[i]);
                continue;
            }
            // p_type, p_flags, then offset, addresses, sizes and alignment.
            put_u32(file, at, f[0]);
            put_u32(file, at + 4, f[6]);
            // Offset, vaddr, paddr, filesz and memsz, taken from f[1] to f[5].
            for (std::uint32_t i = 0; i < 5; ++i) put_u64(file, at + 8 + 8 * i, f[1 + i]);
            put_u64(file, at + 48, f[7]);
        }
    }

    // Chains in ascending symbol order, as the rebuild lays them.
    void write_hash(Bytes& file) const {
        const Layout& l = layout_;
        std::vector<std::uint32_t> bucket(l.nbucket, 0), chain(dyn_count_, 0), last(l.nbucket, 0);
        // Works on .dynsym positions, hashing the name at each position; last[b] is the tail of
        // bucket b, so each new position is linked after it, and 0, the null symbol's index, ends
        // every chain.
        for (std::uint32_t p = 1; p < dyn_count_; ++p) {
            const std::uint32_t b = sysv_hash(dynamic_names_[symbol_at_[p]]) % l.nbucket;
            if (bucket[b] == 0)
                bucket[b] = p;
            else
                chain[last[b]] = p;
            last[b] = p;
        }
        put_u32(file, l.hash, l.nbucket);
        // nchain equals the number of .dynsym entries, the null one included.
        put_u32(file, l.hash + 4, dyn_count_);
        for (std::uint32_t b = 0; b < l.nbucket; ++b) put_u32(file, l.hash + 8 + 4 * b, bucket[b]);
        for (std::uint32_t k = 0; k < dyn_count_; ++k) put_u32(file, l.hash + 8 + 4 * (l.nbucket + k), chain[k]);
    }

    // The symbols already stand grouped by bucket; a chain word carries the
    // hash with its low bit set on the last symbol of a bucket.
    void write_gnu_hash(Bytes& file) const {
        const Layout& l = layout_;
        // Position 0 is not hashed, so the table's symoffset is 1.
        const std::uint32_t hashed = dyn_count_ - 1;
        const std::uint32_t bits = 8 * l.c.word;
        std::vector<std::uint64_t> bloom(l.gnu_bloom_words, 0);
        std::vector<std::uint32_t> bucket(l.gnu_buckets, 0), chain(hashed, 0);
        for (std::uint32_t p = 1; p < dyn_count_; ++p) {
            const std::uint32_t h = gnu_hash(dynamic_names_[symbol_at_[p]]);
            const std::uint32_t b = h % l.gnu_buckets;
            // Sets two bits per symbol in word (h / bits) % words: bit h % bits and bit (h >> 26)
            // % bits; with 32-bit words every bit stays below 32, so put_word loses nothing.
            bloom[(h / bits) % l.gnu_bloom_words] |=
                std::uint64_t{1} << (h % bits) | std::uint64_t{1} << ((h >> kGnuBloomShift) % bits);
            if (bucket[b] == 0) bucket[b] = p;
            // A symbol ends its chain when the next position is past the end or in another bucket,
            // which holds only because build_dynamic_strings grouped the positions by bucket.
            const bool last = p + 1 == dyn_count_ || gnu_hash(dynamic_names_[symbol_at_[p + 1]]) % l.gnu_buckets != b;
            // The chain array starts at symoffset 1, hence p - 1.
            chain[p - 1] = (h & ~1u) | (last ? 1u : 0u);
        }
        std::uint32_t at = l.gnu_hash;
        // nbuckets, symoffset, bloom size and bloom shift, four 32-bit words in that order.
        for (const std::uint32_t word : {l.gnu_buckets, 1u, l.gnu_bloom_words, kGnuBloomShift}) {
            put_u32(file, at, word);
            at += 4;
        }
        for (const std::uint64_t word : bloom) {
            put_word(file, at, word, l.c);
            at += l.c.word;
        }
        for (const auto* words : {&bucket, &chain}) {
            for (const std::uint32_t word : *words) {
                put_u32(file, at, word);
                at += 4;
            }
        }
    }

    // Dynamic symbol k, with `name` as its name offset.
    SymbolRecord dynamic_symbol(std::uint32_t k, std::uint32_t name) const {
        const Layout& l = layout_;
        switch (dynamic_kind(k)) {
            case DynamicKind::import: return {name, 0, 0, symbol_info(STB_GLOBAL, STT_FUNC), SHN_UNDEF};
            case DynamicKind::object:
                return {name, l.data + 4 * (k / 10), 4, symbol_info(STB_GLOBAL, STT_OBJECT), l.data_index()};
            case DynamicKind::weak_function:
            case DynamicKind::function: break;
        }
        const std::uint32_t t = k % l.text_sections;
        const std::uint32_t value = l.text + t * l.text_stride + 4 * (k / l.text_sections);
        const std::uint8_t binding = dynamic_kind(k) == DynamicKind::weak_function ? STB_WEAK : STB_GLOBAL;
        return {name, value, 4, symbol_info(binding, STT_FUNC), l.text_index(t)};
    }

    void write_dynamic_symbols(Bytes& file) const {
        // Each symbol goes to its position_ slot; slot 0 is left as the zeroed null symbol.
        for (std::uint32_t k = 1; k < dyn_count_; ++k) {
            put_symbol(file, layout_.dynsym + layout_.c.sym * position_[k], dynamic_symbol(k, dynamic_name_offsets_[k]),
                       layout_.c);
        }
    }

    void write_relocations(Bytes& file) const {
        const ClassLayout& c = layout_.c;
        // Every third relocation is relative with symbol 0; the others are GLOB_DAT or absolute
        // against symbol 1 + (i * 7919) % (dyn - 1), e.g. with 1000 dynamic symbols i = 1 gives
        // 926 + 1 = 927, stored by its position_.
        for (std::uint32_t i = 0; i < shape_.relocations; ++i) {
            std::uint32_t type = c.relative;
            std::uint32_t symbol = 0;
            // With only the null symbol there is nothing to bind to, so all relocations stay
            // relative.
            if (dyn_count_ > 1 && i % 3 != 0) {
                type = i % 3 == 1 ? c.glob_dat : c.absolute;
                symbol = position_[1 + static_cast<std::uint32_t>((std::uint64_t{i} * 7919) % (dyn_count_ - 1))];
            }
            const std::size_t at = layout_.rel + std::size_t{c.rel} * i;
            // Relocation i patches GOT word i, which plan_loaded_part sized for one word per
            // relocation.
            const std::uint32_t place = layout_.got + c.word * i;
            if (c.wide) {
                // RELA: r_info with the symbol in its high half, the addend 0.
                put_u64(file, at, place);
                put_u64(file, at + 8, std::uint64_t{symbol} << 32 | type);
                put_u64(file, at + 16, 0);
            } else {
                put_u32(file, at, place);
                // ELF32 r_info is the symbol index shifted by 8 with the type in the low byte.
                put_u32(file, at + 4, symbol << 8 | type);
            }
        }
    }

    void write_code(Bytes& file) const {
        // Every word of all text sections gets the return fill.
        const std::uint32_t end = layout_.text + layout_.text_stride * layout_.text_sections;
        for (std::uint32_t at = layout_.text; at < end; at += 4) put_u32(file, at, layout_.c.code_fill);
    }

    void write_dynamic(Bytes& file) const {
        const Layout& l = layout_;
        const ClassLayout& c = l.c;
        // The entry count must equal dynamic_entry_count, since the .dynamic size, the PT_DYNAMIC
        // size and the layout all come from it.
        std::vector<DynamicEntry> entries = {
            {1, needed_[0]},  // DT_NEEDED
            {1, needed_[1]},
            {14, soname_},  // DT_SONAME
        };
        if (l.has_gnu()) entries.push_back({DT_GNU_HASH, l.gnu_hash});
        if (l.has_sysv()) entries.push_back({4, l.hash});  // DT_HASH
        const DynamicEntry rest[] = {
            {5, l.dynstr},                                  // DT_STRTAB
            {6, l.dynsym},                                  // DT_SYMTAB
            {10, size32(dynstr_.bytes().size())},           // DT_STRSZ
            {11, c.sym},                                    // DT_SYMENT
            {c.wide ? 7 : 17, l.rel},                       // DT_RELA, DT_REL
            {c.wide ? 8 : 18, c.rel * shape_.relocations},  // DT_RELASZ, DT_RELSZ
            {c.wide ? 9 : 19, c.rel},                       // DT_RELAENT, DT_RELENT
            {0, 0},                                         // DT_NULL
        };
        for (const DynamicEntry& entry : rest) entries.push_back(entry);
        for (std::uint32_t e = 0; e < entries.size(); ++e) {
            // The tags are positive, so a 64-bit tag's high half is 0.
            put_word(file, l.dynamic + c.dyn * e, static_cast<std::uint32_t>(entries[e].tag), c);
            // The value is the second half of the entry, at 4 bytes in ELF32 and 8 in ELF64.
            put_word(file, l.dynamic + c.dyn * e + c.dyn / 2, entries[e].value, c);
        }
    }

    // A word of the class at the end of `file`.
    void append_address(Bytes& file, std::uint64_t value) const {
        file.resize(file.size() + layout_.c.word);
        put_word(file, file.size() - layout_.c.word, value, layout_.c);
    }

    // Adds the name to shstrtab_ as the header is added, so names lie in header order.
    void add_section(std::string_view name, SectionHeader header) {
        header.name = shstrtab_.add(name);
        sections_.push_back(header);
    }

    void add_loaded_section_headers() {
        const Layout& l = layout_;
        const ClassLayout& c = l.c;
        // The null header at index 0; the order below must match Layout's index helpers and the
        // symbol positions.
        sections_.push_back(SectionHeader{});
        const std::uint32_t dynsym = l.dynsym_index(), dynstr = l.dynstr_index();
        if (l.has_gnu()) {
            // The .gnu.hash entry size is 4 for ELF32 and 0 for ELF64; its link, like the other
            // hash and relocation sections, is .dynsym.
            add_section(".gnu.hash", {0, SHT_GNU_HASH, SHF_ALLOC, l.gnu_hash, l.gnu_hash,
                                      l.gnu_hash_size(dyn_count_ - 1), dynsym, 0, c.word, c.wide ? 0u : 4u});
        }
        if (l.has_sysv()) {
            add_section(".hash",
                        {0, SHT_HASH, SHF_ALLOC, l.hash, l.hash, 4 * (2 + l.nbucket + dyn_count_), dynsym, 0, 4, 4});
        }
        // sh_info 1: only the null symbol is local in .dynsym.
        add_section(".dynsym",
                    {0, SHT_DYNSYM, SHF_ALLOC, l.dynsym, l.dynsym, c.sym * dyn_count_, dynstr, 1, c.word, c.sym});
        add_section(".dynstr",
                    {0, SHT_STRTAB, SHF_ALLOC, l.dynstr, l.dynstr, size32(dynstr_.bytes().size()), 0, 0, 1, 0});
        add_section(c.wide ? ".rela.dyn" : ".rel.dyn", {0, c.wide ? SHT_RELA : SHT_REL, SHF_ALLOC, l.rel, l.rel,
                                                        c.rel * shape_.relocations, dynsym, 0, c.word, c.rel});
        for (std::uint32_t t = 0; t < l.text_sections; ++t) {
            const std::uint32_t at = l.text + t * l.text_stride;
            add_section(".text.unit" + std::to_string(t),
                        {0, SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, at, at, l.text_stride, 0, 0, 4, 0});
        }
        add_section(".dynamic", {0, SHT_DYNAMIC, SHF_ALLOC | SHF_WRITE, l.dynamic, l.dynamic,
                                 c.dyn * l.dynamic_entry_count(), dynstr, 0, c.word, c.dyn});
        // .got runs up to the start of .data.
        add_section(".got",
                    {0, SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, l.got, l.got, l.data - l.got, 0, 0, c.word, c.word});
        add_section(".data",
                    {0, SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, l.data, l.data, l.writable_end - l.data, 0, 0, 4, 0});
    }

    // DWARF 2 compilation units, each a unit entry with a few subprograms.
    void append_debug_sections(Bytes& file) {
        const Layout& l = layout_;
        const std::uint8_t abbreviations[] = {
            1,    0x11, 1,                                               // compile_unit, has children
            0x25, 0x08, 0x13, 0x05, 0x03, 0x08, 0x11, 0x01, 0x12, 0x01,  // producer, language, name, low/high pc
            0x10, 0x06, 0,    0,                                         // stmt_list
            2,    0x2e, 0,    0x03, 0x08, 0x11, 0x01, 0,    0,           // subprogram: name, low_pc
            0,
        };
        const std::uint32_t abbrev_at = size32(file.size());
        file.insert(file.end(), std::begin(abbreviations), std::end(abbreviations));
        add_section(".debug_abbrev", {0, SHT_PROGBITS, 0, 0, abbrev_at, size32(sizeof abbreviations), 0, 0, 1, 0});

        const std::uint32_t info_at = size32(file.size());
        const std::uint32_t units = std::max<std::uint32_t>(shape_.debug_units, 1);
        for (std::uint32_t u = 0; u < units; ++u) {
            const std::size_t unit = file.size();
            // Units go round-robin over the text sections, each covering one whole section with
            // three subprograms at its first three words.
            const std::uint32_t t = u % l.text_sections;
            const std::uint32_t low_pc = l.text + t * l.text_stride;
            append_u32(file, 0);  // length, patched below
            append_u16(file, 2);
            // Abbreviation table offset, 0 for all units.
            append_u32(file, 0);
            append_u8(file, static_cast<std::uint8_t>(l.c.word));  // address size
            // Abbreviation code 1, the compile unit.
            append_u8(file, 1);
            append_text(file, "quorvix bench generator 1.0");
            append_u16(file, 0x0c);  // DW_LANG_C99
            append_text(file, "src/unit_" + std::to_string(u) + ".c");
            append_address(file, low_pc);
            append_address(file, low_pc + l.text_stride);
            // stmt_list 0.
            append_u32(file, 0);
            for (std::uint32_t f = 0; f < 3; ++f) {
                append_u8(file, 2);
                append_text(file, "unit" + std::to_string(u) + "_fn" + std::to_string(f));
                append_address(file, low_pc + 4 * f);
            }
            // Ends the compile unit's children.
            append_u8(file, 0);
            // The unit length excludes its own 4-byte field.
            put_u32(file, unit, size32(file.size() - unit - 4));
        }
        add_section(".debug_info", {0, SHT_PROGBITS, 0, 0, info_at, size32(file.size() - info_at), 0, 0, 1, 0});
    }

    // The null symbol, a file symbol, one section symbol per section, locals
    // (ARM mapping symbols, static functions and objects), then the exported
    // symbols again under their dynamic names.
    void append_symbol_table(Bytes& file) {
        const Layout& l = layout_;
        // One section symbol per section header but the null one, capped so that the null and file
        // symbols still fit; e.g. 5000 symbols and 30 headers give 29 section symbols and 4969
        // others.
        const std::uint32_t section_symbols = std::min(l.section_count() - 1, sym_count_ > 2 ? sym_count_ - 2 : 0);
        const std::uint32_t rest = sym_count_ - std::min(sym_count_, 2 + section_symbols);
        // Half the rest, at most every non-null dynamic symbol, become globals; the total is
        // exactly sym_count_, and 1 symbol gives only the null one.
        const std::uint32_t globals = std::min(rest / 2, dyn_count_ - 1);
        const std::uint32_t locals = rest - globals;
        // Locals come first, so this index of the first global becomes .symtab's sh_info.
        const std::uint32_t first_global = sym_count_ - globals;

        StringTable strtab;
        // The two mapping-symbol names are added once and shared by every mapping symbol, for both
        // classes.
        const std::uint32_t arm_code = strtab.add("$a");
        const std::uint32_t arm_data = strtab.add("$d");
        std::vector<SymbolRecord> symbols;
        symbols.reserve(sym_count_);
        symbols.push_back(SymbolRecord{});
        if (sym_count_ > 1)
            symbols.push_back({strtab.add("bench_library.c"), 0, 0, symbol_info(STB_LOCAL, STT_FILE), SHN_ABS});
        // Section symbol s names header s and takes its address from sections_, which at this
        // point holds the loaded and debug headers.
        for (std::uint32_t s = 1; s <= section_symbols; ++s) {
            symbols.push_back(
                {0, sections_address(s), 0, symbol_info(STB_LOCAL, STT_SECTION), static_cast<std::uint16_t>(s)});
        }
        // Locals cycle through four kinds; their code slots lie after each section's function
        // slots and their data slots after the object words. E.g. with 10 sections i = 6 is
        // static_helper_6 in section 6.
        for (std::uint32_t i = 0; i < locals; ++i) {
            const std::uint32_t t = i % l.text_sections;
            const std::uint32_t code =
                l.text + t * l.text_stride + 4 * (dyn_count_ / l.text_sections + 1) + 4 * (i / l.text_sections);
            const std::uint32_t data = l.data + 4 * (dyn_count_ / 10 + 1) + 4 * (i / 4);
            switch (i % 4) {
                case 0:
                    symbols.push_back({arm_code, code, 0, symbol_info(STB_LOCAL, STT_NOTYPE), l.text_index(t)});
                    break;
                case 1:
                    symbols.push_back({arm_data, data, 0, symbol_info(STB_LOCAL, STT_NOTYPE), l.data_index()});
                    break;
                case 2:
                    symbols.push_back({strtab.add("static_helper_" + std::to_string(i)), code, 4,
                                       symbol_info(STB_LOCAL, STT_FUNC), l.text_index(t)});
                    break;
                default:
                    // i % 100 == 3 implies i % 4 == 3, so one in a hundred locals is an absolute
                    // constant whose value is i.
                    if (i % 100 == 3) {
                        symbols.push_back({strtab.add("build_constant_" + std::to_string(i)), i, 0,
                                           symbol_info(STB_LOCAL, STT_NOTYPE), SHN_ABS});
                    } else {
                        symbols.push_back({strtab.add("file_scope_" + std::to_string(i)), data, 4,
                                           symbol_info(STB_LOCAL, STT_OBJECT), l.data_index()});
                    }
                    break;
            }
        }
        // Globals repeat dynamic symbols 1 to globals, named from dynamic_names_, which are never
        // the edited names.
        for (std::uint32_t j = 0; j < globals; ++j) {
            const std::uint32_t k = 1 + j;
            symbols.push_back(dynamic_symbol(k, strtab.add(dynamic_names_[k])));
        }

        // .symtab starts on a word boundary; the padding is zero.
        const std::uint32_t symtab_at = align_up(size32(file.size()), l.c.word);
        const std::uint32_t sym = l.c.sym;
        file.resize(symtab_at + sym * symbols.size());
        for (std::size_t s = 0; s < symbols.size(); ++s) put_symbol(file, symtab_at + sym * s, symbols[s], l.c);
        // .symtab gets index sections_.size() and .strtab the next one.
        const auto strtab_index = size32(sections_.size() + 1);
        add_section(".symtab", {0, SHT_SYMTAB, 0, 0, symtab_at, size32(sym * symbols.size()), strtab_index,
                                first_global, l.c.word, sym});

        const std::uint32_t strtab_at = size32(file.size());
        file.insert(file.end(), strtab.bytes().begin(), strtab.bytes().end());
        add_section(".strtab", {0, SHT_STRTAB, 0, 0, strtab_at, size32(strtab.bytes().size()), 0, 0, 1, 0});
    }

    // Indexes past the known headers give address 0.
    std::uint32_t sections_address(std::uint32_t index) const {
        return index < sections_.size() ? sections_[index].addr : 0;
    }

    void append_section_headers(Bytes& file) {
        // The name table's own name has to be in it before it is written.
        const std::uint32_t shstrtab_name = shstrtab_.add(".shstrtab");
        const std::uint32_t shstrtab_at = size32(file.size());
        file.insert(file.end(), shstrtab_.bytes().begin(), shstrtab_.bytes().end());
        sections_.push_back(
            {shstrtab_name, SHT_STRTAB, 0, 0, shstrtab_at, size32(shstrtab_.bytes().size()), 0, 0, 1, 0});

        const ClassLayout& c = layout_.c;
        // e_shoff is at offset 40 in ELF64 and 32 in ELF32, and points at the aligned end of the
        // file where the headers are appended.
        align_to(file, c.word);
        put_word(file, c.wide ? 40 : 32, file.size(), c);  // e_shoff
        for (const SectionHeader& s : sections_) {
            append_u32(file, s.name);
            append_u32(file, s.type);
            // Flags, address, offset and size, link and info, alignment and
            // entry size: words of the class but link and info.
            for (const std::uint32_t field : {s.flags, s.addr, s.offset, s.size}) append_address(file, field);
            append_u32(file, s.link);
            append_u32(file, s.info);
            for (const std::uint32_t field : {s.addralign, s.entsize}) append_address(file, field);
        }
    }

    LargeElfShape shape_;
    // Counts of dynamic symbols and all symbols, each including its null entry and at least 1.
    std::uint32_t dyn_count_ = 1;
    std::uint32_t sym_count_ = 1;
    Layout layout_;
    StringTable dynstr_;
    StringTable shstrtab_;
    // dynstr offsets of the two needed library names, then the soname.
    std::uint32_t needed_[2] = {};
    std::uint32_t soname_ = 0;
    std::vector<std::string> dynamic_names_;
    std::vector<std::uint32_t> dynamic_name_offsets_;
    std::vector<std::uint32_t> symbol_at_;  // .dynsym index -> symbol
    std::vector<std::uint32_t> position_;   // symbol -> .dynsym index
    // Section headers in index order, the null one first.
    std::vector<SectionHeader> sections_;
};

}  // namespace

// The null section, the hash tables, .dynsym, .dynstr, the relocations, .dynamic, .got, .data, two
// debug sections, .symtab, .strtab and .shstrtab: 13, or 14 with both hash tables.
std::uint32_t fixed_section_count(HashStyle style) { return style == HashStyle::both ? 14 : 13; }

LargeElfShape LargeElfShape::scaled(double factor) {
    const LargeElfShape base;
    auto scale = [factor](std::uint32_t count) {
        return static_cast<std::uint32_t>(std::max(1.0, std::round(count * factor)));
    };
    LargeElfShape shape = base;
    shape.dynamic_symbols = scale(base.dynamic_symbols);
    shape.symbols = scale(base.symbols);
    shape.relocations = scale(base.relocations);
    shape.debug_units = scale(base.debug_units);
    return shape;
}

// One generator per image; build is called once on a fresh generator.
std::vector<std::uint8_t> make_large_elf(const LargeElfShape& shape) { return Generator(shape).build(); }

}  // namespace quorvix::bench
