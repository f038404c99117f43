/*
 * Builds a shared-object fixture at either ELF class from an EditFixture description and reads it
 * back through Built. EditFixture::build appends the string table, symbols, optional version and
 * extended-index arrays, version definitions, GNU and SysV hash tables, relocation tables, the
 * dynamic table and optional interpreter text in that order, recording each file offset in Built.
 * Segments then map the contents at load_address plus file offset, and sections linked to .dynstr
 * and .dynsym describe each table. The hash tables are made from table_names when given, so they
 * can be stale for the names actually stored. Built's readers decode fields straight from the
 * bytes at class-dependent offsets, and its lookups walk the hash tables as a loader does.
 */
#include "support/edit_fixture.h"

#include <algorithm>
#include <stdexcept>

namespace quorvix::test {

namespace {

constexpr std::uint32_t kShtRel = 9, kShtRela = 4, kShtGnuHash = 0x6ffffff6, kShtGnuVersym = 0x6fffffff;
constexpr std::uint32_t kShtProgbits = 1, kPtLoad = 1, kPtDynamic = 2, kPtInterp = 3, kPtPhdr = 6;
constexpr std::int64_t kDtSyment = 11, kDtVersym = 0x6ffffff0, kDtGnuHash = 0x6ffffef5, kDtSymtabShndx = 34;

// Each value becomes two bytes, low byte first; used for the versym array and the 16-bit Verdef
// fields.
std::string halves(const std::vector<std::uint16_t>& values) {
    std::string out;
    for (const std::uint16_t v : values) {
        out.push_back(static_cast<char>(v & 0xff));
        out.push_back(static_cast<char>(v >> 8));
    }
    return out;
}

// Requires names from f.symoffset on to be grouped by bucket, as linker_order leaves them: a
// bucket records only its first index, and a chain ends as soon as the next name falls in another
// bucket. Names below symoffset get no chain word.
std::string gnu_table_bytes(const EditFixture& f, const std::vector<std::string>& names) {
    const std::uint32_t count = static_cast<std::uint32_t>(names.size());
    const unsigned bits = f.elf_class == ElfClass::elf64 ? 64 : 32;
    // Bloom words are held as 64-bit values for both classes and narrowed only when written out.
    std::vector<std::uint64_t> bloom(f.bloom_size, 0);
    std::vector<std::uint32_t> buckets(f.nbuckets, 0);
    std::vector<std::uint32_t> chain;
    for (std::uint32_t i = f.symoffset; i < count; ++i) {
        const std::uint32_t h = gnu_hash_of(names[i]);
        const std::uint32_t b = h % f.nbuckets;
        // Each hashed name sets two bits in bloom word (h / bits) % bloom_size: bit h % bits and
        // bit (h >> bloom_shift) % bits. gnu_lookup tests the same two bits.
        bloom[(h / bits) % f.bloom_size] |= std::uint64_t{1} << (h % bits) | std::uint64_t{1}
                                                                                 << ((h >> f.bloom_shift) % bits);
        if (buckets[b] == 0) buckets[b] = i;
        // The last entry of a bucket's run has its chain word's low bit set; the others store the
        // hash with that bit cleared.
        const bool last = i + 1 == count || gnu_hash_of(names[i + 1]) % f.nbuckets != b;
        chain.push_back((h & ~1u) | (last ? 1u : 0u));
    }
    // Header order: nbuckets, symoffset, bloom size, bloom shift, then bloom words of the class's
    // width, the buckets and the chain words.
    std::string out = word_bytes({f.nbuckets, f.symoffset, f.bloom_size, f.bloom_shift});
    if (bits == 64) {
        out += word64_bytes(bloom);
    } else {
        std::vector<std::uint32_t> narrow(bloom.begin(), bloom.end());
        out += word_bytes(narrow);
    }
    return out + word_bytes(buckets) + word_bytes(chain);
}

// Lays out nbucket, nchain (the number of names), the buckets and one chain word per name.
std::string sysv_table_bytes(std::uint32_t nbucket, const std::vector<std::string>& names) {
    const std::uint32_t nchain = static_cast<std::uint32_t>(names.size());
    std::vector<std::uint32_t> buckets(nbucket, 0), chain(nchain, 0);
    // Walking indices downward and pushing each onto the front of its bucket leaves every chain in
    // ascending order. Example: indices 2 and 4 in one bucket give bucket 2, chain[2] = 4,
    // chain[4] = 0. Index 0 and unnamed entries are left out, and 0 ends a chain.
    for (std::uint32_t i = nchain; i-- > 1;) {
        if (names[i].empty()) continue;
        const std::uint32_t b = sysv_hash_of(names[i]) % nbucket;
        chain[i] = buckets[b];
        buckets[b] = i;
    }
    std::vector<std::uint32_t> words{nbucket, nchain};
    words.insert(words.end(), buckets.begin(), buckets.end());
    words.insert(words.end(), chain.begin(), chain.end());
    return word_bytes(words);
}

}  // namespace

// The GNU hash: h = h * 33 + c from 5381, wrapping at 32 bits, with each byte taken unsigned.
std::uint32_t gnu_hash_of(const std::string& name) {
    std::uint32_t h = 5381;
    for (const unsigned char c : name) h = h * 33 + c;
    return h;
}

// The SysV ELF hash: shift in each byte, fold the top four bits into bits 4 to 7 and clear them.
// The result therefore stays below 2^28.
std::uint32_t sysv_hash_of(const std::string& name) {
    std::uint32_t h = 0;
    for (const unsigned char c : name) {
        h = (h << 4) + c;
        const std::uint32_t g = h & 0xf0000000u;
        if (g != 0) h ^= g >> 24;
        h &= ~g;
    }
    return h;
}

// Only names from symoffset on are sorted, by GNU bucket, and stable_sort keeps the given order
// within a bucket. Example: with names in buckets 2, 0, 2, the result has the bucket 0 name first,
// then both bucket 2 names in their original order.
std::vector<std::string> linker_order(std::vector<std::string> names, std::uint32_t symoffset, std::uint32_t nbuckets) {
    std::stable_sort(names.begin() + symoffset, names.end(), [&](const std::string& a, const std::string& b) {
        return gnu_hash_of(a) % nbuckets < gnu_hash_of(b) % nbuckets;
    });
    return names;
}

Built EditFixture::build() const {
    const ElfClass c = elf_class;
    const auto word = static_cast<std::uint32_t>(word_size(c));
    // The hash tables follow table_names when it is set, otherwise the symbols' own names. The
    // sizes must match so that each chain word belongs to one symbol.
    const std::vector<std::string> tables_for = [&] {
        if (!table_names.empty()) return table_names;
        std::vector<std::string> names;
        for (const FixtureSymbol& s : symbols) names.push_back(s.name);
        return names;
    }();
    if (tables_for.size() != symbols.size()) throw std::logic_error("one table name per symbol");

    ElfBuilder elf(c);
    StringTable strings;
    // The soname is the first string added, ahead of every symbol name.
    const std::uint32_t soname = strings.add("libfixture.so");
    std::vector<Symbol> records;
    for (const FixtureSymbol& s : symbols) {
        Symbol record;
        // An unnamed symbol keeps name 0, info 0 and section index 0; when the tables use the
        // symbols' names, it is also left out of the SysV chains.
        record.name = s.name.empty() ? 0 : strings.add(s.name);
        record.value = s.value;
        record.size = s.size;
        record.info = s.name.empty() ? 0 : 0x12;  // a global function
        record.shndx = s.name.empty() || !s.defined ? 0 : 7;
        records.push_back(record);
    }

    Built built;
    built.elf_class = c;
    built.load_address = load_address;
    built.count = static_cast<std::uint32_t>(symbols.size());
    built.symoffset = symoffset;
    std::vector<std::uint32_t> version_name_offsets;
    // Version names must be added before the string table's bytes are appended here, because
    // strtab is written only once.
    for (const std::string& name : version_names) version_name_offsets.push_back(strings.add(name));
    built.strtab = elf.append(strings.bytes());
    built.strtab_size = strings.bytes().size();
    // The symbol table is aligned to the class's word size.
    built.symtab = elf.append(symbol_bytes(records, c), word);
    if (versym) {
        std::vector<std::uint16_t> versions;
        for (const FixtureSymbol& s : symbols) versions.push_back(s.version);
        built.versym = elf.append(halves(versions), 2);
    }
    if (shndx) {
        std::vector<std::uint32_t> indices;
        for (const FixtureSymbol& s : symbols) indices.push_back(s.shndx);
        built.shndx = elf.append(word_bytes(indices), 4);
    }
    std::uint32_t verdef = 0;
    // Each Verdef takes 20 bytes (four 16-bit fields, three words) and is followed at once by its
    // single 8-byte Verdaux. So aux is at 20 and the next Verdef at 28; the last one has next 0.
    if (!version_names.empty()) {
        std::string chain;
        for (std::size_t i = 0; i < version_names.size(); ++i) {
            const bool last = i + 1 == version_names.size();
            // Elf_Verdef: version 1, flags (1: the base), index, one name, hash, aux at 20, next at 28.
            chain += halves({1, static_cast<std::uint16_t>(i == 0 ? 1 : 0), static_cast<std::uint16_t>(i + 1), 1});
            chain += word_bytes({0, 20, last ? 0u : 28u});
            chain += word_bytes({version_name_offsets[i], 0});  // Elf_Verdaux
        }
        verdef = elf.append(chain, 4);
    }
    // The empty form: nbuckets 1, symoffset 1, bloom size 1, shift 0, one zero bloom word of the
    // class's width and one empty bucket.
    const std::string gnu_bytes = !gnu_table ? std::string()
                                  : empty_gnu_table
                                      ? word_bytes({1, 1, 1, 0}) + std::string(word, '\0') + word_bytes({0})
                                      : gnu_table_bytes(*this, tables_for);
    if (gnu_table) built.gnu = elf.append(gnu_bytes, word);
    const std::string sysv_bytes = sysv_table ? sysv_table_bytes(nbucket, tables_for) : std::string();
    if (sysv_table) built.sysv = elf.append(sysv_bytes, 4);
    // An empty list yields no bytes, so that table gets no offset, no dynamic entries and no
    // section.
    const std::string rel = relocation_entry_bytes(relocations.rel, false, c);
    const std::string rela = relocation_entry_bytes(relocations.rela, true, c);
    const std::string plt = relocation_entry_bytes(relocations.plt, relocations.plt_rela, c);
    if (!rel.empty()) built.rel = elf.append(rel, word);
    if (!rela.empty()) built.rela = elf.append(rela, word);
    if (!plt.empty()) built.plt = elf.append(plt, word);
    built.rel_count = relocations.rel.size();
    built.rela_count = relocations.rela.size();
    built.plt_count = relocations.plt.size();
    built.plt_rela = relocations.plt_rela;
    built.has_gnu = gnu_table;
    built.has_sysv = sysv_table;
    built.has_versym = versym;
    built.has_shndx = shndx;

    // Offset 0 is mapped at load_address, and the split form keeps that mapping. Example: the
    // ELF32 string table, first after the 0x34-byte header, gets address 0x10034 by default.
    auto address = [&](std::size_t offset) { return load_address + offset; };
    std::vector<DynamicEntry> dynamic{
        {DT_SONAME, soname},           {DT_STRTAB, address(built.strtab)},
        {DT_STRSZ, built.strtab_size}, {DT_SYMTAB, address(built.symtab)},
        {kDtSyment, symbol_size(c)},
    };
    if (gnu_table) dynamic.push_back({kDtGnuHash, address(built.gnu)});
    if (sysv_table) dynamic.push_back({DT_HASH, address(built.sysv)});
    if (versym) dynamic.push_back({kDtVersym, address(built.versym)});
    if (shndx) dynamic.push_back({kDtSymtabShndx, address(built.shndx)});
    if (!version_names.empty()) {
        dynamic.push_back({DT_VERDEF, address(verdef)});
        dynamic.push_back({DT_VERDEFNUM, version_names.size()});
    }
    if (!rel.empty()) {
        dynamic.push_back({DT_REL, address(built.rel)});
        dynamic.push_back({DT_RELSZ, rel.size()});
        dynamic.push_back({DT_RELENT, rel_size(c)});
    }
    if (!rela.empty()) {
        dynamic.push_back({DT_RELA, address(built.rela)});
        dynamic.push_back({DT_RELASZ, rela.size()});
        dynamic.push_back({DT_RELAENT, rela_size(c)});
    }
    if (!plt.empty()) {
        dynamic.push_back({DT_JMPREL, address(built.plt)});
        dynamic.push_back({DT_PLTRELSZ, plt.size()});
        dynamic.push_back({DT_PLTREL, static_cast<std::uint64_t>(relocations.plt_rela ? DT_RELA : DT_REL)});
    }
    // Extra entries come after the generated ones and before the closing DT_NULL.
    dynamic.insert(dynamic.end(), extra_dynamic.begin(), extra_dynamic.end());
    dynamic.push_back({DT_NULL, 0});
    const std::string dynamic_table = dynamic_bytes(dynamic, c);
    built.dynamic = elf.append(dynamic_table, word);
    // The path is 11 bytes including its NUL; the PT_INTERP sizes below repeat that count.
    const std::uint32_t interpreter = interp ? elf.append(std::string("/lib/ld.so\0", 11)) : 0;
    // The file size before build() adds section and program headers; the PT_LOAD covers only this
    // unless the PT_PHDR patch below widens it.
    const std::uint64_t end = elf.append("");

    // build() places the program headers, so their offset is not yet known; the PT_PHDR is written
    // as zeros and patched after building. With PT_PHDR first and PT_INTERP second, the first
    // PT_LOAD lands at index 1 or 2.
    if (phdr_segment) elf.add_segment({kPtPhdr, 0, 0, 0, 0, 0, 4, word});  // filled in below
    if (interp) {
        elf.add_segment({kPtInterp, interpreter, address(interpreter), address(interpreter), 11, 11, 4, 1});
    }
    if (split_load_in_strings) {
        // A split point inside .dynstr. Example: a table at 0x34 of 0x40 bytes splits at 0x54, and
        // the second segment starts there in both file and memory and carries the bss.
        const std::uint64_t half = built.strtab + built.strtab_size / 2;
        elf.add_segment({kPtLoad, 0, load_address, load_address, half, half, 5, load_align});
        elf.add_segment({kPtLoad, half, address(half), address(half), end - half, end - half + bss, 7, load_align});
    } else {
        elf.add_segment({kPtLoad, 0, load_address, load_address, end, end + bss, 7, load_align});
    }
    elf.add_segment({kPtDynamic, built.dynamic, address(built.dynamic), address(built.dynamic), dynamic_table.size(),
                     dynamic_table.size(), 6, word});
    const std::uint32_t dynstr =
        elf.add_section({".dynstr", SHT_STRTAB, 2, address(built.strtab), built.strtab, built.strtab_size, 0, 0, 1, 0});
    const std::uint32_t dynsym =
        elf.add_section({".dynsym", SHT_DYNSYM, 2, address(built.symtab), built.symtab, symbol_size(c) * symbols.size(),
                         dynstr, symoffset, word, symbol_size(c)});
    if (versym) {
        elf.add_section({".gnu.version", kShtGnuVersym, 2, address(built.versym), built.versym, 2 * symbols.size(),
                         dynsym, 0, 2, 2});
    }
    if (gnu_table) {
        elf.add_section(
            {".gnu.hash", kShtGnuHash, 2, address(built.gnu), built.gnu, gnu_bytes.size(), dynsym, 0, word, 0});
    }
    if (sysv_table) {
        elf.add_section({".hash", SHT_HASH, 2, address(built.sysv), built.sysv, sysv_bytes.size(), dynsym, 0, 4, 4});
    }
    if (!rel.empty()) {
        elf.add_section(
            {".rel.dyn", kShtRel, 2, address(built.rel), built.rel, rel.size(), dynsym, 0, word, rel_size(c)});
    }
    if (!rela.empty()) {
        elf.add_section(
            {".rela.dyn", kShtRela, 2, address(built.rela), built.rela, rela.size(), dynsym, 0, word, rela_size(c)});
    }
    if (!plt.empty()) {
        elf.add_section({relocations.plt_rela ? ".rela.plt" : ".rel.plt", relocations.plt_rela ? kShtRela : kShtRel, 2,
                         address(built.plt), built.plt, plt.size(), dynsym, 0, word,
                         relocations.plt_rela ? rela_size(c) : rel_size(c)});
    }
    elf.add_section({".dynamic", SHT_DYNAMIC, 3, address(built.dynamic), built.dynamic, dynamic_table.size(), dynstr, 0,
                     word, dynamic_entry_size(c)});
    // An empty section placed at the end of the file contents.
    elf.add_section({".text", kShtProgbits, 6, address(end), end, 0, 0, 0, 4, 0});
    built.bytes = elf.build();
    if (phdr_segment) {
        // The program header table and the PT_LOAD over the whole file.
        const bool wide = c == ElfClass::elf64;
        // e_phoff and e_phnum are read at the class offsets that ElfBuilder::build writes.
        const std::uint64_t phoff = get_word(built.bytes, wide ? 32 : 28, c);
        const std::uint64_t size = program_header_size(c) * get_u16(built.bytes, wide ? 56 : 44);
        const std::size_t p_offset = wide ? 8 : 4, p_vaddr = wide ? 16 : 8, p_paddr = wide ? 24 : 12;
        const std::size_t p_filesz = wide ? 32 : 16, p_memsz = wide ? 40 : 20;
        put_word(built.bytes, phoff + p_offset, phoff, c);
        put_word(built.bytes, phoff + p_vaddr, address(phoff), c);
        put_word(built.bytes, phoff + p_paddr, address(phoff), c);
        put_word(built.bytes, phoff + p_filesz, size, c);
        put_word(built.bytes, phoff + p_memsz, size, c);
        // Skips PT_PHDR and, if present, PT_INTERP to reach the first PT_LOAD. That segment is
        // then stretched over the whole built file, headers included, plus bss.
        const std::size_t load = phoff + program_header_size(c) * (interp ? 2 : 1);
        put_word(built.bytes, load + p_filesz, built.bytes.size(), c);
        put_word(built.bytes, load + p_memsz, built.bytes.size() + bss, c);
    }
    return built;
}

// Reads the address from DT_STRTAB and converts it through the first PT_LOAD whose file-backed
// range holds the whole table. Example: a segment with vaddr 0x10000 at offset 0 maps address
// 0x10080 to offset 0x80. It throws when no single segment holds the table.
void Built::follow_string_table() {
    const bool wide = elf_class == ElfClass::elf64;
    const std::uint64_t address = get_word(bytes, dynamic_value_at(DT_STRTAB), elf_class);
    strtab_size = get_word(bytes, dynamic_value_at(DT_STRSZ), elf_class);
    const std::uint64_t phoff = get_word(bytes, wide ? 32 : 28, elf_class);
    const std::uint16_t phnum = get_u16(bytes, wide ? 56 : 44);
    for (std::uint16_t i = 0; i < phnum; ++i) {
        const std::size_t at = phoff + program_header_size(elf_class) * i;
        if (get_u32(bytes, at) != kPtLoad) continue;
        const std::uint64_t offset = get_word(bytes, at + (wide ? 8 : 4), elf_class);
        const std::uint64_t vaddr = get_word(bytes, at + (wide ? 16 : 8), elf_class);
        const std::uint64_t filesz = get_word(bytes, at + (wide ? 32 : 16), elf_class);
        if (address >= vaddr && address + strtab_size <= vaddr + filesz) {
            strtab = offset + (address - vaddr);
            return;
        }
    }
    throw std::logic_error("DT_STRTAB lies in no loaded segment");
}

// st_name is the first 32-bit field in both classes, so only the record stride differs.
std::uint32_t Built::st_name(std::uint32_t k) const { return get_u32(bytes, symtab + symbol_size(elf_class) * k); }

// Reads bytes up to the NUL at strtab + st_name, using strtab as last set, so follow_string_table
// must run first after the table moves.
std::string Built::name(std::uint32_t k) const {
    std::string text;
    for (std::size_t at = strtab + st_name(k); bytes.at(at) != 0; ++at) text.push_back(static_cast<char>(bytes[at]));
    return text;
}

// st_value is at offset 8 in an ELF64 record and at 4 in an ELF32 one.
std::uint64_t Built::value(std::uint32_t k) const {
    const std::size_t at = symtab + symbol_size(elf_class) * k;
    return elf_class == ElfClass::elf64 ? get_u64(bytes, at + 8) : get_u32(bytes, at + 4);
}

// Two bytes per symbol from versym; this is meaningful only when has_versym.
std::uint16_t Built::version(std::uint32_t k) const { return get_u16(bytes, versym + 2 * std::size_t{k}); }

// Four bytes per symbol from shndx; this is meaningful only when has_shndx.
std::uint32_t Built::shndx_of(std::uint32_t k) const { return get_u32(bytes, shndx + 4 * std::size_t{k}); }

// Any table name other than "rel" and "rela" reads the PLT table, whose entry kind follows
// plt_rela.
std::vector<RelocationEntry> Built::relocations(const std::string& table) const {
    const bool with_addend = table == "rela" || (table == "plt" && plt_rela);
    const std::size_t at = table == "rel" ? rel : table == "rela" ? rela : plt;
    const std::size_t entry_count = table == "rel" ? rel_count : table == "rela" ? rela_count : plt_count;
    const std::size_t size = with_addend ? rela_size(elf_class) : rel_size(elf_class);
    std::vector<RelocationEntry> entries;
    for (std::size_t i = 0; i < entry_count; ++i) {
        const std::size_t entry = at + size * i;
        RelocationEntry e;
        if (elf_class == ElfClass::elf64) {
            e.offset = get_u64(bytes, entry);
            const std::uint64_t info = get_u64(bytes, entry + 8);
            // For ELF64, r_info holds the symbol in its high 32 bits and the type in its low 32
            // bits.
            e.symbol = static_cast<std::uint32_t>(info >> 32);
            e.type = static_cast<std::uint32_t>(info);
            if (with_addend) e.addend = static_cast<std::int64_t>(get_u64(bytes, entry + 16));
        } else {
            e.offset = get_u32(bytes, entry);
            const std::uint32_t info = get_u32(bytes, entry + 4);
            // For ELF32, the symbol sits above the 8-bit type.
            e.symbol = info >> 8;
            e.type = info & 0xff;
            // 32-bit addends are sign-extended through int32.
            if (with_addend) e.addend = static_cast<std::int32_t>(get_u32(bytes, entry + 8));
        }
        entries.push_back(e);
    }
    return entries;
}

// Walks entries from the start of the dynamic table until the tag or DT_NULL, so asking for
// DT_NULL returns its own value. The 32-bit tag is sign-extended, so a negative tag written in 32
// bits reads back equal.
std::size_t Built::dynamic_value_at(std::int64_t tag) const {
    const std::size_t entry = dynamic_entry_size(elf_class);
    for (std::size_t at = dynamic;; at += entry) {
        const auto found = static_cast<std::int64_t>(
            elf_class == ElfClass::elf64 ? get_u64(bytes, at) : static_cast<std::int32_t>(get_u32(bytes, at)));
        if (found == tag) return at + word_size(elf_class);
        if (found == DT_NULL) throw std::logic_error("no such dynamic entry");
    }
}

// Returns absent unless both bloom bits are set. Otherwise it starts at the bucket's first index
// (0 means an empty bucket) and walks chain words indexed from symoffset. Hashes are compared
// without their low bit, then names, until a word with the low bit set or the index reaches count.
std::optional<std::uint32_t> Built::gnu_lookup(const std::string& wanted) const {
    const std::uint32_t nbuckets = get_u32(bytes, gnu), first = get_u32(bytes, gnu + 4);
    const std::uint32_t bloom_size = get_u32(bytes, gnu + 8), shift = get_u32(bytes, gnu + 12);
    const unsigned bits = elf_class == ElfClass::elf64 ? 64 : 32;
    const std::uint32_t h = gnu_hash_of(wanted);
    const std::size_t bloom_at = gnu + 16 + (bits / 8) * ((h / bits) % bloom_size);
    const std::uint64_t bloom = get_word(bytes, bloom_at, elf_class);
    if (!(bloom >> (h % bits) & 1) || !(bloom >> ((h >> shift) % bits) & 1)) return std::nullopt;
    const std::size_t buckets = gnu + 16 + (bits / 8) * std::size_t{bloom_size};
    const std::size_t chains = buckets + 4 * std::size_t{nbuckets};
    std::uint32_t index = get_u32(bytes, buckets + 4 * std::size_t{h % nbuckets});
    if (index == 0) return std::nullopt;
    for (; index < count; ++index) {
        const std::uint32_t word = get_u32(bytes, chains + 4 * std::size_t{index - first});
        if (((word ^ h) >> 1) == 0 && name(index) == wanted) return index;
        if (word & 1) break;
    }
    return std::nullopt;
}

// Follows the bucket and chain for the SysV hash, stopping at index 0, at an index not below
// nchain, or after nchain + 1 steps, so a looping chain cannot hang.
std::optional<std::uint32_t> Built::sysv_lookup(const std::string& wanted) const {
    const std::uint32_t nbucket = get_u32(bytes, sysv), nchain = get_u32(bytes, sysv + 4);
    const std::size_t chains = sysv + 8 + 4 * std::size_t{nbucket};
    std::uint32_t steps = nchain + 1;
    for (std::uint32_t index = get_u32(bytes, sysv + 8 + 4 * std::size_t{sysv_hash_of(wanted) % nbucket});
         index != 0 && index < nchain && steps-- > 0; index = get_u32(bytes, chains + 4 * std::size_t{index})) {
        if (name(index) == wanted) return index;
    }
    return std::nullopt;
}

}  // namespace quorvix::test
