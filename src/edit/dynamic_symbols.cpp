/*
 * Reads an ELF file's dynamic symbol table, together with the tables indexed by symbol (GNU and
 * SysV hash tables, version and extended-index arrays, relocation tables), into a DynamicSymbols
 * view. When the file cannot be handled, it returns a refusal text instead. Reader::read runs
 * fixed steps in order. Each step fills fields of the view that later steps rely on, and the first
 * refusal ends the read. Table addresses from the dynamic table become file offsets through the
 * load map. The view's methods list the byte ranges of these tables by name, so
 * overlap_with_other_tables can name a table that a written range would hit. editable_class
 * screens a file before one of the two instantiated classes is chosen.
 */
#include "edit/dynamic_symbols.h"

#include <algorithm>
#include <bit>

#include "elf/hex_text.h"
#include "elf/load_map.h"
#include "elf/lookup.h"

namespace quorvix {
namespace {

using Refusal = std::string;

// Tags whose tables hold symbol indices that a reorder would have to move
// but cannot: packed relocations re-encode to another size, prelink's
// conflicts and Solaris' syminfo are not read here.
struct UnmovableIndices {
    std::int32_t tag;
    const char* what;
};
// read scans these in this order and refuses on the first tag present, naming its table in the
// text.
constexpr UnmovableIndices kUnmovable[] = {
    {DT_ANDROID_REL, "Android packed relocations (DT_ANDROID_REL)"},
    {DT_ANDROID_RELA, "Android packed relocations (DT_ANDROID_RELA)"},
    {DT_GNU_CONFLICT, "a prelink conflict table (DT_GNU_CONFLICT)"},
    {DT_SYMINFO, "a symbol information table (DT_SYMINFO)"},
};

// The section index of the first SHT_DYNSYM section, and that section.
template <class E>
struct DynsymSection {
    // Section header index, compared with sh_link to find relocation sections tied to these
    // symbols.
    std::uint32_t index;
    ElfShdr<E> header;
};

// Walks the section headers from index 0 and stops at the first header that cannot be read. Absent
// when none before that is SHT_DYNSYM.
template <class E>
std::optional<DynsymSection<E>> find_dynsym_section(const Image& image) {
    const ElfEhdr<E> header = elf_header<E>(image);
    for (std::uint32_t i = 0; i < header.e_shnum; ++i) {
        const auto section = image.read<ElfShdr<E>>(section_header_table_entry(header, i));
        if (!section) break;
        if (section->sh_type == SHT_DYNSYM) return DynsymSection<E>{i, *section};
    }
    return std::nullopt;
}

// One read of one image. The load map and the first .dynsym section are fixed at construction.
// tables_ gathers relocation tables for merge_tables and only grows.
template <class E>
class Reader {
public:
    using View = DynamicSymbols<E>;
    using Address = typename E::Uint;

    // `with_names`: the names are read into the view; else only the
    // symbols, and the names are judged only to refuse the file.
    Reader(const Image& image, bool with_names)
        : image_(image), loads_(image), dynsym_(find_dynsym_section<E>(image)), with_names_(with_names) {}

