// The planners of -gnuhash and -rename, in-process on small synthetic
// libraries of either class (tests/support/edit_fixture): what they refuse
// and why, the reorder with every reference to a symbol index moved along,
// a file that is already right, a rename in place; then the same commands
// through the built tool for what the driver decides by the class and the
// byte order. The real-loader suites prove the results load; these prove
// the planners, fast, at both widths.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "edit/hash_check.h"
#include "edit/hash_tables.h"
#include "edit/rename.h"
#include "elf/edit_set.h"
#include "elf/hex_text.h"
#include "elf/image.h"
#include "support/edit_fixture.h"
#include "support/fuzz_seeds.h"
#include "support/tool_runner.h"

namespace quorvix {
namespace {
using test::applied;
using test::Built;
using test::Bytes;
using test::EditFixture;
using test::planned;
using test::RelocationEntry;

// Every test loops over both classes, so each planner path runs with the 32-bit and the 64-bit
// layouts of the symbol, relocation and header records.
constexpr ElfClass kBothClasses[] = {ElfClass::elf32, ElfClass::elf64};
// The exact line a planner gives when it plans no stores; tests compare against it to prove that a
// correct table, or a second run after an edit, writes nothing.
const std::string kAlreadyCorrect = "Hash tables already correct, nothing written.";

// Ten exported functions after the null symbol and one import below
// symoffset, in the order a linker gives them for their names; every symbol
// has a value, version and extended section index of its own, so that each
// can be told apart wherever it ends up. The REL table names every symbol,
// the RELA table every second one backwards, the PLT table the functions.
// An ELF64 library is loaded above 4 GiB, so that no address fits 32 bits.
EditFixture library(ElfClass c, bool plt_rela = false) {
    EditFixture f;
    f.elf_class = c;
    // With symoffset 2, index 0 (the null symbol) and index 1 (the import) lie outside the GNU
    // table, so 10 of the 12 symbols are hashed.
    f.symoffset = 2;
    f.nbuckets = 3;
    f.bloom_size = 2;
    // The bloom shift differs by class, with 6 and 5 as the base-2 logarithms of the 64-bit and
    // 32-bit word widths.
    f.bloom_shift = c == ElfClass::elf64 ? 6 : 5;
    // The SysV table gets five buckets; AStaleSysvTableIsRebuiltAloneWithoutMovingASymbol zeroes
    // exactly these five words.
    f.nbucket = 5;
    f.shndx = true;
    f.load_address = c == ElfClass::elf64 ? 0x7f1200000000 : 0x10000;
    // The empty first name is the null symbol; linker_order is given symoffset and nbuckets so
    // that the names from symoffset on come back grouped the way a GNU table expects.
    const std::vector<std::string> names = test::linker_order(
        {"", "imported", "alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta", "iota", "kappa"},
        f.symoffset, f.nbuckets);
    // Symbol k gets value 0x1000 + 0x10*k, version k+1 and section index 100+k; for example, k = 3
    // gives 0x1030, 4 and 103. The null symbol keeps value 0 and version 0, so every value is
    // distinct, which old_index_of relies on.
    for (std::uint32_t k = 0; k < names.size(); ++k) {
        f.symbols.push_back(
            {names[k], k == 0 ? 0 : 0x1000 + 0x10 * k, static_cast<std::uint16_t>(k == 0 ? 0 : k + 1), 100 + k});
    }
    const auto count = static_cast<std::uint32_t>(names.size());
    // One REL entry per symbol, the null symbol included, at offset 0x2000 + 8*k, so every index
    // from 0 to count-1 is referenced.
    for (std::uint32_t k = 0; k < count; ++k) f.relocations.rel.push_back({0x2000 + 8 * k, 1, k, 0});
    // Counting down with k-- > 0 stops after k = 0 without the unsigned index wrapping. With 12
    // symbols the odd indices 11, 9, 7, 5, 3, 1 give six RELA entries, and each addend is -k.
    for (std::uint32_t k = count; k-- > 0;) {
        if (k % 2 == 1) f.relocations.rela.push_back({0x3000 + 8 * k, 2, k, -static_cast<std::int64_t>(k)});
    }
    // PLT entries start at symoffset, so only the hashed functions (indices 2 to 11) get one.
    for (std::uint32_t k = f.symoffset; k < count; ++k) f.relocations.plt.push_back({0x4000 + 8 * k, 7, k, 0});
    f.relocations.plt_rela = plt_rela;
    return f;
}

// The library after its names were edited in .dynstr: every second hashed
// name has its first letter capitalised, while the tables still hash the
// names the linker saw.
EditFixture stale_library(ElfClass c, bool plt_rela = false) {
    // The stale library is built from the good one so that values, versions and relocations match;
    // only the names differ.
    EditFixture f = library(c, plt_rela);
    // table_names keeps every original name so the fixture hashes those, while .dynstr gets the
    // edited ones below.
    for (const test::FixtureSymbol& s : f.symbols) f.table_names.push_back(s.name);
    // Stepping by 2 from symoffset edits indices 2, 4, 6, 8 and 10. Every name is lower-case, so
    // subtracting 'a' and adding 'A' capitalises its first letter.
    for (std::size_t k = f.symoffset; k < f.symbols.size(); k += 2) {
        std::string& name = f.symbols[k].name;
        name[0] = static_cast<char>(name[0] - 'a' + 'A');
    }
    return f;
}

// A planner run on its own copy of `bytes`, which must stay as it was.
EditOutcome plan_on(const Bytes& bytes, const std::vector<std::string>& rename = {}) {
    // The input is offered as a fuzz seed before the planner sees it, so every shape these tests
    // build also feeds the fuzzer.
    test::offer_as_fuzz_seed(bytes);
    // The planner runs on a copy, so comparing it with the original afterwards proves the planner
    // only read.
    Bytes copy = bytes;
    const Image image(reinterpret_cast<std::byte*>(copy.data()), copy.size());
    // An empty rename vector selects -gnuhash; otherwise the vector must hold at least the old
    // name and the new name, in that order.
    EditOutcome outcome = rename.empty() ? plan_gnu_hash_rebuild(image) : plan_rename(image, rename[0], rename[1]);
    EXPECT_TRUE(copy == bytes) << "a planner wrote to the file it read";
    return outcome;
}

// The planned stores made to a copy of `built`.
std::uint32_t index_of(const Built& b, const std::string& name) {
    // A linear search by name. It throws rather than returning a sentinel, so a fixture name that
    // is missing stops the test instead of yielding a wrong index.
    for (std::uint32_t k = 0; k < b.count; ++k) {
        if (b.name(k) == name) return k;
    }
    throw std::logic_error("no symbol named " + name);
}

// Which symbol (old index) each new index holds, told by the values, which
// are all different.
std::vector<std::uint32_t> old_index_of(const Built& before, const Built& after) {
    // The values are all distinct (the null symbol alone has 0), so a value identifies a symbol
    // wherever the edit put it.
    std::map<std::uint64_t, std::uint32_t> by_value;
    for (std::uint32_t k = 0; k < before.count; ++k) by_value[before.value(k)] = k;
    std::vector<std::uint32_t> old_of;
    for (std::uint32_t k = 0; k < after.count; ++k) {
        const auto found = by_value.find(after.value(k));
        EXPECT_NE(found, by_value.end()) << "symbol " << k << " is none of the symbols before";
        // On a miss, 0 is recorded after the failure is reported, so the vector still has one
        // entry per symbol and callers can index it without going out of range.
        old_of.push_back(found == by_value.end() ? 0 : found->second);
    }
    return old_of;
}

// After a rebuild: the same symbols (those below symoffset where they were),
// each with its own version and extended section index, every relocation
// naming the symbol it named, every hashed name found by a GNU lookup and
// every named symbol by a SysV lookup at its new index; no byte outside the
// tables that move changed. Returns how many hashed symbols moved.
std::uint32_t expect_sound_rebuild(const Built& before, const Built& after) {
    EXPECT_EQ(after.bytes.size(), before.bytes.size());
    const std::vector<std::uint32_t> old_of = old_index_of(before, after);
    // Sorting the old indices and comparing them with 0, 1, 2, … proves the new order is a
    // permutation; a lost or doubled symbol shows up as a gap or a repeat.
    std::vector<std::uint32_t> sorted = old_of;
    std::sort(sorted.begin(), sorted.end());
    for (std::uint32_t k = 0; k < after.count; ++k) EXPECT_EQ(sorted[k], k) << "a symbol is lost or doubled";
    std::uint32_t moved = 0;
    for (std::uint32_t k = 0; k < after.count; ++k) {
        const std::uint32_t was = old_of[k];
        // Symbols below symoffset are not in the GNU table, so a correct rebuild must leave each
        // of them at its own index.
        if (k < before.symoffset) {
            EXPECT_EQ(was, k) << "a symbol below symoffset moved";
        }
        // Only hashed positions whose occupant changed are counted; the caller compares the count
        // with the planner's report line.
        if (k >= before.symoffset && was != k) ++moved;
        EXPECT_EQ(after.name(k), before.name(was)) << k;
        if (before.has_versym) {
            EXPECT_EQ(after.version(k), before.version(was)) << "the version of symbol " << k;
        }
        if (before.has_shndx) {
            EXPECT_EQ(after.shndx_of(k), before.shndx_of(was)) << "the section index of " << k;
        }
        const std::string name = after.name(k);
        // Only the null symbol has an empty name; it is never looked up.
        if (name.empty()) continue;
        // GNU lookups are checked only from symoffset on, because the GNU table covers nothing
        // below it.
        if (after.has_gnu && k >= after.symoffset) {
            EXPECT_EQ(after.gnu_lookup(name), k) << name;
        }
        if (after.has_sysv) {
            EXPECT_EQ(after.sysv_lookup(name), k) << name;
        }
    }
    // Relocation tables keep their entries in place. Only the symbol field changes: it maps
    // through old_of back to the index the entry named before. at() throws if a rewritten index is
    // beyond the table.
    for (const char* table : {"rel", "rela", "plt"}) {
        const auto was = before.relocations(table);
        const auto is = after.relocations(table);
        EXPECT_EQ(is.size(), was.size());
        for (std::size_t i = 0; i < std::min(is.size(), was.size()); ++i) {
            EXPECT_EQ(is[i].offset, was[i].offset) << table << " " << i;
            EXPECT_EQ(is[i].type, was[i].type) << table << " " << i;
            EXPECT_EQ(is[i].addend, was[i].addend) << table << " " << i;
            EXPECT_EQ(old_of.at(is[i].symbol), was[i].symbol) << table << " entry " << i << " names another symbol";
        }
    }
    // The string table, the dynamic table and everything after it (section
    // and program headers) are not written.
    EXPECT_TRUE(std::equal(after.bytes.begin(), after.bytes.begin() + static_cast<std::ptrdiff_t>(after.symtab),
                           before.bytes.begin()));
    // The range from the dynamic table to the end of the file must match byte for byte; changes
    // are allowed only between symtab and dynamic.
    EXPECT_TRUE(std::equal(after.bytes.begin() + static_cast<std::ptrdiff_t>(after.dynamic), after.bytes.end(),
                           before.bytes.begin() + static_cast<std::ptrdiff_t>(before.dynamic)));
    return moved;
}

// The expected summary line; hashed is count minus symoffset, so the fixture reports "… of 10
// hashed symbols moved."
std::string rebuilt_line(std::uint32_t moved, std::uint32_t hashed) {
    return "Rebuilt the GNU and SysV hash tables; " + std::to_string(moved) + " of " + std::to_string(hashed) +
           " hashed symbols moved.";
}

// Both PLT entry kinds are run, because the planner must rewrite symbol indices in REL and RELA
// PLT entries alike.
TEST(EditPlanners, GnuhashRegroupsTheSymbolsAndMovesEveryReference) {
    for (const ElfClass c : kBothClasses) {
        for (const bool plt_rela : {false, true}) {
            SCOPED_TRACE(std::string(test::class_name(c)) + (plt_rela ? ", RELA PLT" : ", REL PLT"));
            // In the stale library the tables hash the old names, so some renamed symbols are not
            // found and the planner has to regroup.
            const Built before = stale_library(c, plt_rela).build();
            // If both capitalised names were found, the tables would already suit .dynstr and the
            // test would prove nothing.
            ASSERT_FALSE(before.gnu_lookup("Alpha") && before.gnu_lookup("Gamma")) << "the fixture is not stale";
            const EditOutcome outcome = plan_on(before.bytes);
            const PlannedEdit* plan = planned(outcome);
            // Without a plan the rest of this case cannot be checked, so it moves on to the next
            // one.
            if (plan == nullptr) continue;
            const Built after = applied(before, *plan);
            const std::uint32_t moved = expect_sound_rebuild(before, after);
            EXPECT_GT(moved, 0u);
            EXPECT_EQ(plan->line, rebuilt_line(moved, before.count - before.symoffset));
            EXPECT_EQ(plan->note, "");

            // Running the planner again on the applied result must plan nothing: the rebuilt
            // tables have to satisfy the planner's own check.
            const EditOutcome again = plan_on(after.bytes);
            const PlannedEdit* second = planned(again);
            if (second == nullptr) continue;
            EXPECT_TRUE(second->edits.empty()) << "a second run still finds something to do";
            EXPECT_EQ(second->line, kAlreadyCorrect);
        }
    }
}

TEST(EditPlanners, TablesThatFindEverySymbolPlanNothing) {
    // shape changes the fixture before it is built; patch, when set, rewrites the built bytes for
    // layouts the fixture cannot describe.
    struct Case {
        const char* what;
        std::function<void(EditFixture&)> shape;
        std::function<void(Built&)> patch = nullptr;
    };
    const Case cases[] = {
        {"both tables", [](EditFixture&) {}},
        {"a GNU table only", [](EditFixture& f) { f.sysv_table = false; }},
        {"GNU groups in descending bucket order",
         [](EditFixture& f) {
             // A stable sort on descending bucket keeps each bucket's symbols together but puts
             // the buckets in reverse order; the planner must accept grouping without requiring
             // ascending order.
             std::stable_sort(f.symbols.begin() + f.symoffset, f.symbols.end(), [&](const auto& a, const auto& b) {
                 return test::gnu_hash_of(a.name) % f.nbuckets > test::gnu_hash_of(b.name) % f.nbuckets;
             });
         }},
        {"a SysV table only, in no particular order",
         [](EditFixture& f) {
             f.gnu_table = false;
             // Reversing from index 1 keeps the null symbol at index 0; a SysV table finds symbols
             // in any order, so nothing needs moving.
             std::reverse(f.symbols.begin() + 1, f.symbols.end());
         }},
        {"a SysV chain that runs down, not up",
         [](EditFixture& f) {
             f.gnu_table = false;
             // With one bucket, a single chain holds every symbol.
             f.nbucket = 1;
         },
         [](Built& b) {
             // Bucket 0 starts at the last symbol; each symbol's successor
             // is the one before it.
             test::put_u32(b.bytes, b.sysv + 8, b.count - 1);
             // The bucket word is at sysv+8 and the chain starts at sysv+12. With 12 symbols the
             // walk runs 11 → 10 → … → 1, and chain[1] = 0 ends it.
             for (std::uint32_t k = 1; k < b.count; ++k) test::put_u32(b.bytes, b.sysv + 12 + 4 * k, k - 1);
         }},
        {"no versions, no relocations",
         [](EditFixture& f) {
             f.versym = false;
             f.shndx = false;
             f.relocations = {};
         }},
    };
    for (const ElfClass c : kBothClasses) {
        for (const Case& k : cases) {
            SCOPED_TRACE(std::string(test::class_name(c)) + ", " + k.what);
            EditFixture f = library(c);
            k.shape(f);
            Built b = f.build();
            // Only cases that set a patch change the built bytes.
            if (k.patch) k.patch(b);
            const EditOutcome outcome = plan_on(b.bytes);
            const PlannedEdit* plan = planned(outcome);
            if (plan == nullptr) continue;
            EXPECT_TRUE(plan->edits.empty());
            EXPECT_EQ(plan->line, kAlreadyCorrect);
        }
    }
}

// lld puts a thread-local variable that a relocation names into .dynsym as
// a local symbol and leaves it out of the SysV table (LLVM's libomp.so.5 has
// one): loaders pass local symbols by in every lookup, so the table is right.
// The import below symoffset is made such a symbol here.
TEST(EditPlanners, ALocalSymbolNeedsNoPlaceInTheSysvTable) {
    for (const ElfClass c : kBothClasses) {
        SCOPED_TRACE(test::class_name(c));
        Built b = library(c).build();
        // The import is the only symbol below symoffset, so making it local leaves every hashed
        // symbol as it was.
        const std::uint32_t local = index_of(b, "imported");
        ASSERT_LT(local, b.symoffset);
        // st_info is at byte 4 of an Elf64_Sym and at byte 12 of an Elf32_Sym, because the two
        // layouts order their fields differently.
        const std::size_t info = b.symtab + test::symbol_size(c) * local + (c == ElfClass::elf64 ? 4 : 12);
        b.bytes[info] = static_cast<std::uint8_t>(b.bytes[info] & 0x0f);  // STB_LOCAL
        // Off its chain: whoever pointed to it points past it.
        const std::uint32_t nbucket = test::get_u32(b.bytes, b.sysv);
        // The chain starts after the two header words and the nbucket bucket words.
        const std::size_t chain = b.sysv + 8 + 4 * std::size_t{nbucket};
        const std::uint32_t next = test::get_u32(b.bytes, chain + 4 * local);
        // Every bucket word and chain word that points at the local symbol is given its successor,
        // so lookups skip it and the chain stays unbroken.
        for (std::size_t word = b.sysv + 8; word < chain + 4 * std::size_t{b.count}; word += 4) {
            if (test::get_u32(b.bytes, word) == local) test::put_u32(b.bytes, word, next);
        }
        // Clearing its own chain word cuts the local symbol off completely.
        test::put_u32(b.bytes, chain + 4 * local, 0);
        // These assertions confirm the unlinking worked before the planner is judged on the
        // result.
        ASSERT_FALSE(b.sysv_lookup("imported"));
        ASSERT_EQ(b.sysv_lookup("alpha"), index_of(b, "alpha"));

        const EditOutcome outcome = plan_on(b.bytes);
        if (const PlannedEdit* plan = planned(outcome)) {
            EXPECT_TRUE(plan->edits.empty());
            EXPECT_EQ(plan->line, kAlreadyCorrect);
        }
        // -check (and the report's note) judge the table as -gnuhash does.
        Bytes copy = b.bytes;
        // The checker runs on its own copy too; with every_miss it must count no SysV miss for a
        // symbol that lookups pass by.
        const auto checked =
            check_hash_tables(Image(reinterpret_cast<std::byte*>(copy.data()), copy.size()), MissDetail::every_miss);
        ASSERT_TRUE(std::holds_alternative<HashTablesCheck>(checked));
        EXPECT_EQ(std::get<HashTablesCheck>(checked).sysv_missed, 0u);
        // A rename rebuilds both tables, and the SysV one leaves it out too.
        const EditOutcome renamed = plan_on(b.bytes, {"alpha", "Alpha"});
        const PlannedEdit* plan = planned(renamed);
        if (plan == nullptr) continue;
        const Built after = applied(b, *plan);
        EXPECT_EQ(after.sysv_lookup("Alpha"), index_of(after, "Alpha"));
        EXPECT_FALSE(after.sysv_lookup("imported"));
        // A re-check after the rename must find the rebuilt tables already correct.
        const EditOutcome again = plan_on(after.bytes);
        if (const PlannedEdit* second = planned(again)) {
            EXPECT_EQ(second->line, kAlreadyCorrect);
        }
    }
}

TEST(EditPlanners, AStaleSysvTableIsRebuiltAloneWithoutMovingASymbol) {
    for (const ElfClass c : kBothClasses) {
        SCOPED_TRACE(test::class_name(c));
        Built before = library(c).build();
        // Zeroing all five buckets (nbucket is 5 in the fixture) makes every SysV lookup miss,
        // while the GNU table stays correct.
        for (std::uint32_t b = 0; b < 5; ++b) test::put_u32(before.bytes, before.sysv + 8 + 4 * b, 0);
        ASSERT_FALSE(before.sysv_lookup("alpha"));
        const EditOutcome outcome = plan_on(before.bytes);
        const PlannedEdit* plan = planned(outcome);
        if (plan == nullptr) continue;
        EXPECT_EQ(plan->line, "Rebuilt the SysV hash table.");
        const Built after = applied(before, *plan);
        // Only the SysV table is wrong, so no hashed symbol may move; the symbol order and the GNU
        // table stay as they were.
        EXPECT_EQ(expect_sound_rebuild(before, after), 0u);
        // The written span starts at the first bucket and ends no later than the last chain word.
        // With 12 symbols that is 8 + 4 × 17 = 76 bytes past sysv.
        EXPECT_EQ(plan->edits.span().begin, before.sysv + 8) << "only the bucket and chain words change";
        EXPECT_LE(plan->edits.span().end, before.sysv + 8 + 4 * (5 + std::size_t{before.count}));
    }
}

TEST(EditPlanners, RenameWritesTheNewNameInPlaceAndPlansTheTablesForIt) {
    struct Case {
        const char* old_name;
        const char* new_name;
    };
    // "Delta" has the old length and "eps" is shorter, so both fit in place over the old name.
    const Case cases[] = {{"delta", "Delta"}, {"epsilon", "eps"}};
    for (const ElfClass c : kBothClasses) {
        for (const Case& k : cases) {
            SCOPED_TRACE(std::string(test::class_name(c)) + ", " + k.old_name + " to " + k.new_name);
            const Built before = library(c).build();
            const std::uint32_t index = index_of(before, k.old_name);
            const EditOutcome outcome = plan_on(before.bytes, {k.old_name, k.new_name});
            const PlannedEdit* plan = planned(outcome);
            if (plan == nullptr) continue;
            EXPECT_EQ(plan->line, std::string("Renamed 1 dynamic symbol from ") + k.old_name + " to " + k.new_name +
                                      "; rebuilt the GNU and SysV hash tables.");
            const Built after = applied(before, *plan);

            // The new name and its NUL over the old name's first bytes; the
            // rest of the string table as it was.
            const std::size_t at = before.strtab + before.st_name(index);
            const std::string written = std::string(k.new_name) + '\0';
            for (std::size_t i = 0; i < before.strtab_size; ++i) {
                const std::size_t offset = before.strtab + i;
                const bool inside = offset >= at && offset < at + written.size();
                const auto expected = inside ? static_cast<std::uint8_t>(written[offset - at]) : before.bytes[offset];
                EXPECT_EQ(after.bytes[offset], expected) << "string table byte " << i;
            }
            const std::vector<std::uint32_t> old_of = old_index_of(before, after);
            // The position in old_of that holds the old index is where the renamed symbol now sits
            // after the regrouping.
            const std::uint32_t now =
                static_cast<std::uint32_t>(std::find(old_of.begin(), old_of.end(), index) - old_of.begin());
            EXPECT_EQ(after.gnu_lookup(k.new_name), now);
            EXPECT_EQ(after.sysv_lookup(k.new_name), now);
            EXPECT_FALSE(after.gnu_lookup(k.old_name));
            EXPECT_FALSE(after.sysv_lookup(k.old_name));
            for (const char* table : {"rel", "rela", "plt"}) {
                const auto was = before.relocations(table);
                const auto is = after.relocations(table);
                // Each relocation must still name the same symbol through the new index.
                for (std::size_t i = 0; i < is.size(); ++i) {
                    EXPECT_EQ(old_of.at(is[i].symbol), was[i].symbol) << table << " entry " << i;
                }
            }
        }
    }
}

TEST(EditPlanners, RenameInATableThatStillFindsTheNewNameRebuildsNothing) {
    // One SysV bucket holds every name, whatever it hashes to.
    for (const ElfClass c : kBothClasses) {
        SCOPED_TRACE(test::class_name(c));
        EditFixture f = library(c);
        f.gnu_table = false;
        f.nbucket = 1;
        // With the GNU table off and one bucket, any new name is still found, so only the string
        // changes.
        const EditOutcome outcome = plan_on(f.build().bytes, {"beta", "Beta"});
        const PlannedEdit* plan = planned(outcome);
        if (plan == nullptr) continue;
        EXPECT_EQ(plan->line, "Renamed 1 dynamic symbol from beta to Beta; the hash tables needed no change.");
        // beta and Beta differ only in their first byte, so the plan writes exactly one byte.
        EXPECT_EQ(plan->edits.span().end - plan->edits.span().begin, 1u) << "only the byte that changes is written";
    }
}

// ---------------------------------------------------------------------------
// Refusals: the line, with its reason, and the file as it was.

std::size_t program_header(const Built& b, std::uint32_t index) {
    // e_phoff is at byte 32 in an ELF64 header and at byte 28 in an ELF32 header; the entry's
    // offset adds index times the class's header size.
    const bool wide = b.elf_class == ElfClass::elf64;
    return test::get_word(b.bytes, wide ? 32 : 28, b.elf_class) + test::program_header_size(b.elf_class) * index;
}

void set_dynamic(Built& b, std::int64_t tag, std::uint64_t value) {
    // Overwrites the value of the dynamic entry with this tag, in the class's word size, at the
    // offset dynamic_value_at gives.
    test::put_word(b.bytes, b.dynamic_value_at(tag), value, b.elf_class);
}

void set_machine(Built& b, std::uint16_t machine, bool big_endian) {
    // Byte 5 (EI_DATA) marks the byte order: 1 is little-endian, 2 big-endian.
    b.bytes[5] = big_endian ? 2 : 1;
    // e_machine is written in the byte order just declared, so the header stays consistent. For
    // example, 0x9026 little-endian gives bytes 0x26 then 0x90.
    b.bytes[18] = static_cast<std::uint8_t>(big_endian ? machine >> 8 : machine);
    b.bytes[19] = static_cast<std::uint8_t>(big_endian ? machine : machine >> 8);
}

std::string sizes(ElfClass c, std::size_t n32, std::size_t n64) {
    // Formats the expected number for the class, because reasons quote entry sizes that differ
    // between ELF32 and ELF64.
    return std::to_string(c == ElfClass::elf64 ? n64 : n32);
}

// One refused input, described by what it is and the exact reason expected in the refusal line.
struct Refusal {
    const char* what;
    // The old and new name for -rename; when it is empty the case runs -gnuhash.
    std::vector<std::string> rename;  // empty: -gnuhash
    std::function<void(EditFixture&)> shape;
    // patch rewrites the built bytes, and reason builds the expected text from the built file,
    // because some reasons quote its offsets or counts.
    std::function<void(Built&)> patch;
    std::function<std::string(const Built&)> reason;
    // For inputs that are refused only at 64 bits;
    // AnS390FileOfClassElf32HasFourByteSysvEntriesAndIsRebuilt covers the 32-bit case.
    bool elf64_only = false;
};

// Every case starts from the correct library, so the refusal comes from the shape or patch applied
// to it alone.
const Refusal kRefusals[] = {
    {"no PT_DYNAMIC",
     {},
     nullptr,
     [](Built& b) { test::put_u32(b.bytes, program_header(b, 1), 6); },
     [](const Built&) { return "the file has no dynamic table (PT_DYNAMIC)."; }},
    {"big-endian",
     {},
     nullptr,
     [](Built& b) { set_machine(b, 40, true); },
     [](const Built&) { return "the file is big-endian; only little-endian files can be edited."; }},
    {"big-endian, -rename",
     {"alpha", "Alpha"},
     nullptr,
     [](Built& b) { set_machine(b, 40, true); },
     [](const Built&) { return "the file is big-endian; only little-endian files can be edited."; }},
    {"MIPS",
     {},
     nullptr,
     [](Built& b) { set_machine(b, 8, false); },
     [](const Built&) { return "MIPS files tie the order of their dynamic symbols to the GOT."; }},
    {"big-endian MIPS",
     {"alpha", "Alpha"},
     nullptr,
     [](Built& b) { set_machine(b, 8, true); },
     [](const Built&) { return "MIPS files tie the order of their dynamic symbols to the GOT."; }},
    {"s390x with 8-byte SysV entries",
     {},
     nullptr,
     [](Built& b) { set_machine(b, 22, false); },
     [](const Built&) {
         // Applies only to ELF64; the ELF32 s390 test below expects a rebuild instead.
         return "the SysV hash table (DT_HASH) of an s390x or Alpha file has 8-byte entries, which are not read here.";
     },
     true},
    {"Alpha with 8-byte SysV entries",
     {},
     nullptr,
     [](Built& b) { set_machine(b, 0x9026, false); },
     [](const Built&) {
         return "the SysV hash table (DT_HASH) of an s390x or Alpha file has 8-byte entries, which are not read here.";
     },
     true},
    {"REL entries of the RELA size",
     {},
     nullptr,
     [](Built& b) { set_dynamic(b, DT_RELENT, test::rela_size(b.elf_class)); },
     [](const Built& b) {
         // For example, at 64 bits DT_RELENT is set to 24, so the line reads "DT_RELENT is 24, not
         // 16."
         return "DT_RELENT is " + sizes(b.elf_class, 12, 24) + ", not " + sizes(b.elf_class, 8, 16) + ".";
     }},
    {"RELA entries of the REL size",
     {},
     nullptr,
     [](Built& b) { set_dynamic(b, DT_RELAENT, test::rel_size(b.elf_class)); },
     [](const Built& b) {
         return "DT_RELAENT is " + sizes(b.elf_class, 8, 16) + ", not " + sizes(b.elf_class, 12, 24) + ".";
     }},
    {"a relocation section of the other class's entries",
     {},
     nullptr,
     [](Built& b) {
         // .rela.dyn's sh_entsize (section 7), as the other class has it.
         const bool wide = b.elf_class == ElfClass::elf64;
         // e_shoff is at byte 40 (ELF64) or 32 (ELF32); the section headers are 64 or 40 bytes
         // each, and index 7 is .rela.dyn in the fixture.
         const std::size_t header = test::get_word(b.bytes, wide ? 40 : 32, b.elf_class) + (wide ? 64 : 40) * 7;
         // sh_entsize is at byte 56 (ELF64) or 36 (ELF32); it receives the RELA size of the other
         // class.
         test::put_word(b.bytes, header + (wide ? 56 : 36), wide ? 12 : 24, b.elf_class);
     },
     [](const Built& b) {
         // For example, at 32 bits the section now says 24-byte entries where 12 are expected.
         return "relocation section 7 has entries of " + sizes(b.elf_class, 24, 12) + " bytes, not " +
                sizes(b.elf_class, 12, 24) + ".";
     }},
    {"DT_JMPREL without DT_PLTREL",
     {},
     nullptr,
     [](Built& b) {
         // The tag word sits one word before the value, so overwriting it removes DT_PLTREL while
         // DT_JMPREL remains.
         const std::size_t value = b.dynamic_value_at(DT_PLTREL);
         test::put_word(b.bytes, value - test::word_size(b.elf_class), 21, b.elf_class);  // DT_DEBUG
     },
     [](const Built&) { return "DT_PLTREL does not say whether DT_JMPREL holds REL or RELA entries."; }},
    {"Android packed relocations",
     {},
     [](EditFixture& f) {
         // The value does not matter: the tag alone makes the planner refuse.
         f.extra_dynamic.push_back({DT_ANDROID_RELA, 0});
     },
     nullptr,
     [](const Built&) {
         return "the file holds Android packed relocations (DT_ANDROID_RELA), whose symbol indices are not moved.";
     }},
    {"a relocation naming a symbol beyond the table",
     {},
     nullptr,
     [](Built& b) {
         // This is the symbol field of the first RELA entry. In ELF64 it is the upper half of
         // r_info at byte 12; in ELF32 it is r_info's bits 8 to 31, starting at byte 5.
         const std::size_t info = b.rela + (b.elf_class == ElfClass::elf64 ? 12 : 5);
         // The first RELA entry names symbol 11; writing count (12) points one past the last
         // symbol, and the field's upper bytes are already zero.
         test::put_u16(b.bytes, info, static_cast<std::uint16_t>(b.count));
     },
     [](const Built& b) {
         // The offset quoted is that of the first RELA entry, the one patched.
         return "the relocation at file offset " + hex_text(b.rela) + " names symbol " + std::to_string(b.count) +
                ", beyond the " + std::to_string(b.count) + " dynamic symbols.";
     }},
    {"bloom word count not a power of two",
     {},
     nullptr,
     [](Built& b) { test::put_u32(b.bytes, b.gnu + 8, 3); },
     [](const Built&) { return "the GNU hash table's bloom word count 3 is not a power of two."; }},
    {"symoffset of 0",
     {},
     nullptr,
     [](Built& b) { test::put_u32(b.bytes, b.gnu + 4, 0); },
     [](const Built&) { return "the GNU hash table's symoffset is 0: it would hash the null symbol."; }},
    {"bloom shift of 32",
     {},
     nullptr,
     [](Built& b) { test::put_u32(b.bytes, b.gnu + 12, 32); },
     [](const Built&) { return "the GNU hash table's bloom shift 32 is not below 32."; }},
    {"GNU table beyond the loaded segment",
     {},
     nullptr,
     [](Built& b) { set_dynamic(b, DT_GNU_HASH, b.load_address + b.bytes.size()); },
     [](const Built& b) {
         // The address just past the file's end, so not even the 16-byte header fits.
         return "DT_GNU_HASH " + hex_text(b.load_address + b.bytes.size()) +
                " (16 bytes) does not lie inside the file and a loaded segment.";
     }},
    {"symbol counts that disagree",
     {},
     nullptr,
     [](Built& b) { test::put_u32(b.bytes, b.sysv + 4, b.count - 1); },
     [](const Built& b) {
         // The word at sysv+4 is nchain; lowering it by one makes it disagree with the GNU table's
         // count.
         return "the symbol counts disagree: the GNU hash table covers " + std::to_string(b.count) +
                " dynamic symbols, the SysV table's nchain is " + std::to_string(b.count - 1) + ".";
     }},
    {"versions over the GNU table",
     {},
     [](EditFixture& f) { f = stale_library(f.elf_class); },
     [](Built& b) { set_dynamic(b, DT_VERSYM, b.load_address + b.gnu); },
     [](const Built&) { return "the symbol versions (DT_VERSYM), to be rewritten, overlaps the GNU hash table."; }},
    {"no such name",
     {"nothere", "x"},
     nullptr,
     nullptr,
     [](const Built&) { return "no dynamic symbol is named nothere."; }},
    {"an empty new name",
     {"alpha", ""},
     nullptr,
     nullptr,
     [](const Built&) { return "the new name for alpha is empty."; }},
    {"a name that exists",
     {"alpha", "beta"},
     nullptr,
     nullptr,
     [](const Built& b) {
         // index_of finds where the linker order put beta, which the refusal quotes as the
         // clashing symbol.
         return "dynamic symbol " + std::to_string(index_of(b, "beta")) + " is already named beta.";
     }},
};

TEST(EditPlanners, RefusalsSayWhyAndLeaveTheFileAsItWas) {
    for (const ElfClass c : kBothClasses) {
        for (const Refusal& r : kRefusals) {
            // Cases limited to ELF64 are skipped at 32 bits, where the same input is accepted.
            if (r.elf64_only && c != ElfClass::elf64) continue;
            SCOPED_TRACE(std::string(test::class_name(c)) + ", " + r.what);
            EditFixture f = library(c);
            if (r.shape) r.shape(f);
            Built b = f.build();
            if (r.patch) r.patch(b);
            // The rename vector picks the command: empty runs -gnuhash, otherwise -rename.
            const EditOutcome outcome = plan_on(b.bytes, r.rename);
            const auto* refused = std::get_if<EditRefusal>(&outcome);
            // If the outcome is a plan, its line is printed to show what was done instead.
            ASSERT_NE(refused, nullptr) << "not refused: " << std::get<PlannedEdit>(outcome).line;
            // Each command puts its own prefix before the shared reason.
            const std::string prefix = r.rename.empty() ? "Hash tables not rebuilt: " : "Symbol not renamed: ";
            EXPECT_EQ(refused->line, prefix + r.reason(b));
        }
    }
}

TEST(EditPlanners, AnS390FileOfClassElf32HasFourByteSysvEntriesAndIsRebuilt) {
    // Starting stale ensures the accepted ELF32 s390 file really needs a rebuild, not just a
    // check.
    Built b = stale_library(ElfClass::elf32).build();
    set_machine(b, 22, false);
    const EditOutcome outcome = plan_on(b.bytes);
    if (const PlannedEdit* plan = planned(outcome)) expect_sound_rebuild(b, applied(b, *plan));
}

// ---------------------------------------------------------------------------
// Through the tool: the class and byte order the commands take.

struct ToolCase {
    const char* what;
    ElfClass elf_class;
    std::function<void(Built&)> patch;
    // The arguments name the file as the test writes it.
    std::vector<std::string> args;  // the file is "lib.so"
    int status;
    std::string out;  // a prefix of standard output
    // Standard error is compared whole, so any stray diagnostic fails the case.
    std::string err;  // standard error, whole
    // Whether the tool may rewrite lib.so; refused runs must leave it as it was.
    bool changes_file;
};

TEST(EditCommandsByClass, WhatTheToolTakesAndRefuses) {
    const std::string not_elf = "This does not appear to be an ELF file.\n";
    const std::string big = "the file is big-endian; only little-endian files can be edited.\n";
    const std::string mips = "MIPS files tie the order of their dynamic symbols to the GOT.\n";
    const ToolCase cases[] = {
        {"ELF64 -gnuhash",
         ElfClass::elf64,
         nullptr,
         {"-gnuhash", "lib.so"},
         0,
         "Rebuilt the GNU and SysV hash tables; ",
         "",
         true},
        {"ELF64 -rename",
         ElfClass::elf64,
         nullptr,
         {"-rename", "lib.so", "beta", "bet"},
         0,
         "Renamed 1 dynamic symbol from beta to bet; rebuilt the GNU and SysV hash tables.\n",
         "",
         true},
        {"ELF64 report",
         ElfClass::elf64,
         nullptr,
         {"lib.so"},
         1,
         "",
         not_elf +
             "quorvix: lib.so: a 64-bit ELF file (the report reads 32-bit files; -gnuhash and -rename accept it)\n",
         false},
        {"ELF64 -hash",
         ElfClass::elf64,
         nullptr,
         {"-hash", "lib.so"},
         1,
         "",
         not_elf + "quorvix: lib.so: a 64-bit ELF file (-hash reads 32-bit files; -gnuhash and -rename accept it)\n",
         false},
        {"big-endian ELF32 -gnuhash",
         ElfClass::elf32,
         [](Built& b) { set_machine(b, 20, true); },
         {"-gnuhash", "lib.so"},
         1,
         "",
         "Hash tables not rebuilt: " + big,
         false},
        {"big-endian ELF64 -rename",
         ElfClass::elf64,
         [](Built& b) { set_machine(b, 43, true); },
         {"-rename", "lib.so", "beta", "bet"},
         1,
         "",
         "Symbol not renamed: " + big,
         false},
        {"big-endian MIPS -gnuhash",
         ElfClass::elf32,
         [](Built& b) { set_machine(b, 8, true); },
         {"-gnuhash", "lib.so"},
         1,
         "",
         "Hash tables not rebuilt: " + mips,
         false},
        {"MIPS64 -gnuhash",
         ElfClass::elf64,
         [](Built& b) { set_machine(b, 8, false); },
         {"-gnuhash", "lib.so"},
         1,
         "",
         "Hash tables not rebuilt: " + mips,
         false},
    };
    for (const ToolCase& k : cases) {
        SCOPED_TRACE(k.what);
        // Every case starts from the stale library, so a -gnuhash run that is accepted always has
        // work to do.
        Built b = stale_library(k.elf_class).build();
        if (k.patch) k.patch(b);
        test::ScratchDir dir;
        dir.write("lib.so", b.bytes);
        const test::RunResult r = test::run_tool(dir, k.args);
        EXPECT_EQ(r.status, k.status);
        // Standard output is matched as a prefix, because the -gnuhash line ends with counts of
        // moved symbols that are not fixed here.
        EXPECT_TRUE(r.out.starts_with(k.out)) << r.out;
        // starts_with("") holds for any output, so an empty expectation is checked as fully empty.
        if (k.out.empty()) {
            EXPECT_EQ(r.out, "");
        }
        EXPECT_EQ(r.err, k.err);
        // The read-back bytes replace those of the built fixture, so the offsets Built records
        // stay valid for the checks below.
        Built after = b;
        after.bytes = dir.read("lib.so");
        EXPECT_EQ(after.bytes != b.bytes, k.changes_file);
        // Only -gnuhash is checked for soundness, because expect_sound_rebuild compares every name
        // with the name before, and a rename changes one.
        if (k.changes_file && k.args[0] == "-gnuhash") expect_sound_rebuild(b, after);
    }
}

}  // namespace
}  // namespace quorvix
