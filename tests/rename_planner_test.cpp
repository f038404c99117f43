// The -rename planner in-process, at both widths, on small synthetic
// libraries and executables (tests/support/edit_fixture): a batch as one
// change (a swap, a name freed and taken in one set, a name shared with
// another version), the refusals of a batch, one line per pair; the in-place
// write of only the bytes whose value changes; and the growth of the string
// table into a new loaded segment: where the segment goes (a library's at the
// lowest address above the others, an executable's at the first segment's
// distance between offset and address, a 64 KiB alignment kept), PT_PHDR
// and the .dynstr header moved, and no other byte changed. The real-loader
// suite (rename_loader_test.cpp) proves that loaders accept the results.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "edit/hash_tables.h"
#include "edit/rename.h"
#include "elf/edit_set.h"
#include "elf/image.h"
#include "support/edit_fixture.h"
#include "support/fuzz_seeds.h"

namespace quorvix {
namespace {
using test::Built;
using test::Bytes;
using test::EditFixture;

constexpr ElfClass kBothClasses[] = {ElfClass::elf32, ElfClass::elf64};

// Seven exported functions and an import (below symoffset), in the order a
// linker gives them; each symbol's value is its own, so that it can be
// told apart wherever the GNU step moves it. A PT_PHDR describes the
// program header table, which the one PT_LOAD covers.
EditFixture library(ElfClass c, std::uint64_t align = 0x1000) {
    EditFixture f;
    f.elf_class = c;
    f.symoffset = 2;
    f.nbuckets = 3;
    f.bloom_size = 2;
    f.bloom_shift = c == ElfClass::elf64 ? 6 : 5;
    f.nbucket = 5;
    f.load_address = c == ElfClass::elf64 ? 0x7f1200000000 : 0x10000;
    f.load_align = align;
    f.phdr_segment = true;
    const std::vector<std::string> names = test::linker_order(
        {"", "imported", "alpha", "beta", "gamma", "delta", "theta", "eta", "zeta"}, f.symoffset, f.nbuckets);
    for (std::uint32_t k = 0; k < names.size(); ++k) {
        f.symbols.push_back({names[k], k == 0 ? 0 : 0x1000 + 0x10 * k, 1, 0, names[k] != "imported"});
        f.relocations.rel.push_back({0x2000 + 8 * k, 1, k, 0});
    }
    return f;
}

std::vector<RenameRequest> requests(const std::vector<std::string>& words, const std::string& where) {
    std::vector<RenameRequest> pairs;
    for (std::size_t i = 0; i + 1 < words.size(); i += 2) pairs.push_back({words[i], words[i + 1], where});
    return pairs;
}

// -rename OLD NEW [OLD NEW]... planned on a copy of `bytes`, which must stay
// as it was.
EditOutcome plan(const Bytes& bytes, const std::vector<std::string>& words, const std::string& where = "") {
    test::offer_as_fuzz_seed(bytes);
    Bytes copy = bytes;
    const Image image(reinterpret_cast<std::byte*>(copy.data()), copy.size());
    const std::vector<RenameRequest> pairs = requests(words, where);
    EditOutcome outcome = plan_rename(image, pairs);
    EXPECT_TRUE(copy == bytes) << "a planner wrote to the file it read";
    return outcome;
}

const PlannedEdit* planned(const EditOutcome& outcome) {
    if (const auto* refused = std::get_if<EditRefusal>(&outcome)) {
        ADD_FAILURE() << "refused: " << refused->line;
        return nullptr;
    }
    return &std::get<PlannedEdit>(outcome);
}

// The refusal's lines, or none when the plan was not refused.
std::vector<std::string> refusal_lines(const EditOutcome& outcome) {
    const auto* refused = std::get_if<EditRefusal>(&outcome);
    if (refused == nullptr) return {};
    std::vector<std::string> lines{refused->line};
    lines.insert(lines.end(), refused->further_lines.begin(), refused->further_lines.end());
    return lines;
}

// The plan made to a copy of `built`, grown as it asks; the string table
// followed to where DT_STRTAB now points.
Built applied(const Built& built, const PlannedEdit& plan) {
    Built after = built;
    if (plan.edits.extended_size() != 0) after.bytes.resize(plan.edits.extended_size(), 0);
    Image image(reinterpret_cast<std::byte*>(after.bytes.data()), after.bytes.size());
    EXPECT_TRUE(plan.edits.apply_to(image));
    after.follow_string_table();
    return after;
}

std::uint32_t index_of(const Built& b, const std::string& name) {
    for (std::uint32_t k = 0; k < b.count; ++k) {
        if (b.name(k) == name) return k;
    }
    ADD_FAILURE() << "no symbol named " << name;
    return 0;
}

// The symbol of `after` with the value symbol `k` of `before` has.
std::uint32_t same_symbol(const Built& before, const Built& after, std::uint32_t k) {
    for (std::uint32_t i = 0; i < after.count; ++i) {
        if (after.value(i) == before.value(k)) return i;
    }
    ADD_FAILURE() << "symbol " << k << " is lost";
    return 0;
}

struct Phdr {
    std::uint32_t type = 0, flags = 0;
    std::uint64_t offset = 0, vaddr = 0, paddr = 0, filesz = 0, memsz = 0, align = 0;
    bool operator==(const Phdr&) const = default;
};

std::uint64_t phoff_of(const Built& b) {
    return test::get_word(b.bytes, b.elf_class == ElfClass::elf64 ? 32 : 28, b.elf_class);
}
std::uint16_t phnum_of(const Built& b) { return test::get_u16(b.bytes, b.elf_class == ElfClass::elf64 ? 56 : 44); }

std::vector<Phdr> program_headers(const Built& b) {
    const ElfClass c = b.elf_class;
    std::vector<Phdr> headers;
    for (std::uint16_t i = 0; i < phnum_of(b); ++i) {
        const std::size_t at = phoff_of(b) + test::program_header_size(c) * i;
        Phdr p;
        p.type = test::get_u32(b.bytes, at);
        if (c == ElfClass::elf64) {
            p.flags = test::get_u32(b.bytes, at + 4);
            p.offset = test::get_u64(b.bytes, at + 8), p.vaddr = test::get_u64(b.bytes, at + 16);
            p.paddr = test::get_u64(b.bytes, at + 24), p.filesz = test::get_u64(b.bytes, at + 32);
            p.memsz = test::get_u64(b.bytes, at + 40), p.align = test::get_u64(b.bytes, at + 48);
        } else {
            p.offset = test::get_u32(b.bytes, at + 4), p.vaddr = test::get_u32(b.bytes, at + 8);
            p.paddr = test::get_u32(b.bytes, at + 12), p.filesz = test::get_u32(b.bytes, at + 16);
            p.memsz = test::get_u32(b.bytes, at + 20), p.flags = test::get_u32(b.bytes, at + 24);
            p.align = test::get_u32(b.bytes, at + 28);
        }
        headers.push_back(p);
    }
    return headers;
}

std::uint64_t round_up(std::uint64_t value, std::uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// Where section header `index` lies.
std::size_t section_header(const Built& b, std::uint32_t index) {
    const bool wide = b.elf_class == ElfClass::elf64;
    return test::get_word(b.bytes, wide ? 40 : 32, b.elf_class) + test::section_header_size(b.elf_class) * index;
}

// After a growth: the new program header table (the old one with PT_PHDR
// describing it and the new PT_LOAD after the last PT_LOAD), the new
// segment at `offset` and `address`, holding the table, then the old string
// table's bytes and `appended`; DT_STRTAB, DT_STRSZ and the .dynstr section
// header pointing there. Returns the new PT_LOAD.
Phdr expect_grown(const Built& before, const Built& after, std::uint64_t offset, std::uint64_t address,
                  const std::string& appended) {
    const ElfClass c = before.elf_class;
    const std::vector<Phdr> old_headers = program_headers(before);
    const std::vector<Phdr> headers = program_headers(after);
    const std::uint64_t table_bytes = test::program_header_size(c) * (old_headers.size() + 1);
    const std::uint64_t segment = table_bytes + before.strtab_size + appended.size();
    EXPECT_EQ(after.bytes.size(), offset + segment);
    EXPECT_EQ(phoff_of(after), offset);
    std::vector<Phdr> expected = old_headers;
    std::uint64_t align = 0x1000;
    std::size_t last_load = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        Phdr& p = expected[i];
        if (p.type == 1) last_load = i + 1, align = std::max(align, p.align);
        if (p.type == 6) p.offset = offset, p.vaddr = p.paddr = address, p.filesz = p.memsz = table_bytes;
    }
    const Phdr load{1, 4, offset, address, address, segment, segment, align};
    expected.insert(expected.begin() + static_cast<std::ptrdiff_t>(last_load), load);
    EXPECT_TRUE(headers == expected) << "the new program header table is not the old one with PT_PHDR moved and "
                                        "the new PT_LOAD after the last one";
    EXPECT_EQ(address % align, offset % align) << "offset and address are not congruent";

    EXPECT_EQ(after.strtab, offset + table_bytes);
    EXPECT_EQ(after.strtab_size, before.strtab_size + appended.size());
    EXPECT_EQ(test::get_word(after.bytes, after.dynamic_value_at(DT_STRTAB), c), address + table_bytes);
    const std::string table(after.bytes.begin() + static_cast<std::ptrdiff_t>(after.strtab), after.bytes.end());
    const std::string old_table(before.bytes.begin() + static_cast<std::ptrdiff_t>(before.strtab),
                                before.bytes.begin() + static_cast<std::ptrdiff_t>(before.strtab + before.strtab_size));
    EXPECT_EQ(table, old_table + appended);
    // .dynstr is section 1.
    const bool wide = c == ElfClass::elf64;
    const std::size_t dynstr = section_header(after, 1);
    EXPECT_EQ(test::get_word(after.bytes, dynstr + (wide ? 16 : 12), c), address + table_bytes) << "sh_addr";
    EXPECT_EQ(test::get_word(after.bytes, dynstr + (wide ? 24 : 16), c), after.strtab) << "sh_offset";
    EXPECT_EQ(test::get_word(after.bytes, dynstr + (wide ? 32 : 20), c), after.strtab_size) << "sh_size";
    return load;
}

// No byte of the old file changed but in the file header, the symbols, the
// hash tables, the relocations, the DT_STRTAB and DT_STRSZ values and the
// .dynstr section header.
void expect_nothing_else_changed(const Built& before, const Built& after) {
    const ElfClass c = before.elf_class;
    std::vector<std::pair<std::size_t, std::size_t>> may_change{
        {0, test::header_size(c)},
        {before.symtab, before.symtab + test::symbol_size(c) * before.count},
        {before.gnu, before.gnu + 16 + (c == ElfClass::elf64 ? 8 : 4) * 2 + 4 * (3 + before.count)},
        {before.sysv, before.sysv + 8 + 4 * (5 + before.count)},
        {before.rel, before.rel + test::rel_size(c) * before.rel_count},
        {before.dynamic_value_at(DT_STRTAB), before.dynamic_value_at(DT_STRTAB) + test::word_size(c)},
        {before.dynamic_value_at(DT_STRSZ), before.dynamic_value_at(DT_STRSZ) + test::word_size(c)},
        {section_header(before, 1), section_header(before, 1) + test::section_header_size(c)},
    };
    if (before.has_versym) may_change.push_back({before.versym, before.versym + 2 * std::size_t{before.count}});
    for (std::size_t at = 0; at < before.bytes.size(); ++at) {
        const bool allowed = std::any_of(may_change.begin(), may_change.end(),
                                         [&](const auto& range) { return at >= range.first && at < range.second; });
        if (!allowed && after.bytes[at] != before.bytes[at]) {
            ADD_FAILURE() << "byte " << at << " changed";
            return;
        }
    }
}

// Each renamed symbol found under its new name by both lookups and not
// under its old one, every other symbol under its name at its st_name.
void expect_names(const Built& before, const Built& after, const std::map<std::string, std::string>& renamed) {
    for (std::uint32_t k = 1; k < before.count; ++k) {
        const std::string old_name = before.name(k);
        const auto to = renamed.find(old_name);
        const std::uint32_t now = same_symbol(before, after, k);
        const std::string expected = to != renamed.end() ? to->second : old_name;
        EXPECT_EQ(after.name(now), expected);
        if (to == renamed.end()) {
            EXPECT_EQ(after.st_name(now), before.st_name(k)) << old_name << " moved";
        }
        if (now >= after.symoffset) {
            EXPECT_EQ(after.gnu_lookup(expected), now) << expected;
        }
        EXPECT_EQ(after.sysv_lookup(expected), now) << expected;
        const bool still_a_name =
            std::any_of(renamed.begin(), renamed.end(), [&](const auto& pair) { return pair.second == old_name; });
        if (to != renamed.end() && !still_a_name) {
            EXPECT_FALSE(after.gnu_lookup(old_name));
            EXPECT_FALSE(after.sysv_lookup(old_name));
        }
    }
}

std::string growth_line(const std::string& start, const std::string& appended, std::uint64_t file_growth) {
    return start + "; rebuilt the GNU and SysV hash tables; the dynamic string table grew by " +
           std::to_string(appended.size()) + " bytes into a new loaded segment, the file by " +
           std::to_string(file_growth) + " bytes.";
}

TEST(RenamePlanner, AGrownLibraryTableGoesToANewSegmentAboveTheOthers) {
    for (const ElfClass c : kBothClasses) {
        for (const std::uint64_t align : {0x1000u, 0x10000u}) {
            SCOPED_TRACE(std::string(test::class_name(c)) + ", p_align " + std::to_string(align));
            const Built before = library(c, align).build();
            const EditOutcome outcome = plan(before.bytes, {"alpha", "alpha_renamed_longer", "beta", "Beta"});
            const PlannedEdit* p = planned(outcome);
            if (p == nullptr) continue;
            const Built after = applied(before, *p);
            const std::string appended = std::string("alpha_renamed_longer\0Beta\0", 26);
            // A library's new segment starts at the end of the file (rounded to
            // the word), at the lowest congruent address above the others.
            const std::uint64_t offset = round_up(before.bytes.size(), test::word_size(c));
            const std::uint64_t top = round_up(before.load_address + before.bytes.size(), align);
            const Phdr load = expect_grown(before, after, offset, top + offset % align, appended);
            EXPECT_EQ(p->line, growth_line("Renamed 2 dynamic symbols under 2 names", appended,
                                           after.bytes.size() - before.bytes.size()));
            EXPECT_EQ(load.align, align);
            expect_nothing_else_changed(before, after);
            expect_names(before, after, {{"alpha", "alpha_renamed_longer"}, {"beta", "Beta"}});
            // Only the renamed symbols name the new strings.
            EXPECT_EQ(after.st_name(index_of(after, "Beta")), before.strtab_size + 21);

            // Renaming back on the grown file needs no more growth.
            const EditOutcome back = plan(after.bytes, {"Beta", "beta"});
            if (const PlannedEdit* again = planned(back)) {
                EXPECT_EQ(again->edits.extended_size(), 0u);
            }
        }
    }
}

// eu-elflint takes a relocation to reach as far as its symbol's size, and
// one reaching a read-only segment for an undeclared text relocation: a
// library's new segment starts above every reach.
TEST(RenamePlanner, AGrownLibrarysNewSegmentStartsAboveEveryRelocationsReach) {
    for (const ElfClass c : kBothClasses) {
        SCOPED_TRACE(test::class_name(c));
        EditFixture f = library(c);
        const Built probe = f.build();
        std::uint32_t alpha = 0;
        while (f.symbols[alpha].name != "alpha") ++alpha;
        f.symbols[alpha].size = 0x5000;
        f.relocations.rel[alpha].offset = probe.load_address + 0x10;
        const Built before = f.build();
        const EditOutcome outcome = plan(before.bytes, {"alpha", "alpha_renamed_longer"});
        const PlannedEdit* p = planned(outcome);
        if (p == nullptr) continue;
        const Built after = applied(before, *p);
        const std::uint64_t offset = round_up(before.bytes.size(), test::word_size(c));
        const std::uint64_t reach = round_up(before.load_address + 0x10 + 0x5000, 0x1000);
        ASSERT_GT(reach, round_up(before.load_address + before.bytes.size(), 0x1000)) << "the reach is no higher";
        expect_grown(before, after, offset, reach + offset % 0x1000, std::string("alpha_renamed_longer\0", 21));
    }
}

TEST(RenamePlanner, AGrownExecutableKeepsTheFirstSegmentsDistanceBetweenOffsetAndAddress) {
    for (const ElfClass c : kBothClasses) {
        for (const std::uint64_t bss : {0x20u, 0x5000u}) {
            SCOPED_TRACE(std::string(test::class_name(c)) + ", zero-filled " + std::to_string(bss));
            EditFixture f = library(c);
            f.interp = true;
            f.bss = bss;
            const Built before = f.build();
            const EditOutcome outcome = plan(before.bytes, {"gamma", "gamma_in_the_new_table"});
            const PlannedEdit* p = planned(outcome);
            if (p == nullptr) continue;
            const Built after = applied(before, *p);
            // AT_PHDR as qemu-user and Linux before 5.18 compute it: the
            // first segment's address less its offset, plus e_phoff.
            const std::uint64_t top = round_up(before.load_address + before.bytes.size() + bss, 0x1000);
            const std::uint64_t offset = top - before.load_address;
            ASSERT_GT(offset, before.bytes.size()) << "the case needs padding";
            expect_grown(before, after, offset, offset + before.load_address,
                         std::string("gamma_in_the_new_table\0", 23));
            EXPECT_TRUE(std::all_of(after.bytes.begin() + static_cast<std::ptrdiff_t>(before.bytes.size()),
                                    after.bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                                    [](std::uint8_t byte) { return byte == 0; }))
                << "the padding is not zero";
            expect_nothing_else_changed(before, after);
        }
        // Padding beyond a limit is refused, naming the pair.
        EditFixture f = library(c);
        f.interp = true;
        f.bss = std::uint64_t{4} << 20;
        const Built big = f.build();
        const std::vector<std::string> lines =
            refusal_lines(plan(big.bytes, {"gamma", "gamma_longer", "beta", "Beta"}));
        ASSERT_EQ(lines.size(), 1u) << test::class_name(c);
        EXPECT_TRUE(
            lines[0].starts_with("Symbol not renamed: gamma -> gamma_longer: the new name gamma_longer is "
                                 "longer than gamma; the dynamic string table cannot grow: the "
                                 "executable's memory image reaches "))
            << lines[0];
    }
}

// eta's name made the tail of theta's, as ld.bfd merges them.
Built with_shared_tail(ElfClass c) {
    Built b = library(c).build();
    test::put_u32(b.bytes, b.symtab + test::symbol_size(c) * index_of(b, "eta"), b.st_name(index_of(b, "theta")) + 2);
    return b;
}

TEST(RenamePlanner, OnlyTheBytesThatChangeMustBeUnshared) {
    struct Case {
        std::vector<std::string> pairs;
        bool grows;
        std::size_t bytes_written;  // into the string table, in place
    };
    const Case cases[] = {
        {{"theta", "Theta"}, false, 1},                // eta's bytes untouched
        {{"theta", "TheTA", "eta", "eTA"}, false, 3},  // both write the same bytes
        {{"theta", "thetA"}, true, 0},                 // changes eta's last byte
        {{"eta", "ETA"}, true, 0},                     // changes theta's bytes
        {{"theta", "th"}, true, 0},                    // its NUL would end eta before it starts
        {{"theta", "Theta", "eta", "eTa"}, true, 0},   // the two disagree about a byte
    };
    for (const ElfClass c : kBothClasses) {
        for (const Case& k : cases) {
            std::string shown;
            for (const std::string& word : k.pairs) shown += word + " ";
            SCOPED_TRACE(std::string(test::class_name(c)) + ", " + shown);
            const Built before = with_shared_tail(c);
            const EditOutcome outcome = plan(before.bytes, k.pairs);
            const PlannedEdit* p = planned(outcome);
            if (p == nullptr) continue;
            EXPECT_EQ(p->edits.extended_size() != 0, k.grows);
            const Built after = applied(before, *p);
            std::map<std::string, std::string> renamed;
            for (std::size_t i = 0; i + 1 < k.pairs.size(); i += 2) renamed[k.pairs[i]] = k.pairs[i + 1];
            expect_names(before, after, renamed);
            if (k.grows) continue;
            std::size_t written = 0;
            for (std::size_t i = 0; i < before.strtab_size; ++i) {
                written += after.bytes[before.strtab + i] != before.bytes[before.strtab + i] ? 1 : 0;
            }
            EXPECT_EQ(written, k.bytes_written);
        }
    }
}

TEST(RenamePlanner, ABatchIsCheckedAgainstTheNamesAfterTheWholeSet) {
    const std::vector<std::vector<std::string>> cases = {
        {"beta", "zeta", "zeta", "beta"},      // a swap
        {"alpha", "gamma", "gamma", "sigma"},  // gamma freed and taken in one set
        {"alpha", "beta", "beta", "gamma", "gamma", "alpha"},
    };
    for (const ElfClass c : kBothClasses) {
        for (const auto& pairs : cases) {
            SCOPED_TRACE(std::string(test::class_name(c)) + ", " + pairs[0] + " -> " + pairs[1] + " ...");
            const Built before = library(c).build();
            const EditOutcome outcome = plan(before.bytes, pairs);
            const PlannedEdit* p = planned(outcome);
            if (p == nullptr) continue;
            std::map<std::string, std::string> renamed;
            for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) renamed[pairs[i]] = pairs[i + 1];
            expect_names(before, applied(before, *p), renamed);
            EXPECT_TRUE(p->line.starts_with("Renamed " + std::to_string(pairs.size() / 2) + " dynamic symbols under " +
                                            std::to_string(pairs.size() / 2) + " names; rebuilt the"))
                << p->line;
        }
    }
}

TEST(RenamePlanner, ARefusedBatchNamesEveryRefusedPair) {
    const Built b = library(ElfClass::elf32).build();
    const std::string gamma = std::to_string(index_of(b, "gamma"));
    const std::string r = "Symbol not renamed: ";
    const std::string at =
        "the new name al@V1 holds '@': a version is not part of a name, and a renamed symbol "
        "keeps its own.";
    const struct {
        std::vector<std::string> pairs;
        std::string where;
        std::vector<std::string> lines;
    } cases[] = {
        {{"nothere", "x", "beta", "Beta", "alpha", "al@V1"},
         "",
         {r + "nothere -> x: no dynamic symbol is named nothere.", r + "alpha -> al@V1: " + at}},
        {{"alpha", "x", "alpha", "y"}, "", {r + "alpha -> y: alpha is renamed twice."}},
        {{"alpha", "x", "beta", "x"}, "", {r + "beta -> x: x is also the new name of alpha."}},
        {{"alpha", "gamma", "beta", "Beta"},
         "",
         {r + "alpha -> gamma: dynamic symbol " + gamma + " is already named gamma."}},
        {{"", "x", "beta", ""},
         "",
         {r + " -> x: the old name is empty.", r + "beta -> : the new name for beta is empty."}},
        // One pair alone says only why; from a map file it names its line.
        {{"alpha", "gamma"}, "", {r + "dynamic symbol " + gamma + " is already named gamma."}},
        {{"alpha", "gamma"},
         "m.map:3",
         {r + "m.map:3: alpha -> gamma: dynamic symbol " + gamma + " is already named gamma."}},
        {{"alpha", "al@V1"}, "", {r + at}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.pairs[0] + " -> " + k.pairs[1] + " ...");
        EXPECT_EQ(refusal_lines(plan(b.bytes, k.pairs, k.where)), k.lines);
    }
}

TEST(RenamePlanner, ANameMayBeSharedWithADefinitionOfAnotherVersion) {
    for (const ElfClass c : kBothClasses) {
        SCOPED_TRACE(test::class_name(c));
        EditFixture f = library(c);
        f.version_names = {"libfixture.so", "V1", "V2"};
        for (test::FixtureSymbol& s : f.symbols) {
            if (s.name == "beta") s.version = 0x8002;  // beta@V1, hidden: not the default
            if (s.name == "gamma") s.version = 3;      // gamma@@V2
            if (s.name == "delta") s.version = 2;      // delta@@V1
        }
        const Built before = f.build();
        // gamma@@V2 becomes beta@@V2 beside beta@V1; delta@@V1 may not.
        const EditOutcome outcome = plan(before.bytes, {"gamma", "beta"});
        if (const PlannedEdit* p = planned(outcome)) {
            const Built after = applied(before, *p);
            const std::uint32_t was_gamma = same_symbol(before, after, index_of(before, "gamma"));
            EXPECT_EQ(after.name(was_gamma), "beta");
            EXPECT_EQ(after.version(was_gamma), 3);
            EXPECT_EQ(after.name(same_symbol(before, after, index_of(before, "beta"))), "beta");
        }
        EXPECT_EQ(refusal_lines(plan(before.bytes, {"delta", "beta"})).size(), 1u);
        EXPECT_EQ(refusal_lines(plan(before.bytes, {"delta", "alpha"})).size(), 1u) << "alpha has no version";
    }
}

// ld.bfd's GNU table of a file that hashes nothing: one empty bucket,
// symoffset 1, and its imports from 1 on.
EditFixture importing_only(ElfClass c, bool sysv) {
    EditFixture f;
    f.elf_class = c;
    f.symoffset = 1;
    f.empty_gnu_table = true;
    f.sysv_table = sysv;
    f.load_address = c == ElfClass::elf64 ? 0x400000 : 0x10000;
    for (const char* name : {"", "puts", "toupper", "__cxa_finalize"}) {
        f.symbols.push_back({name, 0, 1, 0, false});
    }
    return f;
}

TEST(RenamePlanner, AnEmptyGnuTableIsAcceptedWhileItHashesNoDefinition) {
    for (const ElfClass c : kBothClasses) {
        for (const bool sysv : {false, true}) {
            SCOPED_TRACE(std::string(test::class_name(c)) + (sysv ? ", with DT_HASH" : ", counted from .dynsym"));
            const Built before = importing_only(c, sysv).build();
            Bytes copy = before.bytes;
            const Image image(reinterpret_cast<std::byte*>(copy.data()), copy.size());
            const EditOutcome rebuilt = plan_gnu_hash_rebuild(image);
            if (const PlannedEdit* p = planned(rebuilt)) {
                EXPECT_TRUE(p->edits.empty());
                EXPECT_EQ(p->line, "Hash tables already correct, nothing written.");
            }
            const EditOutcome outcome = plan(before.bytes, {"toupper", "toupper_everywhere"});
            const PlannedEdit* p = planned(outcome);
            if (p == nullptr) continue;
            const Built after = applied(before, *p);
            EXPECT_EQ(after.name(2), "toupper_everywhere");
            const std::size_t gnu_size = 16 + test::word_size(c) + 4;
            EXPECT_TRUE(std::equal(after.bytes.begin() + static_cast<std::ptrdiff_t>(before.gnu),
                                   after.bytes.begin() + static_cast<std::ptrdiff_t>(before.gnu + gnu_size),
                                   before.bytes.begin() + static_cast<std::ptrdiff_t>(before.gnu)))
                << "the empty GNU table changed";
            if (sysv) {
                EXPECT_EQ(after.sysv_lookup("toupper_everywhere"), 2u);
            }
        }
        // A definition the table cannot hold is refused.
        EditFixture f = importing_only(c, true);
        f.symbols[2].defined = true;
        Bytes bytes = f.build().bytes;
        const Image image(reinterpret_cast<std::byte*>(bytes.data()), bytes.size());
        const EditOutcome outcome = plan_gnu_hash_rebuild(image);
        EXPECT_EQ(
            refusal_lines(outcome),
            std::vector<std::string>{"Hash tables not rebuilt: the GNU hash table is empty (every bucket is 0), but "
                                     "dynamic symbol 2 (toupper) is defined and has no chain word to be found by."});
    }
}

// A table that runs from one loaded segment into the next, where both are
// adjacent in the file and in memory, lies in loaded memory.
TEST(RenamePlanner, AStringTableAcrossTwoAdjacentSegmentsIsRead) {
    for (const ElfClass c : kBothClasses) {
        SCOPED_TRACE(test::class_name(c));
        EditFixture f = library(c);
        f.phdr_segment = false;
        f.split_load_in_strings = true;
        const Built before = f.build();
        const EditOutcome outcome = plan(before.bytes, {"zeta", "Zeta", "delta", "delta_grown"});
        if (const PlannedEdit* p = planned(outcome)) {
            expect_names(before, applied(before, *p), {{"zeta", "Zeta"}, {"delta", "delta_grown"}});
        }
        // Not where the first ends in zero-filled memory.
        Built gap = before;
        const std::size_t memsz = phoff_of(gap) + (c == ElfClass::elf64 ? 40 : 20);
        test::put_word(gap.bytes, memsz, test::get_word(gap.bytes, memsz, c) + 0x10, c);
        const std::vector<std::string> lines = refusal_lines(plan(gap.bytes, {"zeta", "Zeta"}));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with("Symbol not renamed: DT_STRTAB ")) << lines[0];
    }
}

}  // namespace
}  // namespace quorvix