    // The order matters. read_symbols sizes DT_SYMTAB by the count that count_symbols takes from
    // the hash tables. The name and array steps index symbols by that count, and read_relocations
    // checks every relocation against it. A refusal from any step discards the partly filled view.
    std::variant<View, Refusal> read() {
        auto dynamic = DynamicTable<E>::read(image_);
        if (!dynamic) return Refusal("the file has no dynamic table (PT_DYNAMIC).");
        if (!dynamic->terminated()) return Refusal("the dynamic table runs past the end of the file.");
        View view;
        view.dynamic = std::move(*dynamic);
        // Checked before any table is read, so such a file is refused even when everything else in
        // it is sound.
        for (const auto& unmovable : kUnmovable) {
            if (view.dynamic.has(unmovable.tag)) {
                return Refusal(std::string("the file holds ") + unmovable.what +
                               ", whose symbol indices are not moved.");
            }
        }
        // One hash table is required, even when a .dynsym section could give the count.
        if (!view.dynamic.has(DT_GNU_HASH) && !view.dynamic.has(DT_HASH)) {
            return Refusal("the file has neither a GNU (DT_GNU_HASH) nor a SysV (DT_HASH) hash table.");
        }
        // Each step is a member function pointer called through this->*step. A step returns a
        // refusal or nothing.
        for (auto step :
             {&Reader::read_gnu_table, &Reader::read_sysv_table, &Reader::count_symbols, &Reader::read_symbols}) {
            if (auto refused = (this->*step)(view)) return *refused;
        }
        // Names are read when the caller wants them. They are also read, one by one, when the
        // cheap check cannot show that every name ends inside the table.
        if (with_names_ || !names_end_inside(view)) {
            if (auto refused = read_names(view)) return *refused;
        }
        for (auto step : {&Reader::read_parallel_arrays, &Reader::read_relocations}) {
            if (auto refused = (this->*step)(view)) return *refused;
        }
        return view;
    }

private:
    // Where the `length` bytes at `address` lie in the file.
    std::optional<FileOffset> file_offset(Address address, std::uint64_t length) const {
        return loads_.file_offset(address, length);
    }
    static Refusal outside(const char* tag, Address address, std::uint64_t length) {
        return std::string(tag) + " " + hex_text(address) + " (" + std::to_string(length) +
               " bytes) does not lie inside the file and a loaded segment.";
    }

    std::optional<Refusal> read_gnu_table(View& view) {
        const auto address = view.dynamic.last(DT_GNU_HASH);
        if (!address) return std::nullopt;
        const auto header = file_offset(*address, 16);
        if (!header) return outside("DT_GNU_HASH", *address, 16);
        GnuHashLayout<E> gnu;
        // These dereferences rely on file_offset having placed all 16 header bytes inside the
        // file.
        gnu.nbuckets = *image_.word_at(*header);
        gnu.symoffset = *image_.word_at(*header + 4);
        gnu.bloom_size = *image_.word_at(*header + 8);
        gnu.bloom_shift = *image_.word_at(*header + 12);
        if (gnu.nbuckets == 0) return Refusal("the GNU hash table has 0 buckets.");
        // A bucket word of 0 means an empty bucket: no chain can start at
        // symbol 0, the null symbol.
        if (gnu.symoffset == 0) return Refusal("the GNU hash table's symoffset is 0: it would hash the null symbol.");
        // has_single_bit(0) is false, so a table with no bloom words is refused here too.
        if (!std::has_single_bit(gnu.bloom_size)) {
            return "the GNU hash table's bloom word count " + std::to_string(gnu.bloom_size) +
                   " is not a power of two.";
        }
        if (gnu.bloom_shift >= 32) {
            return "the GNU hash table's bloom shift " + std::to_string(gnu.bloom_shift) + " is not below 32.";
        }
        // Mapped again with fixed_size(), so the bucket words read below are known to lie in the
        // file.
        const auto fixed = file_offset(*address, gnu.fixed_size());
        if (!fixed) return outside("DT_GNU_HASH", *address, gnu.fixed_size());
        gnu.base = *fixed;

        // The symbols end where the chain of the highest bucket start ends.
        std::uint32_t highest = 0;
        // For bucket words {0, 5, 3}, highest is 5.
        for (std::uint32_t b = 0; b < gnu.nbuckets; ++b)
            highest = std::max(highest, *image_.word_at(gnu.bucket_word(b)));
        // With no bucket in use the table has no chain words: the symbols
        // are counted from the other tables.
        std::uint32_t end = gnu.symoffset;
        if (highest != 0) {
            if (highest < gnu.symoffset) {
                return "a GNU hash bucket starts at symbol " + std::to_string(highest) + ", below symoffset " +
                       std::to_string(gnu.symoffset) + ".";
            }
            // Every step reads the next word of the file, so the walk ends.
            std::uint64_t index = highest;
            // Chain words are walked from the highest start until one has bit 0 set. Example: with
            // symoffset 1 and highest 5, where word 5 is even and word 6 odd, index stops at 6 and
            // end is 7 symbols.
            for (;; ++index) {
                const auto word = image_.word_at(gnu.chain_word(index));
                if (!word) return Refusal("the GNU hash table's last chain runs past the end of the file.");
                if (*word & 1) break;
            }
            // Keeps index + 1 within uint32_t and within what the class can name.
            if (index >= E::symbol_limit) {
                return std::string("the GNU hash table counts more symbols than ") + E::name + " can name.";
            }
            end = static_cast<std::uint32_t>(index + 1);
        }
        // With end 7 and symoffset 1, six chain words add 24 bytes to fixed_size().
        const std::uint64_t size = gnu.fixed_size() + 4 * std::uint64_t{end - gnu.symoffset};
        // An absent offset or one other than base means the whole table, chains included, does not
        // map in one piece.
        if (file_offset(*address, size) != gnu.base) return outside("DT_GNU_HASH", *address, size);
        view.gnu = gnu;
        view.gnu_end = end;
        return std::nullopt;
    }

