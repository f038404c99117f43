// -check, and the report's note on hash tables that miss names. First the
// lookups in-process, on small libraries of either class
// (tests/support/edit_fixture) patched the ways tables go wrong, held
// against a loader's lookups written out in that support file; then through
// the built tool: the lines and the status on synthetic and real libraries,
// the file only read (as a user who may not write it, bytes and time
// unchanged), the refusals, and the report's note with out.txt as it was.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "driver/run.h"
#include "edit/hash_check.h"
#include "edit/hash_tables.h"
#include "elf/image.h"
#include "elf/records.h"
#include "hash/hash_report.h"
#include "report/report_stream.h"
#include "support/edit_fixture.h"
#include "support/fixture_cache.h"
#include "support/loader_library.h"
#include "support/readelf_view.h"
#include "support/report_harness.h"
#include "support/tool_runner.h"

namespace quorvix {
namespace {
namespace fs = std::filesystem;
using test::Built;
using test::Bytes;
using test::EditFixture;
using test::RunResult;
using test::ScratchDir;

constexpr ElfClass kBothClasses[] = {ElfClass::elf32, ElfClass::elf64};

// One import below symoffset, then ten exported functions in the order a
// linker gives them: four GNU buckets of one to five symbols.
EditFixture library(ElfClass c) {
    EditFixture f;
    f.elf_class = c;
    f.symoffset = 2;
    f.nbuckets = 4;
    f.bloom_size = 2;
    f.bloom_shift = c == ElfClass::elf64 ? 6 : 5;
    f.nbucket = 5;
    f.load_address = c == ElfClass::elf64 ? 0x7f1200000000 : 0x10000;
    const std::vector<std::string> names = test::linker_order(
        {"", "imported", "alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta", "iota", "kappa"},
        f.symoffset, f.nbuckets);
    for (std::uint32_t k = 0; k < names.size(); ++k) f.symbols.push_back({names[k], k == 0 ? 0 : 0x1000 + 0x10 * k});
    return f;
}

// Every second hashed name, and the import, edited after the tables were
// made: their first letter capitalised.
void edit_names(EditFixture& f) {
    for (const test::FixtureSymbol& s : f.symbols) f.table_names.push_back(s.name);
    f.symbols[1].name[0] = 'I';
    for (std::size_t k = f.symoffset; k < f.symbols.size(); k += 2) {
        std::string& name = f.symbols[k].name;
        name[0] = static_cast<char>(name[0] - 'a' + 'A');
    }
}

// Where the GNU table's words of a built fixture lie.
struct GnuWords {
    const Built& b;
    unsigned width() const { return b.elf_class == ElfClass::elf64 ? 8 : 4; }
    std::uint32_t nbuckets() const { return test::get_u32(b.bytes, b.gnu); }
    std::uint32_t bloom_size() const { return test::get_u32(b.bytes, b.gnu + 8); }
    std::size_t bloom(std::uint32_t i) const { return b.gnu + 16 + width() * i; }
    std::size_t bucket(std::uint32_t i) const { return bloom(bloom_size()) + 4 * std::size_t{i}; }
    std::size_t chain(std::uint32_t index) const { return bucket(nbuckets()) + 4 * std::size_t{index - b.symoffset}; }
    // The bucket that starts at the lowest index: emptied, the table still
    // ends where it did.
    std::uint32_t lowest_bucket() const {
        std::uint32_t lowest = 0;
        for (std::uint32_t i = 0; i < nbuckets(); ++i) {
            const std::uint32_t start = test::get_u32(b.bytes, bucket(i));
            if (start != 0 &&
                (test::get_u32(b.bytes, bucket(lowest)) == 0 || start < test::get_u32(b.bytes, bucket(lowest)))) {
                lowest = i;
            }
        }
        return lowest;
    }
    // The first bucket whose chain holds more than one symbol.
    std::uint32_t long_bucket() const {
        for (std::uint32_t i = 0; i < nbuckets(); ++i) {
            const std::uint32_t start = test::get_u32(b.bytes, bucket(i));
            if (start != 0 && (test::get_u32(b.bytes, chain(start)) & 1) == 0) return i;
        }
        ADD_FAILURE() << "no GNU bucket holds two symbols";
        return 0;
    }
};

// The SysV table's words.
std::size_t sysv_bucket(const Built& b, std::uint32_t i) { return b.sysv + 8 + 4 * std::size_t{i}; }
std::size_t sysv_chain(const Built& b, std::uint32_t k) {
    return b.sysv + 8 + 4 * (std::size_t{test::get_u32(b.bytes, b.sysv)} + k);
}
// A SysV bucket whose chain holds more than one symbol.
std::uint32_t long_sysv_bucket(const Built& b) {
    for (std::uint32_t i = 0; i < test::get_u32(b.bytes, b.sysv); ++i) {
        const std::uint32_t head = test::get_u32(b.bytes, sysv_bucket(b, i));
        if (head != 0 && test::get_u32(b.bytes, sysv_chain(b, head)) != 0) return i;
    }
    ADD_FAILURE() << "no SysV bucket holds two symbols";
    return 0;
}

// What a loader misses: symbol k is missed by a table when the lookup of
// its name there does not come to k.
struct Miss {
    std::uint32_t index;
    std::string name;
    bool gnu, sysv;
    bool operator==(const Miss&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Miss& m) {
    return out << m.index << " " << m.name << (m.gnu ? " GNU" : "") << (m.sysv ? " SysV" : "");
}

std::vector<Miss> loader_misses(const Built& b) {
    std::vector<Miss> misses;
    for (std::uint32_t k = 0; k < b.count; ++k) {
        const std::string name = b.name(k);
        const bool gnu = b.has_gnu && k >= b.symoffset && b.gnu_lookup(name) != k;
        const bool sysv = b.has_sysv && !name.empty() && b.sysv_lookup(name) != k;
        if (gnu || sysv) misses.push_back({k, name, gnu, sysv});
    }
    return misses;
}

// How many symbols the tables of `b` are to find.
std::uint32_t looked_up(const Built& b) {
    std::uint32_t count = 0;
    for (std::uint32_t k = 0; k < b.count; ++k) {
        if ((b.has_gnu && k >= b.symoffset) || (b.has_sysv && !b.name(k).empty())) ++count;
    }
    return count;
}

struct Shape {
    const char* what;
    std::function<void(EditFixture&)> shape;
    std::function<void(Built&)> patch = nullptr;
};

const auto gnu_only = [](EditFixture& f) { f.sysv_table = false; };
const auto sysv_only = [](EditFixture& f) { f.gnu_table = false; };

// The shapes the suites below share.
const Shape kBothTables{"both tables", [](EditFixture&) {}};
const Shape kGnuOnly{"a GNU table only", gnu_only};
const Shape kSysvOnly{"a SysV table only", sysv_only};
const Shape kNamesEdited{"names edited", edit_names};
const Shape kNamesEditedGnuOnly{"names edited, a GNU table only", [](EditFixture& f) {
                                    gnu_only(f);
                                    edit_names(f);
                                }};
const Shape kNamesEditedSysvOnly{"names edited, a SysV table only", [](EditFixture& f) {
                                     sysv_only(f);
                                     edit_names(f);
                                 }};
const Shape kGnuBucketEmptied{
    "a GNU bucket emptied", [](EditFixture&) {},
    [](Built& b) { test::put_u32(b.bytes, GnuWords{b}.bucket(GnuWords{b}.lowest_bucket()), 0); }};

TEST(HashCheck, MissesAreThoseOfALoadersLookups) {
    const Shape shapes[] = {
        kBothTables,
        kGnuOnly,
        kSysvOnly,
        kNamesEdited,
        kNamesEditedGnuOnly,
        kNamesEditedSysvOnly,
        {"a bloom word cleared", [](EditFixture&) {},
         [](Built& b) {
             const GnuWords gnu{b};
             for (unsigned i = 0; i < gnu.width(); ++i) b.bytes[gnu.bloom(0) + i] = 0;
         }},
        {"a GNU bucket that ends after its first symbol", [](EditFixture&) {},
         [](Built& b) {
             const GnuWords gnu{b};
             const std::size_t first = gnu.chain(test::get_u32(b.bytes, gnu.bucket(gnu.long_bucket())));
             test::put_u32(b.bytes, first, test::get_u32(b.bytes, first) | 1);
         }},
        {"a GNU bucket that starts at its second symbol", [](EditFixture&) {},
         [](Built& b) {
             const GnuWords gnu{b};
             const std::size_t at = gnu.bucket(gnu.long_bucket());
             test::put_u32(b.bytes, at, test::get_u32(b.bytes, at) + 1);
         }},
        {"a GNU bucket that starts in the bucket before it", [](EditFixture&) {},
         [](Built& b) {
             // The walk has to pass the end of the other bucket first. Not
             // the last bucket: the table ends with its chain.
             const GnuWords gnu{b};
             std::vector<std::pair<std::uint32_t, std::uint32_t>> starts;  // start, bucket
             for (std::uint32_t i = 0; i < gnu.nbuckets(); ++i)
                 starts.push_back({test::get_u32(b.bytes, gnu.bucket(i)), i});
             std::sort(starts.begin(), starts.end());
             ASSERT_EQ(starts.size(), 4u);
             ASSERT_NE(starts[0].first, 0u);
             test::put_u32(b.bytes, gnu.bucket(starts[1].second), starts[0].first);
         }},
        kGnuBucketEmptied,
        {"a chain word that holds another hash", [](EditFixture&) {},
         [](Built& b) {
             const std::size_t at = GnuWords{b}.chain(b.symoffset + 3);
             test::put_u32(b.bytes, at, test::get_u32(b.bytes, at) ^ 0x100);
         }},
        {"a SysV bucket emptied", [](EditFixture&) {},
         [](Built& b) { test::put_u32(b.bytes, sysv_bucket(b, long_sysv_bucket(b)), 0); }},
        {"a SysV chain that comes back to its head", [](EditFixture&) {},
         [](Built& b) {
             const std::uint32_t head = test::get_u32(b.bytes, sysv_bucket(b, long_sysv_bucket(b)));
             test::put_u32(b.bytes, sysv_chain(b, head), head);
         }},
        {"a SysV chain that runs into the chain of a bucket that starts past its head", [](EditFixture&) {},
         [](Built& b) {
             // The head of the long bucket is then passed only by the other
             // bucket's walk, which meets the long bucket's own walk after it.
             const std::uint32_t along = long_sysv_bucket(b);
             const std::uint32_t head = test::get_u32(b.bytes, sysv_bucket(b, along));
             test::put_u32(b.bytes, sysv_bucket(b, along), test::get_u32(b.bytes, sysv_chain(b, head)));
             const std::uint32_t nbucket = test::get_u32(b.bytes, b.sysv);
             for (std::uint32_t other = 0; other < nbucket; ++other) {
                 std::uint32_t k = test::get_u32(b.bytes, sysv_bucket(b, other));
                 if (other == along || k == 0) continue;
                 while (test::get_u32(b.bytes, sysv_chain(b, k)) != 0) k = test::get_u32(b.bytes, sysv_chain(b, k));
                 test::put_u32(b.bytes, sysv_chain(b, k), head);
                 return;
             }
             ADD_FAILURE() << "no other SysV bucket";
         }},
        {"a SysV chain that leaves the table", [](EditFixture&) {},
         [](Built& b) {
             const std::uint32_t head = test::get_u32(b.bytes, sysv_bucket(b, long_sysv_bucket(b)));
             test::put_u32(b.bytes, sysv_chain(b, head), b.count + 7);
         }},
    };
    for (const ElfClass c : kBothClasses) {
        for (const Shape& s : shapes) {
            SCOPED_TRACE(std::string(test::class_name(c)) + ", " + s.what);
            EditFixture f = library(c);
            s.shape(f);
            Built b = f.build();
            if (s.patch) s.patch(b);
            Bytes copy = b.bytes;
            const Image image(reinterpret_cast<std::byte*>(copy.data()), copy.size());
            const auto checked = check_hash_tables(image, MissDetail::every_miss);
            const auto* check = std::get_if<HashTablesCheck>(&checked);
            ASSERT_NE(check, nullptr) << std::get<std::string>(checked);
            std::vector<Miss> found;
            for (const SymbolMiss& m : check->misses) found.push_back({m.index, std::string(m.name), m.gnu, m.sysv});
            const std::vector<Miss> expected = loader_misses(b);
            EXPECT_EQ(found, expected);
            EXPECT_EQ(check->looked_up, looked_up(b));
            // The counts alone, as the report's note asks for them.
            const auto counted = check_hash_tables(image, MissDetail::counts);
            ASSERT_TRUE(std::holds_alternative<HashTablesCheck>(counted));
            const HashTablesCheck& counts = std::get<HashTablesCheck>(counted);
            EXPECT_EQ(counts.gnu_missed,
                      std::count_if(expected.begin(), expected.end(), [](const Miss& m) { return m.gnu; }));
            EXPECT_EQ(counts.sysv_missed,
                      std::count_if(expected.begin(), expected.end(), [](const Miss& m) { return m.sysv; }));
            EXPECT_TRUE(counts.misses.empty());
            // -gnuhash judges its tables by the same lookups.
            const EditOutcome plan = plan_gnu_hash_rebuild(image);
            ASSERT_TRUE(std::holds_alternative<PlannedEdit>(plan)) << std::get<EditRefusal>(plan).line;
            EXPECT_EQ(std::get<PlannedEdit>(plan).edits.empty(), expected.empty());
        }
    }
}

// Every SysV bucket sent into one chain that runs through every symbol: the
// walks together would take many times the steps of a sound table.
void tangle_sysv_chains(Built& b) {
    const std::uint32_t nbucket = test::get_u32(b.bytes, b.sysv);
    for (std::uint32_t i = 0; i < nbucket; ++i) test::put_u32(b.bytes, sysv_bucket(b, i), b.count - 1);
    for (std::uint32_t k = 1; k < b.count; ++k) test::put_u32(b.bytes, sysv_chain(b, k), k - 1);
}

TEST(HashCheck, SysvChainsTooTangledToFollowAreRefusedAndRebuilt) {
    for (const ElfClass c : kBothClasses) {
        SCOPED_TRACE(test::class_name(c));
        Built b = library(c).build();
        tangle_sysv_chains(b);
        const Image image(reinterpret_cast<std::byte*>(b.bytes.data()), b.bytes.size());
        const auto checked = check_hash_tables(image, MissDetail::every_miss);
        ASSERT_TRUE(std::holds_alternative<std::string>(checked));
        EXPECT_EQ(std::get<std::string>(checked),
                  "the chains of the SysV hash table cross one another too often to be followed.");
        const EditOutcome plan = plan_gnu_hash_rebuild(image);
        ASSERT_TRUE(std::holds_alternative<PlannedEdit>(plan));
        EXPECT_EQ(std::get<PlannedEdit>(plan).line, "Rebuilt the SysV hash table.");
    }
}

// The lookups read each name where they hash it, and the report's note with
// the report's walks of a SysV table reads none; that every name lies inside
// the string table is mostly judged without reading them. A name that does
// not is refused as -gnuhash refuses it, whichever way the names are read.
TEST(HashCheck, NameOutsideTheStringTableIsRefused) {
    const struct {
        const char* what;
        // Patches the built library; returns the symbol refused.
        std::function<std::uint32_t(Built&)> patch;
    } cases[] = {
        {"the table ends inside its last name",
         [](Built& b) {
             const std::uint32_t size = test::get_u32(b.bytes, b.dynamic_value_at(DT_STRSZ)) - 1;
             test::put_u32(b.bytes, b.dynamic_value_at(DT_STRSZ), size);
             for (std::uint32_t k = 0; k < b.count; ++k) {
                 if (b.st_name(k) + b.name(k).size() >= size) return k;
             }
             ADD_FAILURE() << "no name reaches the end of the table";
             return 0u;
         }},
        {"a name starts at the table's end",
         [](Built& b) {
             const std::uint32_t k = b.count - 2;
             const std::size_t symbol = b.elf_class == ElfClass::elf64 ? 24 : 16;
             test::put_u32(b.bytes, b.symtab + symbol * k, test::get_u32(b.bytes, b.dynamic_value_at(DT_STRSZ)));
             return k;
         }},
    };
    for (const bool with_gnu : {true, false}) {
        for (const auto& k : cases) {
            SCOPED_TRACE(std::string(with_gnu ? "both tables, " : "a SysV table only, ") + k.what);
            EditFixture f = library(ElfClass::elf32);
            f.load_address = 0;  // so that the report's walks are the lookups
            f.gnu_table = with_gnu;
            Built b = f.build();
            const std::uint32_t refused = k.patch(b);
            test::ReportHarness harness(b.bytes);
            SysvChainWalks walks;
            std::string console_text;
            {
                ReportStream console(&console_text);
                run_report(harness.ctx(), console, &walks);
            }
            const Image& image = harness.ctx().image;
            for (const auto& [detail, given] :
                 {std::pair{MissDetail::counts, &walks},
                  std::pair<MissDetail, SysvChainWalks*>{MissDetail::counts, nullptr},
                  std::pair<MissDetail, SysvChainWalks*>{MissDetail::every_miss, nullptr}}) {
                const auto checked = check_hash_tables(image, detail, given);
                ASSERT_TRUE(std::holds_alternative<std::string>(checked));
                EXPECT_EQ(std::get<std::string>(checked), "the name of dynamic symbol " + std::to_string(refused) +
                                                              " does not lie inside the string table with its "
                                                              "terminating NUL.");
            }
        }
    }
}

// The report's note counts the SysV misses from the report's own walks of
// the chains where those are a loader's lookups, and else looks the names
// up one by one, giving up for the walks of every chain once the lookups
// have taken too many steps. Each way has to give the counts -check gives
// from a loader's lookups. The report reads 32-bit files only.
//
// A SysV table of one bucket, its chain through 48 symbols: sound, but a
// lookup for each name walks half the chain on average.
EditFixture one_long_sysv_chain() {
    EditFixture f;
    f.gnu_table = false;
    f.nbucket = 1;
    f.load_address = 0;
    f.symbols.push_back({"", 0});
    for (std::uint32_t k = 1; k < 48; ++k) f.symbols.push_back({"function_" + std::to_string(k), 0x1000 + 0x10 * k});
    return f;
}

// Symbol k made local, as lld leaves a thread-local variable in .dynsym.
void make_local(Built& b, std::uint32_t k) {
    const std::size_t info = b.symtab + 16 * std::size_t{k} + 12;
    b.bytes[info] = static_cast<std::uint8_t>(b.bytes[info] & 0x0f);
}

TEST(HashCheck, ReportsNoteCountsTheMissesOfALoadersLookups) {
    struct Case {
        const char* what;
        std::function<EditFixture()> fixture;
        std::function<void(Built&)> patch = nullptr;
    };
    // The report reads DT_SYMTAB and DT_STRTAB as file offsets: its walks
    // stand in for the lookups only where the library is linked at 0.
    const auto edited = [](std::function<void(EditFixture&)> shape, std::uint64_t load_address = 0) {
        return [shape, load_address] {
            EditFixture f = library(ElfClass::elf32);
            f.load_address = load_address;
            if (shape) shape(f);
            edit_names(f);
            return f;
        };
    };
    const Case cases[] = {
        {"names edited, both tables", edited(nullptr)},
        {"names edited, a SysV table only", edited(sysv_only)},
        {"names edited, a SysV table only, linked at 0x10000", edited(sysv_only, 0x10000)},
        // Symbol 3 keeps its name, so that its bucket's walk comes to it;
        // symbol 4's name is edited.
        {"names edited, two symbols local", edited(sysv_only),
         [](Built& b) {
             make_local(b, 3);
             make_local(b, 4);
         }},
        {"a SysV chain that comes back to its head", edited(sysv_only),
         [](Built& b) {
             const std::uint32_t head = test::get_u32(b.bytes, sysv_bucket(b, long_sysv_bucket(b)));
             test::put_u32(b.bytes, sysv_chain(b, head), head);
         }},
        {"a SysV chain that leaves the table", edited(sysv_only),
         [](Built& b) {
             const std::uint32_t head = test::get_u32(b.bytes, sysv_bucket(b, long_sysv_bucket(b)));
             test::put_u32(b.bytes, sysv_chain(b, head), b.count + 7);
         }},
        {"two SysV chains that meet", edited(sysv_only),
         [](Built& b) {
             const std::uint32_t along = long_sysv_bucket(b);
             const std::uint32_t second =
                 test::get_u32(b.bytes, sysv_chain(b, test::get_u32(b.bytes, sysv_bucket(b, along))));
             for (std::uint32_t other = 0; other < test::get_u32(b.bytes, b.sysv); ++other) {
                 std::uint32_t k = test::get_u32(b.bytes, sysv_bucket(b, other));
                 if (other == along || k == 0) continue;
                 while (test::get_u32(b.bytes, sysv_chain(b, k)) != 0) k = test::get_u32(b.bytes, sysv_chain(b, k));
                 test::put_u32(b.bytes, sysv_chain(b, k), second);
                 return;
             }
             ADD_FAILURE() << "no other SysV bucket";
         }},
        {"one long SysV chain cut in the middle", one_long_sysv_chain,
         [](Built& b) {
             std::uint32_t k = test::get_u32(b.bytes, sysv_bucket(b, 0));
             for (int step = 0; step < 20; ++step) k = test::get_u32(b.bytes, sysv_chain(b, k));
             test::put_u32(b.bytes, sysv_chain(b, k), 0);
         }},
        {"one long SysV chain cut in the middle, a symbol before the cut local", one_long_sysv_chain,
         [](Built& b) {
             std::uint32_t k = test::get_u32(b.bytes, sysv_bucket(b, 0));
             for (int step = 0; step < 5; ++step) k = test::get_u32(b.bytes, sysv_chain(b, k));
             make_local(b, k);
             for (int step = 5; step < 20; ++step) k = test::get_u32(b.bytes, sysv_chain(b, k));
             test::put_u32(b.bytes, sysv_chain(b, k), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Built b = c.fixture().build();
        if (c.patch) c.patch(b);
        // A loader's misses; the local symbols need no place in the SysV table.
        std::uint32_t gnu = 0, sysv = 0;
        for (const Miss& m : loader_misses(b)) {
            gnu += m.gnu;
            sysv += m.sysv && (b.bytes[b.symtab + 16 * std::size_t{m.index} + 12] >> 4) != STB_LOCAL;
        }
        ASSERT_GT(sysv, 0u) << "the case has no SysV miss to count";

        test::ReportHarness harness(b.bytes);
        SysvChainWalks walks;
        std::string console_text;
        {
            ReportStream console(&console_text);
            run_report(harness.ctx(), console, &walks);
        }
        const Image& image = harness.ctx().image;
        const auto alone = check_hash_tables(image, MissDetail::counts);
        const auto walked = check_hash_tables(image, MissDetail::counts, &walks);
        ASSERT_TRUE(std::holds_alternative<HashTablesCheck>(alone)) << std::get<std::string>(alone);
        ASSERT_TRUE(std::holds_alternative<HashTablesCheck>(walked)) << std::get<std::string>(walked);
        for (const HashTablesCheck* check : {&std::get<HashTablesCheck>(alone), &std::get<HashTablesCheck>(walked)}) {
            SCOPED_TRACE(check == &std::get<HashTablesCheck>(alone) ? "looked up by name" : "with the report's walks");
            EXPECT_EQ(check->gnu_missed, gnu);
            EXPECT_EQ(check->sysv_missed, sysv);
            EXPECT_EQ(check->sysv_named, std::get<HashTablesCheck>(alone).sysv_named);
            EXPECT_EQ(check->note("lib.so"), std::get<HashTablesCheck>(alone).note("lib.so"));
        }
        const auto listed = check_hash_tables(image, MissDetail::every_miss);
        ASSERT_TRUE(std::holds_alternative<HashTablesCheck>(listed));
        EXPECT_EQ(
            std::count_if(std::get<HashTablesCheck>(listed).misses.begin(),
                          std::get<HashTablesCheck>(listed).misses.end(), [](const SymbolMiss& m) { return m.sysv; }),
            sysv);
    }
}

// ---------------------------------------------------------------------------
// Through the tool.

std::string tables(bool gnu, bool sysv) {
    if (gnu && sysv) return "the GNU and SysV hash tables";
    return gnu ? "the GNU hash table" : "the SysV hash table";
}

// What -check prints for `b`, from a loader's lookups.
std::string expected_check(const Built& b, const std::string& file) {
    const std::vector<Miss> misses = loader_misses(b);
    const std::uint32_t total = looked_up(b);
    std::string out;
    std::uint32_t gnu = 0, sysv = 0;
    for (const Miss& m : misses) {
        out += "Dynamic symbol " + std::to_string(m.index) + " (" + m.name + ") is not found through " +
               tables(m.gnu, m.sysv) + ".\n";
        gnu += m.gnu;
        sysv += m.sysv;
    }
    if (misses.empty())
        return "All " + std::to_string(total) + " dynamic symbols found through " + tables(b.has_gnu, b.has_sysv) +
               ".\n";
    out += std::to_string(misses.size()) + " of " + std::to_string(total) + " dynamic symbols not found";
    if (gnu > 0 && sysv > 0) {
        out += " (" + std::to_string(gnu) + " through the GNU hash table, " + std::to_string(sysv) +
               " through the SysV hash table): run quorvix -gnuhash " + file + " to rebuild them.\n";
    } else {
        out += " through " + tables(gnu > 0, sysv > 0) + ": run quorvix -gnuhash " + file + " to rebuild it.\n";
    }
    return out;
}

// `name` in `dir` made read-only and an hour old; the options that run the
// tool as a user who may not write it.
test::RunOptions read_only_file(const ScratchDir& dir, const std::string& name) {
    fs::permissions(dir / name, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::last_write_time(dir / name, fs::file_time_type::clock::now() - std::chrono::hours(1));
    test::RunOptions options;
    // Root may write any file; the Windows build runs as the owner only.
    if (::geteuid() == 0 && !test::tool_is_windows_build()) options.as_user = 65534;
    return options;
}

// -check on `name` in `dir`, made read-only for the run, which must leave
// it as it was, with nothing written beside it.
RunResult check_leaving_the_file(const ScratchDir& dir, const std::string& name) {
    const test::RunOptions options = read_only_file(dir, name);
    const Bytes before = dir.read(name);
    const auto time = fs::last_write_time(dir / name);
    const std::vector<std::string> listing = test::directory_listing(dir.path());
    const RunResult r = test::run_tool(dir, {"-check", name}, options);
    EXPECT_TRUE(dir.read(name) == before) << "-check changed " << name;
    EXPECT_EQ(fs::last_write_time(dir / name), time);
    EXPECT_EQ(test::directory_listing(dir.path()), listing) << "-check wrote a file";
    fs::permissions(dir / name, fs::perms::owner_write, fs::perm_options::add);
    return r;
}

TEST(HashCheckTool, ListsWhatTheLoaderMissesAndOnlyReadsTheFile) {
    const Shape shapes[] = {
        kBothTables,
        kGnuOnly,
        kSysvOnly,
        kNamesEdited,
        kNamesEditedGnuOnly,
        kNamesEditedSysvOnly,
        kGnuBucketEmptied,
        {"thousands of names edited: a listing longer than a block of output",
         [](EditFixture& f) {
             std::vector<std::string> names = {"", "imported"};
             for (int k = 0; k < 3000; ++k) names.push_back("function_" + std::to_string(k));
             f.nbuckets = 700;
             f.nbucket = 1000;
             names = test::linker_order(names, f.symoffset, f.nbuckets);
             f.symbols.clear();
             for (std::uint32_t k = 0; k < names.size(); ++k) f.symbols.push_back({names[k], 0x1000 + 0x10 * k});
             for (test::FixtureSymbol& s : f.symbols) f.table_names.push_back(s.name);
             for (std::size_t k = f.symoffset; k < f.symbols.size(); k += 2) f.symbols[k].name[0] = 'F';
         }},
        {"a name edited to hold control bytes",
         [](EditFixture& f) {
             for (const test::FixtureSymbol& s : f.symbols) f.table_names.push_back(s.name);
             for (test::FixtureSymbol& s : f.symbols) {
                 if (s.name == "beta") s.name = "be\x1b[2Jta";
             }
         }},
    };
    for (const ElfClass c : kBothClasses) {
        for (const Shape& s : shapes) {
            SCOPED_TRACE(std::string(test::class_name(c)) + ", " + s.what);
            EditFixture f = library(c);
            s.shape(f);
            Built b = f.build();
            if (s.patch) s.patch(b);
            ScratchDir dir;
            dir.write("lib.so", b.bytes);
            const RunResult r = check_leaving_the_file(dir, "lib.so");
            const bool missed = !loader_misses(b).empty();
            EXPECT_EQ(r.status, missed ? 2 : 0);
            std::string expected = expected_check(b, "lib.so");
            if (const auto at = expected.find('\x1b'); at != std::string::npos) expected.replace(at, 1, "\\x1b");
            EXPECT_EQ(r.out, expected);
            EXPECT_EQ(r.err, "");
        }
    }
}

TEST(HashCheckTool, FailuresAndRefusalsSayWhy) {
    const std::string not_elf = "This does not appear to be an ELF file.\n";
    const std::string open_failed = "Open source file failed!\n";
    const std::string refused = "Hash tables not checked: ";
    const struct {
        const char* what;
        std::function<void(const ScratchDir&)> make;  // lib.so, or not
        std::string out;
        std::string err;
    } cases[] = {
        {"no such file", [](const ScratchDir&) {}, open_failed, "quorvix: lib.so: No such file or directory\n"},
        {"a directory", [](const ScratchDir& d) { fs::create_directory(d / "lib.so"); }, open_failed,
         "quorvix: lib.so: Is a directory\n"},
        {"not ELF", [](const ScratchDir& d) { d.write("lib.so", Bytes(100, 'x')); }, "",
         not_elf + "quorvix: lib.so: not an ELF file\n"},
        {"shorter than a header", [](const ScratchDir& d) { d.write("lib.so", Bytes(20, 'x')); }, "",
         not_elf + "quorvix: lib.so: shorter than an ELF header (20 bytes)\n"},
        {"no dynamic table", [](const ScratchDir& d) { d.write("lib.so", test::ElfBuilder().build()); }, "",
         refused + "the file has no dynamic table (PT_DYNAMIC).\n"},
        {"big-endian",
         [](const ScratchDir& d) {
             Built b = library(ElfClass::elf64).build();
             b.bytes[5] = 2;
             d.write("lib.so", b.bytes);
         },
         "", refused + "the file is big-endian; only little-endian files can be edited.\n"},
        {"tangled SysV chains",
         [](const ScratchDir& d) {
             Built b = library(ElfClass::elf32).build();
             tangle_sysv_chains(b);
             d.write("lib.so", b.bytes);
         },
         "", refused + "the chains of the SysV hash table cross one another too often to be followed.\n"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        ScratchDir dir;
        k.make(dir);
        const bool is_file = fs::is_regular_file(dir / "lib.so");
        const RunResult r = is_file ? check_leaving_the_file(dir, "lib.so") : test::run_tool(dir, {"-check", "lib.so"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, k.out);
        EXPECT_EQ(r.err, k.err);
        EXPECT_FALSE(dir.exists("out.txt"));
    }
}

TEST(HashCheckTool, FileTheUserMayNotReadFails) {
    ScratchDir dir;
    dir.write("lib.so", library(ElfClass::elf32).build().bytes);
    fs::permissions(dir / "lib.so", fs::perms::owner_write);
    test::RunOptions options;
    if (::geteuid() == 0) options.as_user = 65534;
    const RunResult r = test::run_tool(dir, {"-check", "lib.so"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Open source file failed!\n");
    EXPECT_EQ(r.err, "quorvix: lib.so: Permission denied\n");
}

// A single argument is the file name: -check alone reports on a file of
// that name.
TEST(HashCheckTool, LoneCheckIsAFileName) {
    ScratchDir dir;
    dir.write("-check", library(ElfClass::elf32).build().bytes);
    const RunResult r = test::run_tool(dir, {"-check"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(dir.exists("out.txt"));
}

// The report of `bytes` made in-process, where no note can reach it.
struct InProcessReport {
    std::string report, console;
};
InProcessReport report_in_process(const Bytes& bytes) {
    test::ReportHarness harness(bytes);
    InProcessReport result;
    {
        ReportStream console(&result.console);
        run_report(harness.ctx(), console);
    }
    result.report = harness.text();
    return result;
}

// The report of `name` in `dir`: status 0, its out.txt and console text
// those of the report made in-process; returns standard error.
std::string report_with_note(const ScratchDir& dir, const std::string& name) {
    const RunResult r = test::run_tool(dir, {name});
    EXPECT_EQ(r.status, 0) << r.err;
    const InProcessReport expected = report_in_process(dir.read(name));
    EXPECT_EQ(r.out, expected.console);
    EXPECT_TRUE(dir.read_text("out.txt") == expected.report) << "out.txt differs from the report made in-process";
    return r.err;
}

TEST(HashCheckTool, ReportNotesTablesThatMissNames) {
    const auto note_for = [](const Built& b) {
        std::uint32_t gnu = 0, sysv = 0, hashed = b.count - b.symoffset, named = 0;
        for (const Miss& m : loader_misses(b)) gnu += m.gnu, sysv += m.sysv;
        for (std::uint32_t k = 0; k < b.count; ++k) named += !b.name(k).empty();
        if (gnu == 0 && sysv == 0) return std::string();
        std::string note = "Note: ";
        if (gnu > 0) note += "the GNU hash table misses " + std::to_string(gnu) + " of " + std::to_string(hashed);
        if (gnu > 0 && sysv > 0)
            note += " dynamic symbols and the SysV hash table " + std::to_string(sysv) + " of " +
                    std::to_string(named) + "; quorvix -gnuhash lib.so rebuilds them.\n";
        if (gnu > 0 && sysv == 0) note += " dynamic symbols; quorvix -gnuhash lib.so rebuilds it.\n";
        if (gnu == 0) {
            note += "the SysV hash table misses " + std::to_string(sysv) + " of " + std::to_string(named) +
                    " dynamic symbols; quorvix -gnuhash lib.so rebuilds it.\n";
        }
        return note;
    };
    const Shape shapes[] = {
        kBothTables,
        kNamesEdited,
        kNamesEditedGnuOnly,
        kNamesEditedSysvOnly,
        kGnuBucketEmptied,
        // -gnuhash would refuse the file: no note, though the tables miss.
        {"names edited in a file -gnuhash refuses",
         [](EditFixture& f) {
             edit_names(f);
             f.extra_dynamic.push_back({DT_ANDROID_REL, 0});
         }},
    };
    for (const Shape& s : shapes) {
        SCOPED_TRACE(s.what);
        EditFixture f = library(ElfClass::elf32);
        s.shape(f);
        Built b = f.build();
        if (s.patch) s.patch(b);
        ScratchDir dir;
        dir.write("lib.so", b.bytes);
        const bool refused = !f.extra_dynamic.empty();
        EXPECT_EQ(report_with_note(dir, "lib.so"), refused ? "" : note_for(b));
        if (refused) {
            EXPECT_FALSE(loader_misses(b).empty());
        }
    }
}

// ---------------------------------------------------------------------------
// Real libraries, as their linkers made them.

class HashCheckRealLibrary : public ::testing::TestWithParam<test::LibraryRecipe> {};

// The story of a library whose exported name was edited by hand: -check
// lists it, the report notes it, -hash (with both tables) mends the SysV
// table only and -check still lists it, -gnuhash mends both. The report and
// -hash read 32-bit files only: a 64-bit library goes from -check to
// -gnuhash.
TEST_P(HashCheckRealLibrary, EditedNameIsListedUntilTheTablesAreRebuilt) {
    const test::LibraryRecipe& recipe = GetParam();
    const bool both = std::string(recipe.hash_style) == "both";
    const std::string file = test::kLibraryPath;
    ScratchDir dir;
    test::install_library(recipe, dir);
    const test::ReadelfView view = test::read_with_readelf(dir.path(), file);
    ASSERT_TRUE(view.dynsym);
    const bool wide = view.header.elf_class == "ELF64";
    const auto report_with_note = [&](const ScratchDir& d, const std::string& name) {
        return wide ? std::string() : quorvix::report_with_note(d, name);
    };
    const auto* gnu_hash = view.section(".gnu.hash");
    ASSERT_NE(gnu_hash, nullptr);
    const Bytes linked = dir.read(file);
    const std::uint32_t symoffset = test::get_u32(linked, gnu_hash->offset + 4);
    std::uint32_t total = 0, edited = 0;
    for (const test::ReadelfSymbol& s : *view.dynsym) {
        // readelf names a section symbol (ld.bfd's RISC-V output has some)
        // by its section; it has no name of its own, and is local.
        const bool named = !s.bare_name().empty() && s.type != "SECTION" && s.binding != "LOCAL";
        if (s.index >= symoffset || (both && named)) ++total;
        if (s.bare_name() == "hello_world") edited = s.index;
    }
    ASSERT_GE(edited, symoffset);
    const std::string present = both ? "the GNU and SysV hash tables" : "the GNU hash table";
    const std::string all_found = "All " + std::to_string(total) + " dynamic symbols found through " + present + ".\n";

    RunResult r = check_leaving_the_file(dir, file);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, all_found);
    EXPECT_EQ(report_with_note(dir, file), "");

    Bytes bytes = linked;
    ASSERT_NE(test::edit_dynstr(bytes, "hello_world", "hellO_world"), 0u);
    dir.write(file, bytes);
    const std::string line = "Dynamic symbol " + std::to_string(edited) + " (hellO_world) is not found through ";
    r = check_leaving_the_file(dir, file);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "");
    const std::string hashed = std::to_string(view.dynsym->size() - symoffset);
    const std::string named = std::to_string(total);
    if (both) {
        EXPECT_EQ(r.out, line + present + ".\n1 of " + std::to_string(total) +
                             " dynamic symbols not found (1 through the GNU hash table, 1 through the SysV hash "
                             "table): run quorvix -gnuhash " +
                             file + " to rebuild them.\n");
        if (!wide) {
            EXPECT_EQ(report_with_note(dir, file), "Note: the GNU hash table misses 1 of " + hashed +
                                                       " dynamic symbols and the SysV hash table 1 of " + named +
                                                       "; quorvix -gnuhash " + file + " rebuilds them.\n");
        }

        if (!wide) {
            r = test::run_tool(dir, {"-hash", file});
            EXPECT_EQ(r.status, 0) << r.err;
            r = check_leaving_the_file(dir, file);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, line + "the GNU hash table.\n1 of " + std::to_string(total) +
                                 " dynamic symbols not found through the GNU hash table: run quorvix -gnuhash " + file +
                                 " to rebuild it.\n");
        }
    } else {
        EXPECT_EQ(r.out, line + present + ".\n1 of " + std::to_string(total) +
                             " dynamic symbols not found through the GNU hash table: run quorvix -gnuhash " + file +
                             " to rebuild it.\n");
        if (!wide) {
            EXPECT_EQ(report_with_note(dir, file), "Note: the GNU hash table misses 1 of " + hashed +
                                                       " dynamic symbols; quorvix -gnuhash " + file +
                                                       " rebuilds it.\n");
        }
    }

    r = test::run_tool(dir, {"-gnuhash", file});
    EXPECT_EQ(r.status, 0) << r.err;
    r = check_leaving_the_file(dir, file);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, all_found);
    EXPECT_EQ(report_with_note(dir, file), "");
}

// Each hash style at both classes, as gcc and ld.bfd make them (x86-64 and
// i386): the linker's output found whole, a name edited by hand listed
// through the tables that hash names, and -gnuhash mending it.
TEST(HashCheckLinkedLibraries, EveryHashStyleAtBothClasses) {
    const std::string source =
        "int check_alpha(void) { return 1; }\n"
        "int check_beta(void) { return 2; }\n"
        "int check_gamma(void) { return 3; }\n";
    struct Style {
        const char* name;
        std::string tables;
    };
    const Style styles[] = {
        {"sysv", "the SysV hash table"}, {"gnu", "the GNU hash table"}, {"both", "the GNU and SysV hash tables"}};
    test::FixtureRecipe recipe;
    recipe.files = {{"lib.c", source}};
    for (const Style& style : styles) {
        for (const char* bits : {"64", "32"}) {
            recipe.commands.push_back({"gcc", std::string("-m") + bits, "-shared", "-fPIC", "-s",
                                       std::string("-Wl,--hash-style=") + style.name, "-o",
                                       std::string("lib") + bits + style.name + ".so", "lib.c"});
        }
    }
    const fs::path built = test::built_fixture(recipe);
    ASSERT_FALSE(built.empty());
    for (const Style& style : styles) {
        for (const char* bits : {"64", "32"}) {
            const std::string file = std::string("lib") + bits + style.name + ".so";
            SCOPED_TRACE(file);
            ScratchDir dir;
            fs::copy_file(built / file, dir / file);
            RunResult r = check_leaving_the_file(dir, file);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(r.out.starts_with("All ") && r.out.ends_with(" found through " + style.tables + ".\n"))
                << r.out;

            Bytes bytes = dir.read(file);
            const std::string name = std::string(1, '\0') + "check_beta" + std::string(1, '\0');
            const auto at = std::search(bytes.begin(), bytes.end(), name.begin(), name.end());
            ASSERT_NE(at, bytes.end());
            at[7] = 'B';
            dir.write(file, bytes);
            r = check_leaving_the_file(dir, file);
            EXPECT_EQ(r.status, 2) << r.err;
            // One line, then the summary.
            const std::string line = " (check_Beta) is not found through " + style.tables + ".\n1 of ";
            EXPECT_TRUE(r.out.starts_with("Dynamic symbol ") && r.out.find(line) != std::string::npos) << r.out;
            EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;

            r = test::run_tool(dir, {"-gnuhash", file});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(check_leaving_the_file(dir, file).status, 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Libraries, HashCheckRealLibrary, ::testing::ValuesIn(test::kLibraryRecipes),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace quorvix
