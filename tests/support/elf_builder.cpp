#include "support/elf_builder.h"

#include <cstring>

namespace quorvix::test {

void put_u8(Bytes& bytes, std::size_t offset, std::uint8_t value) { bytes.at(offset) = value; }

void put_u16(Bytes& bytes, std::size_t offset, std::uint16_t value) {
    bytes.at(offset) = static_cast<std::uint8_t>(value);
    bytes.at(offset + 1) = static_cast<std::uint8_t>(value >> 8);
}

void put_u32(Bytes& bytes, std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t get_u32(const Bytes& bytes, std::size_t offset) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | bytes.at(offset + i);
    return value;
}

std::uint32_t StringTable::add(std::string_view name) {
    const auto offset = static_cast<std::uint32_t>(bytes_.size());
    bytes_.append(name);
    bytes_.push_back('\0');
    return offset;
}

namespace {
template <class Record>
void append_to(std::string& out, const Record& record) {
    out.append(reinterpret_cast<const char*>(&record), sizeof(Record));
}
}  // namespace

std::string symbol_bytes(const std::vector<Symbol>& symbols) {
    std::string out;
    for (const Symbol& s : symbols) {
        Elf32_Sym record{};
        record.st_name = s.name;
        record.st_value = s.value;
        record.st_size = s.size;
        record.st_info = s.info;
        record.st_other = s.other;
        record.st_shndx = s.shndx;
        append_to(out, record);
    }
    return out;
}

std::string dynamic_bytes(const std::vector<DynamicEntry>& entries) {
    std::string out;
    for (const DynamicEntry& e : entries) append_to(out, Elf32_Dyn{e.tag, e.value});
    return out;
}

std::string word_bytes(const std::vector<std::uint32_t>& words) {
    std::string out;
    for (std::uint32_t w : words) append_to(out, ul32(w));
    return out;
}

ElfBuilder::ElfBuilder() {
    const std::uint8_t ident[16] = {0x7f, 'E', 'L', 'F', 1, 1, 1, 0};
    std::memcpy(header_.e_ident, ident, sizeof ident);
    header_.e_type = 3;
    header_.e_machine = 40;
    header_.e_version = 1;
    header_.e_ehsize = sizeof(Elf32_Ehdr);
    header_.e_phentsize = sizeof(Elf32_Phdr);
    header_.e_shentsize = sizeof(Elf32_Shdr);
    sections_.push_back(Section{});
}

std::uint32_t ElfBuilder::append(std::string_view bytes, std::uint32_t align) {
    std::size_t end = sizeof(Elf32_Ehdr) + body_.size();
    if (align > 1) body_.append((align - end % align) % align, '\0');
    const auto offset = static_cast<std::uint32_t>(sizeof(Elf32_Ehdr) + body_.size());
    body_.append(bytes);
    return offset;
}

std::uint32_t ElfBuilder::add_section(const Section& section) {
    sections_.push_back(section);
    return static_cast<std::uint32_t>(sections_.size() - 1);
}

std::uint32_t ElfBuilder::add_segment(const Segment& segment) {
    segments_.push_back(segment);
    return static_cast<std::uint32_t>(segments_.size() - 1);
}

ElfBuilder& ElfBuilder::without_null_section() {
    if (!sections_.empty() && sections_.front().type == 0 && sections_.front().name.empty())
        sections_.erase(sections_.begin());
    return *this;
}

ElfBuilder& ElfBuilder::without_section_names() {
    section_names_ = false;
    return *this;
}

Bytes ElfBuilder::build() const {
    ElfBuilder copy = *this;
    StringTable names;
    std::vector<std::uint32_t> name_offsets;
    for (const Section& s : copy.sections_)
        name_offsets.push_back(s.raw_name ? s.name_offset : (s.name.empty() ? 0 : names.add(s.name)));
    if (copy.section_names_) {
        const std::uint32_t own_name = names.add(".shstrtab");
        const std::uint32_t offset = copy.append(names.bytes());
        copy.sections_.push_back(Section{".shstrtab", SHT_STRTAB, 0, 0, offset,
                                         static_cast<std::uint32_t>(names.bytes().size()), 0, 0, 1, 0});
        name_offsets.push_back(own_name);
        copy.header_.e_shstrndx = static_cast<std::uint16_t>(copy.sections_.size() - 1);
    }

    std::string table;
    for (std::size_t i = 0; i < copy.sections_.size(); ++i) {
        const Section& s = copy.sections_[i];
        Elf32_Shdr record{};
        record.sh_name = name_offsets[i];
        record.sh_type = s.type;
        record.sh_flags = s.flags;
        record.sh_addr = s.addr;
        record.sh_offset = s.offset;
        record.sh_size = s.size;
        record.sh_link = s.link;
        record.sh_info = s.info;
        record.sh_addralign = s.addralign;
        record.sh_entsize = s.entsize;
        append_to(table, record);
    }
    if (!copy.sections_.empty()) {
        copy.header_.e_shoff = copy.append(table, 4);
        copy.header_.e_shnum = static_cast<std::uint16_t>(copy.sections_.size());
    }

    std::string segments;
    for (const Segment& p : copy.segments_) {
        Elf32_Phdr record{};
        record.p_type = p.type;
        record.p_offset = p.offset;
        record.p_vaddr = p.vaddr;
        record.p_paddr = p.paddr;
        record.p_filesz = p.filesz;
        record.p_memsz = p.memsz;
        record.p_flags = p.flags;
        record.p_align = p.align;
        append_to(segments, record);
    }
    if (!copy.segments_.empty()) {
        copy.header_.e_phoff = copy.append(segments, 4);
        copy.header_.e_phnum = static_cast<std::uint16_t>(copy.segments_.size());
    }

    Bytes out(sizeof(Elf32_Ehdr) + copy.body_.size());
    std::memcpy(out.data(), &copy.header_, sizeof(Elf32_Ehdr));
    if (!copy.body_.empty()) std::memcpy(out.data() + sizeof(Elf32_Ehdr), copy.body_.data(), copy.body_.size());
    return out;
}

}  // namespace quorvix::test