    std::optional<Refusal> read_sysv_table(View& view) {
        const auto address = view.dynamic.last(DT_HASH);
        if (!address) return std::nullopt;
        // s390x and Alpha use 8-byte SysV hash entries in 64-bit files, which this layout does not
        // describe.
        if constexpr (E::is_64) {
            const std::uint16_t machine = elf_header<E>(image_).e_machine;
            if (machine == EM_S390 || machine == EM_ALPHA) {
                return Refusal(
                    "the SysV hash table (DT_HASH) of an s390x or Alpha file has 8-byte entries, "
                    "which are not read here.");
            }
        }
        const auto header = file_offset(*address, 8);
        if (!header) return outside("DT_HASH", *address, 8);
        // These dereferences rely on file_offset having mapped the 8 header bytes.
        HashTableLayout sysv{*header, *image_.word_at(*header), *image_.word_at(*header + 4)};
        // The whole table, buckets and chains included, must map from the same file offset as its
        // header.
        if (file_offset(*address, sysv.size_in_bytes()) != sysv.base)
            return outside("DT_HASH", *address, sysv.size_in_bytes());
        view.sysv = sysv;
        return std::nullopt;
    }

    // The count comes from the first that applies: the end of the GNU chains, the SysV nchain, or
    // the .dynsym size. Otherwise it is the GNU symoffset. Example: a 240-byte .dynsym in a 64-bit
    // file, with 24-byte Elf64_Sym entries, gives 10 symbols. Each source present is then checked
    // against the count.
    std::optional<Refusal> count_symbols(View& view) {
        const auto& dynsym = dynsym_;
        // gnu_end exceeds symoffset exactly when some bucket is in use, because the chain walk
        // ends at or above the highest start.
        if (view.gnu && view.gnu_end > view.gnu->symoffset) {
            view.count = view.gnu_end;
        } else if (view.sysv) {
            // A GNU table whose buckets are all empty tells no count: the
            // symbols it leaves out are counted by the SysV table, or else by
            // the .dynsym section.
            view.count = view.sysv->nchain;
        } else if (dynsym) {
            const std::uint64_t size = dynsym->header.sh_size;
            if (size % sizeof(ElfSym<E>) != 0 || size / sizeof(ElfSym<E>) >= E::symbol_limit) {
                return "the .dynsym section holds " + std::to_string(size) + " bytes, not a count of symbols.";
            }
            view.count = static_cast<std::uint32_t>(size / sizeof(ElfSym<E>));
        } else {
            view.count = view.gnu->symoffset;  // nothing but the null symbol and those below it
        }
        // Needed when the count came from the GNU chains; a count taken from nchain passes
        // trivially.
        if (view.gnu && view.sysv && view.sysv->nchain != view.count) {
            return "the symbol counts disagree: the GNU hash table covers " + std::to_string(view.count) +
                   " dynamic symbols, the SysV table's nchain is " + std::to_string(view.sysv->nchain) + ".";
        }
        if (dynsym) {
            const Address size = dynsym->header.sh_size;
            if (size != std::uint64_t{view.count} * sizeof(ElfSym<E>)) {
                return "the symbol counts disagree: the hash table covers " + std::to_string(view.count) +
                       " dynamic symbols, the .dynsym section holds " + std::to_string(size) + " bytes.";
            }
        }
        // Possible when the count came from the SysV table or .dynsym.
        if (view.gnu && view.gnu->symoffset > view.count) {
            return "the GNU hash table's symoffset " + std::to_string(view.gnu->symoffset) + " lies beyond the " +
                   std::to_string(view.count) + " dynamic symbols.";
        }
        return std::nullopt;
    }

