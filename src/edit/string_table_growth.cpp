#include "edit/string_table_growth.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <vector>

#include "elf/hex_text.h"
#include "elf/lookup.h"

namespace quorvix {
namespace {

// The page a loader maps at least: the new segment starts on a page of its
// own, so that it shares none with the zero-filled end of another.
constexpr std::uint64_t kPage = 4096;

// The largest alignment of a segment placed after: no loader uses more
// than the largest page (1 GiB huge pages aside).
constexpr std::uint64_t kMostAlignment = std::uint64_t{1} << 30;

// The kernel reads an executable's program headers only up to a page.
constexpr std::uint64_t kMostHeaderBytes = 4096;

std::uint64_t round_up(std::uint64_t value, std::uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// The .dynstr section's header and index: the one .dynsym links to, else
// an allocated string table at the same offset; absent when the file has no
// such header.
struct SectionHeaderAt {
    FileOffset at = 0;
    std::uint32_t index = 0;
};

template <class E>
std::optional<SectionHeaderAt> dynstr_section_header(const Image& image, const DynamicSymbols<E>& view) {
    const ElfEhdr<E> header = elf_header<E>(image);
    auto matches = [&](const ElfShdr<E>& section) {
        return section.sh_type == SHT_STRTAB && FileOffset{section.sh_offset} == view.strtab;
    };
    std::optional<SectionHeaderAt> by_offset;
    for (std::uint32_t i = 0; i < header.e_shnum; ++i) {
        const FileOffset at = section_header_table_entry(header, i);
        const auto section = image.read<ElfShdr<E>>(at);
        if (!section) break;
        // A link past the table names no section: the bytes it would point
        // to are another table's, never to be rewritten as a header.
        if (section->sh_type == SHT_DYNSYM && section->sh_link < header.e_shnum) {
            const FileOffset linked = section_header_table_entry(header, section->sh_link);
            const auto strings = image.read<ElfShdr<E>>(linked);
            if (strings && matches(*strings)) return SectionHeaderAt{linked, section->sh_link};
        }
        if (!by_offset && matches(*section) && (section->sh_flags & SHF_ALLOC) != 0) by_offset = SectionHeaderAt{at, i};
    }
    return by_offset;
}

template <class E>
class Growth {
public:
    using Address = typename E::Uint;

    Growth(const Image& image, const DynamicSymbols<E>& view) : image_(image), view_(view) {}

    std::variant<GrownStringTable, std::string> plan(std::string_view appended, EditSet& edits) {
        const ElfEhdr<E> header = elf_header<E>(image_);
        if (!view_.dynamic.has(DT_STRSZ)) {
            return std::string("the dynamic table has no DT_STRSZ to give the grown string table's size.");
        }
        if (header.e_phentsize != sizeof(ElfPhdr<E>)) {
            return "the program headers are " + std::to_string(header.e_phentsize) + " bytes each, not " +
                   std::to_string(sizeof(ElfPhdr<E>)) + "; a new one cannot be added.";
        }
        if (header.e_phnum + 1u >= PN_XNUM) return std::string("the program header table has no room for one more.");
        for (std::uint32_t i = 0; i < header.e_phnum; ++i) {
            const auto segment = image_.read<ElfPhdr<E>>(program_header_table_entry(header, i));
            if (!segment) return std::string("the program header table runs past the end of the file.");
            headers_.push_back(*segment);
        }
        if (auto refused = check_nothing_lies_past_the_end(header)) return *refused;
        if (auto refused = place(header)) return *refused;

        const std::uint64_t header_bytes = sizeof(ElfPhdr<E>) * (headers_.size() + 1);
        const std::uint64_t strings_size = view_.strtab_size + appended.size();
        const std::uint64_t segment_size = header_bytes + strings_size;
        if (executable_ && header_bytes > kMostHeaderBytes) {
            return "the new program header table would take " + std::to_string(header_bytes) +
                   " bytes; Linux reads an executable's only up to " + std::to_string(kMostHeaderBytes) + ".";
        }
        constexpr std::uint64_t kLimit = std::numeric_limits<Address>::max();
        if (address_ > kLimit || segment_size > kLimit - address_ || offset_ > kLimit ||
            segment_size > kLimit - offset_) {
            return std::string("the new segment would reach past the end of the ") + E::name + " address space.";
        }

        // The new segment: the program headers, then the old table and the
        // new strings.
        std::string bytes;
        bytes.reserve(static_cast<std::size_t>(segment_size));
        for (const ElfPhdr<E>& segment : new_headers(header_bytes, segment_size)) {
            bytes.append(reinterpret_cast<const char*>(&segment), sizeof segment);
        }
        bytes.append(*image_.bytes_at(view_.strtab, view_.strtab_size));
        bytes.append(appended);
        edits.extend_to(offset_ + segment_size);
        edits.store_changed(image_, offset_, bytes);

        ElfEhdr<E> new_header = header;
        new_header.e_phoff = word(offset_);
        new_header.e_phnum = static_cast<std::uint16_t>(header.e_phnum + 1);
        edits.store_record(image_, 0, new_header);
        for (const FileOffset at : view_.dynamic.value_offsets(DT_STRTAB)) {
            edits.store_record(image_, at, typename E::Word(word(address_ + header_bytes)));
        }
        for (const FileOffset at : view_.dynamic.value_offsets(DT_STRSZ)) {
            edits.store_record(image_, at, typename E::Word(word(strings_size)));
        }
        if (const auto dynstr = dynstr_section_header(image_, view_)) {
            ElfShdr<E> section = *image_.read<ElfShdr<E>>(dynstr->at);
            const Address old_address = section.sh_addr;
            section.sh_offset = word(offset_ + header_bytes);
            section.sh_addr = word(address_ + header_bytes);
            section.sh_size = word(strings_size);
            edits.store_record(image_, dynstr->at, section);
            move_section_symbols(header, dynstr->index, old_address, section.sh_addr, edits);
        }
        return GrownStringTable{appended.size(), offset_ + segment_size - image_.size()};
    }

private:
    // ld.bfd gives .dynstr a section symbol in .symtab on some machines
    // (AArch64, RISC-V) that holds the section's address: it moves with the
    // section, or debuggers and eu-elflint find it outside every section.
    void move_section_symbols(const ElfEhdr<E>& header, std::uint32_t section, Address from, Address to,
                              EditSet& edits) const {
        for (std::uint32_t i = 0; i < header.e_shnum; ++i) {
            const auto table = image_.read<ElfShdr<E>>(section_header_table_entry(header, i));
            if (!table) return;
            if (table->sh_type != SHT_SYMTAB || table->sh_entsize != sizeof(ElfSym<E>)) continue;
            // Only the symbols inside the file.
            const auto symbols = image_.records_at<ElfSym<E>>(table->sh_offset, table->sh_size / sizeof(ElfSym<E>));
            for (std::size_t k = 0; k < symbols.size(); ++k) {
                ElfSym<E> symbol = symbols[k];
                if (symbol.type() != STT_SECTION || symbol.st_shndx != section || symbol.st_value != from) continue;
                symbol.st_value = to;
                edits.store_record(image_, FileOffset{table->sh_offset} + k * sizeof(ElfSym<E>), symbol);
            }
        }
    }

    // eu-elflint takes a relocation to reach from its offset as far as its
    // symbol's size, and one that reaches a read-only segment for a text
    // relocation the file does not declare. A library's new segment starts
    // above every such reach (it costs address space only, no file bytes);
    // a reach past half the address space is a damaged size and passed by.
    std::uint64_t relocation_reach() const {
        constexpr std::uint64_t kFarthest = std::numeric_limits<Address>::max() / 2;
        std::uint64_t reach = 0;
        for (const RelocationTable<E>& table : view_.relocations) {
            for (std::uint64_t i = 0; i < table.count; ++i) {
                const auto relocation = image_.read<ElfRel<E>>(table.offset + i * table.entry_size());
                if (!relocation) break;
                const std::uint32_t index = relocation->r_sym;
                if (index == 0 || index >= view_.count) continue;
                const std::uint64_t far = std::uint64_t{relocation->r_offset} + view_.symbols[index].st_size;
                if (far <= kFarthest) reach = std::max(reach, far);
            }
        }
        return reach;
    }

    // A value that plan() has checked to fit the class's word.
    static Address word(std::uint64_t value) { return static_cast<Address>(value); }

    // Section headers, and the contents of a section, that lie past the end
    // of the file name nothing today; once the file grows they would name
    // the new segment's bytes.
    std::optional<std::string> check_nothing_lies_past_the_end(const ElfEhdr<E>& header) const {
        if (header.e_shnum == 0) return std::nullopt;
        const FileOffset table = header.e_shoff;
        if (!image_.contains(table, sizeof(ElfShdr<E>) * std::uint64_t{header.e_shnum})) {
            return std::string(
                "the section header table reaches past the end of the file, where the new segment "
                "would go.");
        }
        for (std::uint32_t i = 0; i < header.e_shnum; ++i) {
            const ElfShdr<E> section = *image_.read<ElfShdr<E>>(section_header_table_entry(header, i));
            if (section.sh_type == SHT_NOBITS || section.sh_size == 0) continue;
            if (!image_.contains(section.sh_offset, section.sh_size)) {
                return "section " + std::to_string(i) +
                       " reaches past the end of the file, where the new segment would go.";
            }
        }
        return std::nullopt;
    }

    // Chooses offset_ and address_ for the new segment, or says why there is
    // none.
    std::optional<std::string> place(const ElfEhdr<E>& header) {
        std::uint64_t top = 0;
        const ElfPhdr<E>* first = nullptr;
        for (const ElfPhdr<E>& segment : headers_) {
            if (segment.p_type == PT_INTERP) executable_ = true;
            if (segment.p_type != PT_LOAD) continue;
            if (first == nullptr) first = &segment;
            const std::uint64_t align = segment.p_align;
            if (align > 1 && !std::has_single_bit(align)) {
                return "a loaded segment's alignment " + std::to_string(align) + " is not a power of two.";
            }
            if (align > kMostAlignment) {
                return "a loaded segment's alignment " + std::to_string(align) + " is larger than " +
                       std::to_string(kMostAlignment) + ".";
            }
            alignment_ = std::max(alignment_, align);
            // A file-backed part larger than the memory (which no loader
            // takes) still keeps its addresses from the new segment.
            const std::uint64_t end =
                std::uint64_t{segment.p_vaddr} + std::max<std::uint64_t>(segment.p_memsz, segment.p_filesz);
            if (end < segment.p_vaddr)
                return std::string("a loaded segment reaches past the end of the address space.");
            top = std::max(top, end);
        }
        if (first == nullptr) return std::string("the file has no loaded segment.");
        if (top > std::numeric_limits<Address>::max() - alignment_) {
            return std::string("the loaded segments reach the end of the address space.");
        }
        if (header.e_type == ET_EXEC || (view_.dynamic.last(DT_FLAGS_1).value_or(0) & DF_1_PIE) != 0) {
            executable_ = true;
        }
        const std::uint64_t above = round_up(top, alignment_);
        const std::uint64_t end = round_up(image_.size(), sizeof(typename E::Word));
        if (!executable_) {
            offset_ = end;
            address_ = round_up(std::max(top, relocation_reach()), alignment_) + end % alignment_;
            return std::nullopt;
        }
        // The first segment's distance from offset to address must be the
        // smallest of all, and a whole number of pages, for the formula
        // of the loaders that take it to hold for the new segment too.
        const std::uint64_t first_offset = first->p_offset;
        const std::uint64_t first_address = first->p_vaddr;
        if (first_address < first_offset || (first_address - first_offset) % alignment_ != 0) {
            return "the first loaded segment's address " + hex_text(first_address) + " and offset " +
                   hex_text(first_offset) + " differ by no whole number of its alignment.";
        }
        const std::uint64_t distance = first_address - first_offset;
        for (const ElfPhdr<E>& segment : headers_) {
            if (segment.p_type == PT_LOAD && std::uint64_t{segment.p_vaddr} - segment.p_offset < distance) {
                return std::string(
                    "a loaded segment lies closer to its file offset than the first one, so loaders that find an "
                    "executable's program headers from the first segment would not find the new ones.");
            }
        }
        offset_ = std::max(end, above - distance);
        address_ = offset_ + distance;
        if (offset_ - end > kMostPadding) {
            return "the executable's memory image reaches " + std::to_string(above - distance - image_.size()) +
                   " bytes past the end of the file, where its new program headers would have to go (at most " +
                   std::to_string(kMostPadding) + " bytes of padding are added).";
        }
        return std::nullopt;
    }

    // The old headers with PT_PHDR describing the new table, and the new
    // PT_LOAD after the last one, so that the loaded segments stay in
    // ascending order of address.
    std::vector<ElfPhdr<E>> new_headers(std::uint64_t header_bytes, std::uint64_t segment_size) const {
        std::size_t after = 0;
        for (std::size_t i = 0; i < headers_.size(); ++i) {
            if (headers_[i].p_type == PT_LOAD) after = i + 1;
        }
        ElfPhdr<E> load{};
        load.p_type = PT_LOAD;
        load.p_flags = PF_R;
        load.p_offset = word(offset_);
        load.p_vaddr = word(address_);
        load.p_paddr = word(address_);
        load.p_filesz = word(segment_size);
        load.p_memsz = word(segment_size);
        load.p_align = word(alignment_);
        std::vector<ElfPhdr<E>> headers = headers_;
        for (ElfPhdr<E>& segment : headers) {
            if (segment.p_type != PT_PHDR) continue;
            segment.p_offset = word(offset_);
            segment.p_vaddr = word(address_);
            segment.p_paddr = word(address_);
            segment.p_filesz = word(header_bytes);
            segment.p_memsz = word(header_bytes);
        }
        headers.insert(headers.begin() + static_cast<std::ptrdiff_t>(after), load);
        return headers;
    }

    const Image& image_;
    const DynamicSymbols<E>& view_;
    std::vector<ElfPhdr<E>> headers_;
    bool executable_ = false;
    std::uint64_t alignment_ = kPage;
    std::uint64_t offset_ = 0;
    std::uint64_t address_ = 0;
};

}  // namespace

template <class E>
std::variant<GrownStringTable, std::string> plan_string_table_growth(const Image& image, const DynamicSymbols<E>& view,
                                                                     std::string_view appended, EditSet& edits) {
    return Growth<E>(image, view).plan(appended, edits);
}

template std::variant<GrownStringTable, std::string> plan_string_table_growth<ELF32LE>(const Image&,
                                                                                       const DynamicSymbols<ELF32LE>&,
                                                                                       std::string_view, EditSet&);
template std::variant<GrownStringTable, std::string> plan_string_table_growth<ELF64LE>(const Image&,
                                                                                       const DynamicSymbols<ELF64LE>&,
                                                                                       std::string_view, EditSet&);

}  // namespace quorvix
