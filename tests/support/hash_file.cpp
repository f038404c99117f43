/*
 * Builds ELF32 shared objects around a SysV hash table given word by word, and carries out the
 * tool's hash rebuild plan on such bytes in memory. build_hash_file appends .dynstr, .dynsym, the
 * table and the dynamic table through ElfBuilder, then describes them with sections and a
 * PT_DYNAMIC segment whose addresses equal their offsets. With table_last the table is appended
 * only after build(), and the .hash section header is patched to point at it.
 */
#include "support/hash_file.h"

#include <stdexcept>
#include <variant>

#include "elf/dynamic.h"
#include "elf/edit_set.h"
#include "hash/hash_rebuild.h"
#include "support/report_harness.h"

namespace quorvix::test {

namespace {
constexpr std::uint32_t SHT_DYNSYM = 11;
// e_shoff sits at byte 32 of an ELF32 header, the class every file here is built at.
constexpr std::size_t kShoffField = 32;
}  // namespace

std::uint32_t HashFile::append(const std::string& raw) {
    const auto offset = static_cast<std::uint32_t>(bytes.size());
    bytes.insert(bytes.end(), raw.begin(), raw.end());
    return offset;
}

void HashFile::set_dynamic_value(std::int32_t tag, std::uint32_t value) {
    // Steps through 8-byte ELF32 entries (4-byte tag, then value) until DT_NULL; the tag is
    // matched before the terminator check, so asking for DT_NULL finds the terminator itself.
    for (std::size_t at = dynamic;; at += 8) {
        const auto entry_tag = static_cast<std::int32_t>(get_u32(bytes, at));
        if (entry_tag == tag) {
            put_u32(bytes, at + 4, value);
            return;
        }
        if (entry_tag == DT_NULL) throw std::logic_error("no such dynamic entry");
    }
}

HashFile build_hash_file(const HashFileSpec& spec) {
    ElfBuilder elf;
    StringTable strings;
    std::vector<Symbol> symbols;
    for (const std::string& name : spec.names) {
        Symbol symbol;
        // An empty name is not added and keeps offset 0, the string table's leading NUL.
        symbol.name = name.empty() ? 0 : strings.add(name);
        symbol.info = 0x12;  // global function
        symbol.shndx = 1;
        symbols.push_back(symbol);
    }

    HashFile file;
    file.strtab = elf.append(strings.bytes());
    file.symtab = elf.append(symbol_bytes(symbols), 4);
    const std::string table = word_bytes(spec.table);
    // With table_last the offset stays 0 for now; the section header written from it is patched
    // after build().
    file.table = spec.table_last ? 0 : elf.append(table, 4);

    std::vector<DynamicEntry> dynamic;
    if (spec.with_strtab) dynamic.push_back({DT_STRTAB, file.strtab});
    if (spec.with_symtab) dynamic.push_back({DT_SYMTAB, file.symtab});
    dynamic.insert(dynamic.end(), spec.extra_dynamic.begin(), spec.extra_dynamic.end());
    dynamic.push_back({DT_NULL, 0});
    file.dynamic = elf.append(dynamic_bytes(dynamic), 4);

    // Fields run name, type, flags, addr, offset, size, then link, info, addralign, entsize; flags
    // 2 is SHF_ALLOC.
    elf.add_section(Section{".dynstr", SHT_STRTAB, 2, file.strtab, file.strtab,
                            static_cast<std::uint32_t>(strings.bytes().size())});
    // Links to section 1, .dynstr, with 16-byte ELF32 symbol records.
    elf.add_section(Section{".dynsym", SHT_DYNSYM, 2, file.symtab, file.symtab,
                            static_cast<std::uint32_t>(16 * symbols.size()), 1, 1, 4, 16});
    // Links to section 2, .dynsym.
    file.hash_section_header = elf.add_section(
        Section{".hash", SHT_HASH, 2, file.table, file.table, static_cast<std::uint32_t>(table.size()), 2, 0, 4, 4});
    elf.add_section(Section{".dynamic", SHT_DYNAMIC, 3, file.dynamic, file.dynamic,
                            static_cast<std::uint32_t>(8 * dynamic.size()), 1, 0, 4, 8});
    // Flags 6 is PF_R|PF_W.
    elf.add_segment(Segment{PT_DYNAMIC, file.dynamic, file.dynamic, file.dynamic,
                            static_cast<std::uint32_t>(8 * dynamic.size()),
                            static_cast<std::uint32_t>(8 * dynamic.size()), 6, 4});
    for (const Segment& segment : spec.extra_segments) elf.add_segment(segment);

    file.bytes = elf.build();
    if (spec.table_last) {
        file.table = file.append(table);
        // With the null section first, .hash is section 3, so with e_shoff 0x200 its header is at
        // 0x200 + 40*3 = 0x278; sh_addr and sh_offset are its bytes 12 and 16.
        const std::size_t header = get_u32(file.bytes, kShoffField) + 40 * std::size_t{file.hash_section_header};
        put_u32(file.bytes, header + 12, file.table);  // sh_addr
        put_u32(file.bytes, header + 16, file.table);  // sh_offset
    }
    return file;
}

RebuildInMemory rebuild_in_memory(Bytes& bytes) {
    ReportHarness harness(bytes);
    scan_dynamic_table(harness.ctx());
    const EditOutcome outcome = plan_hash_rebuild(harness.ctx());
    // A refusal returns its line with no note and an empty range, leaving `bytes` as they were.
    if (const auto* refused = std::get_if<EditRefusal>(&outcome)) return {refused->line, {}, {}};
    const PlannedEdit& plan = std::get<PlannedEdit>(outcome);
    if (!plan.edits.apply_to(harness.ctx().image)) throw std::logic_error("a planned store lies outside the file");
    // The stores went to the harness's exact-size image, so it is copied back into the caller's
    // bytes.
    bytes = harness.bytes();
    return {std::nullopt, plan.note, plan.edits.span()};
}

}  // namespace quorvix::test