    std::optional<Refusal> read_symbols(View& view) {
        const auto symtab = view.dynamic.last(DT_SYMTAB);
        const auto strtab = view.dynamic.last(DT_STRTAB);
        if (!symtab) return Refusal("the dynamic table names no symbol table (DT_SYMTAB).");
        if (!strtab) return Refusal("the dynamic table names no string table (DT_STRTAB).");
        const std::uint64_t symbols_size = std::uint64_t{view.count} * sizeof(ElfSym<E>);
        const auto symbols_at = file_offset(*symtab, symbols_size);
        if (!symbols_at) return outside("DT_SYMTAB", *symtab, symbols_size);
        view.symtab = *symbols_at;
        // Without DT_STRSZ a name may run to the end of the file; the table
        // then ends with the last name's NUL.
        const auto strings_size = view.dynamic.last(DT_STRSZ);
        // Without DT_STRSZ, only the table's first byte has to map.
        const auto strings_at = file_offset(*strtab, strings_size.value_or(1));
        if (!strings_at) return outside("DT_STRTAB", *strtab, strings_size.value_or(1));
        view.strtab = *strings_at;
        // Without DT_STRSZ, names may reach the end of the file; read_names may later shrink
        // strtab_size.
        view.name_limit = strings_size ? *strings_size : image_.size() - view.strtab;
        view.strtab_size = view.name_limit;
        // The records start at view.symtab; their mapping was checked above for count × the record
        // size.
        view.symbols = image_.records_at<ElfSym<E>>(view.symtab, view.count);
        return std::nullopt;
    }

    // Whether every name lies inside the string table with its NUL, judged
    // without reading the names: so it does when every name starts below
    // the table's end and the table's last byte is a NUL, where the search
    // for a name's end stops at the latest. (A linker ends the table so.)
    // False tells nothing.
    bool names_end_inside(const View& view) const {
        // An empty table, or one whose last byte is missing or not NUL, proves nothing. Example: a
        // 100-byte table ending in NUL with a largest st_name of 99 passes.
        if (view.name_limit == 0 || image_.byte_at(view.strtab + view.name_limit - 1) != std::uint8_t{0}) return false;
        std::uint32_t last_start = 0;
        for (std::uint32_t index = 0; index < view.count; ++index) {
            last_start = std::max<std::uint32_t>(last_start, view.symbols[index].st_name);
        }
        return last_start < view.name_limit;
    }

    // Every symbol's name judged, and kept in the view when it is to have
    // them.
    std::optional<Refusal> read_names(View& view) {
        if (with_names_) view.names.reserve(view.count);
        // Starts at 1 so that a table holding only empty names still has a size of one byte.
        std::uint64_t names_end = 1;
        // The names lie in no useful order (a linker orders the symbols by
        // hash bucket): each is asked for a stretch of symbols ahead, so that
        // its cache miss overlaps with the reading meanwhile.
        constexpr std::uint32_t kAhead = 16;
        for (std::uint32_t index = 0; index < view.count; ++index) {
            if (index + kAhead < view.count) {
                image_.prefetch(view.strtab + view.symbols[index + kAhead].st_name);
            }
            Image::Text name;
            // A name that fails the check refuses the file whether or not names are kept.
            if (!view.read_name(image_, index, name)) return name_refusal(index);
            if (!with_names_) continue;
            // A name "foo" at st_name 40 reaches byte 44, just past its NUL.
            names_end = std::max(names_end, view.symbols[index].st_name + name.text.size() + 1);
            view.names.push_back(name.text);
        }
        // With DT_STRSZ present, its size stands; otherwise the table ends after the furthest name
        // read.
        if (with_names_ && !view.dynamic.has(DT_STRSZ)) view.strtab_size = names_end;
        return std::nullopt;
    }

    std::optional<Refusal> read_parallel_arrays(View& view) {
        if (const auto versym = view.dynamic.last(DT_VERSYM)) {
            // The version array has 2 bytes per symbol and the extended-index array below has 4,
            // so both must map for the full count.
            view.versym = file_offset(*versym, 2 * std::uint64_t{view.count});
            if (!view.versym) return outside("DT_VERSYM", *versym, 2 * std::uint64_t{view.count});
        }
        if (const auto shndx = view.dynamic.last(DT_SYMTAB_SHNDX)) {
            view.shndx = file_offset(*shndx, 4 * std::uint64_t{view.count});
            if (!view.shndx) return outside("DT_SYMTAB_SHNDX", *shndx, 4 * std::uint64_t{view.count});
        }
        return std::nullopt;
    }

    // One table named by the dynamic table: its address, size and kind.
    std::optional<Refusal> add_dynamic_relocations(View& view, const char* tag, std::int32_t table_tag,
                                                   std::int32_t size_tag, bool rela) {
        // A missing table or a size of 0 adds nothing. The count truncates: 100 bytes of 24-byte
        // RELA entries give 4.
        const auto address = view.dynamic.last(table_tag);
        if (!address) return std::nullopt;
        const std::uint64_t size = view.dynamic.last(size_tag).value_or(0);
        if (size == 0) return std::nullopt;
        const auto offset = file_offset(*address, size);
        if (!offset) return outside(tag, *address, size);
        RelocationTable<E> table{tag, *offset, 0, rela};
        table.count = size / table.entry_size();
        tables_.push_back(table);
        return std::nullopt;
    }

    std::optional<Refusal> read_relocations(View& view) {
        const DynamicTable<E>& dynamic = view.dynamic;
        // has() guarantees that last() is present, so the dereference in the text is safe to
        // build.
        if (dynamic.has(DT_RELENT) && dynamic.last(DT_RELENT) != sizeof(ElfRel<E>)) {
            return "DT_RELENT is " + std::to_string(*dynamic.last(DT_RELENT)) + ", not " +
                   std::to_string(sizeof(ElfRel<E>)) + ".";
        }
        if (dynamic.has(DT_RELAENT) && dynamic.last(DT_RELAENT) != sizeof(ElfRela<E>)) {
            return "DT_RELAENT is " + std::to_string(*dynamic.last(DT_RELAENT)) + ", not " +
                   std::to_string(sizeof(ElfRela<E>)) + ".";
        }
        if (auto refused = add_dynamic_relocations(view, "DT_REL", DT_REL, DT_RELSZ, false)) return refused;
        if (auto refused = add_dynamic_relocations(view, "DT_RELA", DT_RELA, DT_RELASZ, true)) return refused;
        if (dynamic.has(DT_JMPREL)) {
            const auto kind = dynamic.last(DT_PLTREL);
            // An absent or unknown DT_PLTREL refuses rather than guessing the entry size.
            if (kind != Address{DT_REL} && kind != Address{DT_RELA}) {
                return Refusal("DT_PLTREL does not say whether DT_JMPREL holds REL or RELA entries.");
            }
            const bool rela = kind == Address{DT_RELA};
            if (auto refused = add_dynamic_relocations(view, "DT_JMPREL", DT_JMPREL, DT_PLTRELSZ, rela)) return refused;
        }
        if (auto refused = add_section_relocations()) return refused;
        if (auto refused = merge_tables(view)) return refused;
        for (const RelocationTable<E>& table : view.relocations) {
            for (std::uint64_t i = 0; i < table.count; ++i) {
                const FileOffset at = table.offset + i * table.entry_size();
                // The symbol index lies where it does in both kinds of entry.
                const std::uint32_t symbol = image_.read<ElfRel<E>>(at)->r_sym;
                if (symbol >= view.count) {
                    return "the relocation at file offset " + hex_text(at) + " names symbol " + std::to_string(symbol) +
                           ", beyond the " + std::to_string(view.count) + " dynamic symbols.";
                }
            }
        }
        return std::nullopt;
    }

    // SHT_REL and SHT_RELA sections linked to the dynamic symbol table.
    std::optional<Refusal> add_section_relocations() {
        const auto& dynsym = dynsym_;
        if (!dynsym) return std::nullopt;
        const ElfEhdr<E> header = elf_header<E>(image_);
        for (std::uint32_t i = 0; i < header.e_shnum; ++i) {
            const auto section = image_.read<ElfShdr<E>>(section_header_table_entry(header, i));
            if (!section) break;
            if ((section->sh_type != SHT_REL && section->sh_type != SHT_RELA) || section->sh_link != dynsym->index) {
                continue;
            }
            RelocationTable<E> table{"section " + std::to_string(i), section->sh_offset, 0,
                                     section->sh_type == SHT_RELA};
            if (section->sh_entsize != table.entry_size()) {
                return "relocation section " + std::to_string(i) + " has entries of " +
                       std::to_string(section->sh_entsize) + " bytes, not " + std::to_string(table.entry_size()) + ".";
            }
            if (!image_.contains(section->sh_offset, section->sh_size)) {
                return "relocation section " + std::to_string(i) + " runs past the end of the file.";
            }
            table.count = section->sh_size / table.entry_size();
            if (table.count > 0) tables_.push_back(table);
        }
        return std::nullopt;
    }

    // The same entries are often named twice (DT_JMPREL inside DT_REL, a
    // section and its dynamic tag): overlapping tables of one kind whose
    // entries line up become one, so each entry is renumbered once.
    std::optional<Refusal> merge_tables(View& view) {
        // Sorted by offset, with the longest table first at equal offsets, so each table needs
        // comparing only with the last merged one.
        std::sort(tables_.begin(), tables_.end(), [](const RelocationTable<E>& a, const RelocationTable<E>& b) {
            return a.offset < b.offset || (a.offset == b.offset && a.count > b.count);
        });
        for (RelocationTable<E>& table : tables_) {
            if (!view.relocations.empty() && view.relocations.back().bytes().overlaps(table.bytes())) {
                RelocationTable<E>& merged = view.relocations.back();
                // Example: RELA at 0x1000 with 10 entries of 24 bytes, and JMPREL at 0x10a8 with 5
                // entries. 0xa8 is 7 entries in, so they merge; the end becomes 0x1120 and the
                // count 288 / 24 = 12. A different kind or a misaligned start refuses.
                if (merged.rela != table.rela || (table.offset - merged.offset) % table.entry_size() != 0) {
                    return "the relocation tables " + merged.what + " and " + table.what + " overlap.";
                }
                const FileOffset end = std::max(merged.bytes().end, table.bytes().end);
                merged.count = (end - merged.offset) / merged.entry_size();
                continue;
            }
            // Tables that only touch end to end do not overlap, so they stay separate.
            view.relocations.push_back(std::move(table));
        }
        return std::nullopt;
    }

    const Image& image_;
    LoadMap<E> loads_;
    const std::optional<DynsymSection<E>> dynsym_;  // the first SHT_DYNSYM section
    const bool with_names_;
    // Filled by add_dynamic_relocations and add_section_relocations, then sorted and merged into
    // the view.
    std::vector<RelocationTable<E>> tables_;
};

}  // namespace

// Reads e_machine from bytes 18 and 19 by hand, in the file's byte order, before refusing
// big-endian files. A big-endian MIPS file therefore gets the MIPS reason. Missing bytes count as
// 0; little-endian bytes 3e 00 give 0x003e.
std::variant<ElfClass, std::string> editable_class(const Image& image) {
    const auto identity = elf_identity(image);
    if (!identity) return std::string("the file is not an ELF file.");
    const bool big = identity->byte_order == ByteOrder::big;
    const std::uint8_t first = image.byte_at(18).value_or(0);
    const std::uint8_t second = image.byte_at(19).value_or(0);
    const auto machine = static_cast<std::uint16_t>(big ? first << 8 | second : second << 8 | first);
    if (machine == EM_MIPS || machine == EM_MIPS_RS3_LE) {
        return std::string("MIPS files tie the order of their dynamic symbols to the GOT.");
    }
    if (big) return std::string("the file is big-endian; only little-endian files can be edited.");
    return identity->elf_class;
}

template <class E>
ByteRange DynamicSymbols<E>::gnu_bytes() const {
    if (!gnu) return {};
    // The same extent that read_gnu_table checked, chains included. Without a GNU table it is an
    // empty range.
    return ByteRange::of(gnu->base, gnu->fixed_size() + 4 * std::uint64_t{gnu_end - gnu->symoffset});
}

template <class E>
std::vector<std::uint32_t> DynamicSymbols<E>::local_symbols() const {
    std::vector<std::uint32_t> locals;
    // Starts at 1, skipping the null symbol.
    for (std::uint32_t index = 1; index < count; ++index) {
        if (symbols[index].binding() == STB_LOCAL) locals.push_back(index);
    }
    return locals;
}

template <class E>
ByteRange DynamicSymbols<E>::sysv_bytes() const {
    return sysv ? ByteRange::of(sysv->base, sysv->size_in_bytes()) : ByteRange{};
}

template <class E>
std::vector<NamedRange> DynamicSymbols<E>::tables_moved_with_symbols() const {
    // The ranges that must be rewritten when symbols are reordered, each relocation table
    // included.
    std::vector<NamedRange> ranges{{"the dynamic symbols", symbol_bytes()}};
    if (versym) ranges.push_back({"the symbol versions (DT_VERSYM)", ByteRange::of(*versym, 2 * std::uint64_t{count})});
    if (shndx) ranges.push_back({"the extended section indices", ByteRange::of(*shndx, 4 * std::uint64_t{count})});
    for (const RelocationTable<E>& table : relocations) ranges.push_back({"the relocations", table.bytes()});
    return ranges;
}

template <class E>
std::vector<NamedRange> DynamicSymbols<E>::tables(const Image& image, bool with_strings) const {
    const ElfEhdr<E> header = elf_header<E>(image);
    // Table extents run from the start offset to the offset of the entry past the last. Hash
    // tables are listed even when absent, as empty ranges.
    std::vector<NamedRange> ranges{
        {"the file header", {0, sizeof(ElfEhdr<E>)}},
        {"the program header table", {header.e_phoff, program_header_table_entry(header, header.e_phnum)}},
        {"the section header table", {header.e_shoff, section_header_table_entry(header, header.e_shnum)}},
        {"the dynamic table", dynamic.bytes()},
    };
    if (with_strings) ranges.push_back({"the dynamic string table", ByteRange::of(strtab, strtab_size)});
    ranges.push_back({"the GNU hash table", gnu_bytes()});
    ranges.push_back({"the SysV hash table", sysv_bytes()});
    const std::vector<NamedRange> moved = tables_moved_with_symbols();
    ranges.insert(ranges.end(), moved.begin(), moved.end());
    return ranges;
}

template <class E>
std::vector<NamedRange> DynamicSymbols<E>::tables(const Image& image) const {
    return tables(image, true);
}

template <class E>
std::vector<NamedRange> DynamicSymbols<E>::tables_besides_strings(const Image& image) const {
    return tables(image, false);
}

std::optional<std::string_view> overlap_with_other_tables(const ByteRange& written,
                                                          std::span<const NamedRange> tables) {
    for (const NamedRange& table : tables) {
        // A range equal to the written one is taken as the written table itself and skipped. The
        // first overlapping table in list order is named.
        const bool itself = table.range.begin == written.begin && table.range.end == written.end;
        if (!itself && written.overlaps(table.range)) return table.what;
    }
    return std::nullopt;
}

template <class E>
std::variant<DynamicSymbols<E>, std::string> read_dynamic_symbols(const Image& image) {
    // The names are read and kept in the view.
    return Reader<E>(image, true).read();
}

template <class E>
std::variant<DynamicSymbols<E>, std::string> read_dynamic_tables(const Image& image) {
    // The names are checked only as far as needed to refuse a file, and are not kept.
    return Reader<E>(image, false).read();
}

std::string name_refusal(std::uint32_t index) {
    return "the name of dynamic symbol " + std::to_string(index) +
           " does not lie inside the string table with its terminating NUL.";
}

// Only the two little-endian classes are instantiated, which matches editable_class refusing
// big-endian files.
template struct DynamicSymbols<ELF32LE>;
template struct DynamicSymbols<ELF64LE>;
template std::variant<DynamicSymbols<ELF32LE>, std::string> read_dynamic_symbols<ELF32LE>(const Image&);
template std::variant<DynamicSymbols<ELF64LE>, std::string> read_dynamic_symbols<ELF64LE>(const Image&);
template std::variant<DynamicSymbols<ELF32LE>, std::string> read_dynamic_tables<ELF32LE>(const Image&);
template std::variant<DynamicSymbols<ELF64LE>, std::string> read_dynamic_tables<ELF64LE>(const Image&);

}  // namespace quorvix
