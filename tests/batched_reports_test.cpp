// The hash-table and relocation reports read their tables a batch at a time,
// looking names up ahead of the writing. Over tables larger than a batch,
// with chains longer than the look-ahead, loops, tangles and tables cut off
// by the end of the file, they must print exactly what a walk that reads one
// thing at a time prints.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "elf/dynamic.h"
#include "hash/elf_hash.h"
#include "hash/hash_report.h"
#include "report/framing.h"
#include "report/relocation_report.h"
#include "support/dynamic_image.h"
#include "support/hash_file.h"
#include "support/report_harness.h"

namespace quorvix {
namespace {
using test::Bytes;
using test::HashFile;
using test::HashFileSpec;

const std::string kHashStart = "\n ========================.hash==================================== \n";
const std::string kHashEnd = "\n ----------------hash end--------------- \n";
const std::string kDamaged(kDamagedMarker);

std::string hash_report(const Bytes& bytes) {
    test::ReportHarness harness(bytes);
    scan_dynamic_table(harness.ctx());
    report_hash_table(harness.ctx());
    return harness.text();
}

std::string hex_digits(std::uint32_t value) {
    std::ostringstream text;
    text << std::hex << value;
    return text.str();
}

// The little-endian word at `offset`, absent beyond the end of the file.
std::optional<std::uint32_t> word(const Bytes& bytes, std::uint64_t offset) {
    if (offset + 4 > bytes.size()) return std::nullopt;
    return test::get_u32(bytes, static_cast<std::size_t>(offset));
}

std::optional<std::string> symbol_name(const HashFile& file, std::uint32_t index) {
    const auto st_name = word(file.bytes, file.symtab + 16ull * index);
    if (!st_name || file.bytes.size() < file.symtab + 16ull * index + 16) return std::nullopt;
    std::string name;
    for (std::uint64_t at = std::uint64_t{file.strtab} + *st_name; at < file.bytes.size(); ++at) {
        if (file.bytes[at] == 0) return name;
        name += static_cast<char>(file.bytes[at]);
    }
    return std::nullopt;
}

// The report as a walk that reads one word and one name at a time prints
// it: chains end at 0, at an index without a chain word in the file, at a
// symbol the walk has already visited, or when the names that all walks may
// show, one per chain word in the file, are used up (then `budget_used_up`).
std::string reference_hash_report(const HashFile& file, bool* budget_used_up = nullptr) {
    const std::uint32_t nbucket = file.nbucket();
    const std::uint64_t chain_start = file.table + 8 + 4ull * nbucket;
    const std::uint64_t chain_words = chain_start < file.bytes.size() ? (file.bytes.size() - chain_start) / 4 : 0;
    std::uint64_t names_left = chain_words;
    if (budget_used_up) *budget_used_up = false;
    std::string text = kHashStart;
    for (std::uint32_t b = 0; b < nbucket; ++b) {
        const auto first = word(file.bytes, file.table + 8 + 4ull * b);
        if (!first) {
            text += kDamaged;
            break;
        }
        if (*first == 0) continue;
        // Appended piece by piece: the same line as one chain of operator+
        // on temporaries trips GCC 12's -Wrestrict at -O3 (a false positive
        // inside std::string, GCC bug 105329).
        text += '\n';
        text += std::to_string(b);
        text += ": \t 0x";
        text += hex_digits(*first);
        text += " \t ";
        std::set<std::uint32_t> visited;
        for (std::uint32_t k = *first; k != 0; k = word(file.bytes, chain_start + 4ull * k).value_or(0)) {
            if (k >= chain_words || !visited.insert(k).second || names_left == 0) {
                if (names_left == 0 && budget_used_up) *budget_used_up = true;
                text += kDamaged;
                break;
            }
            --names_left;
            const auto name = symbol_name(file, k);
            text += (name ? *name : "(null)") + " \t ";
            if (name && hash_bucket(*name, nbucket) != b) text += "Changed.\t";
        }
    }
    return text + kHashEnd;
}

// A small deterministic generator, so a failure can be replayed.
class Numbers {
public:
    explicit Numbers(std::uint32_t seed) : state_(seed) {}
    std::uint32_t below(std::uint32_t bound) {
        state_ = state_ * 1103515245u + 12345u;
        return (state_ >> 8) % bound;
    }

private:
    std::uint32_t state_;
};

std::vector<std::string> names(std::uint32_t count) {
    std::vector<std::string> out{""};
    for (std::uint32_t k = 1; k < count; ++k) out.push_back("symbol_" + std::to_string(k));
    return out;
}

// A consistent table whose chains are long: 400 names over 70 buckets, so
// most chains run past the look-ahead, and the last bucket is past the first
// batch. Some chains are reversed (still well formed, in another order).
HashFileSpec long_chains() {
    const std::uint32_t nbucket = 70, nchain = 400;
    const auto symbol_names = names(nchain);
    std::vector<std::vector<std::uint32_t>> chains(nbucket);
    for (std::uint32_t k = 1; k < nchain; ++k) chains[hash_bucket(symbol_names[k], nbucket)].push_back(k);
    std::vector<std::uint32_t> words{nbucket, nchain};
    words.resize(2 + nbucket + nchain, 0);
    for (std::uint32_t b = 0; b < nbucket; ++b) {
        auto& chain = chains[b];
        if (b % 3 == 0) std::reverse(chain.begin(), chain.end());
        for (std::size_t i = 0; i < chain.size(); ++i) {
            if (i == 0)
                words[2 + b] = chain[0];
            else
                words[2 + nbucket + chain[i - 1]] = chain[i];
        }
    }
    return {symbol_names, words};
}

// Words drawn at random: loops at every depth, chains that merge, indices
// beyond nchain (followed all the same), and enough of them to use up the
// budget of names.
HashFileSpec tangled(std::uint32_t seed) {
    Numbers numbers(seed);
    const std::uint32_t nbucket = 150, nchain = 120;
    std::vector<std::uint32_t> words{nbucket, nchain};
    for (std::uint32_t b = 0; b < nbucket; ++b) words.push_back(numbers.below(3) == 0 ? 0 : 1 + numbers.below(125));
    for (std::uint32_t k = 0; k < nchain; ++k) words.push_back(numbers.below(4) == 0 ? 0 : 1 + numbers.below(125));
    return {names(nchain), words};
}

// One bucket whose chain runs through symbols 1 to `length` and then, when
// `back_to` is not 0, back to symbol `back_to`.
HashFileSpec one_chain(std::uint32_t length, std::uint32_t back_to) {
    const std::uint32_t nchain = length + 1;
    std::vector<std::uint32_t> words{1, nchain, 1};
    for (std::uint32_t k = 0; k < nchain; ++k) words.push_back(k == 0 ? 0 : k < length ? k + 1 : back_to);
    return {names(nchain), words};
}

TEST(BatchedReports, HashReportMatchesAOneAtATimeWalk) {
    struct Case {
        std::string what;
        HashFileSpec spec;
    };
    std::vector<Case> cases{{"long chains", long_chains()},
                            {"one chain of 60", one_chain(60, 0)},
                            {"a chain of 30 that comes back to its fifth symbol", one_chain(30, 5)},
                            {"a chain of 17 that comes back to its first symbol", one_chain(17, 1)}};
    for (std::uint32_t seed = 1; seed <= 6; ++seed)
        cases.push_back({"tangled, seed " + std::to_string(seed), tangled(seed)});
    // Bucket words that run out of the file in the second batch.
    HashFileSpec cut = tangled(7);
    cut.table_last = true;
    cut.table.resize(2 + 100);
    cases.push_back({"bucket words cut off by the end of the file", cut});
    // Chain words that run out of the file.
    HashFileSpec cut_chains = long_chains();
    cut_chains.table_last = true;
    cut_chains.table.resize(cut_chains.table.size() - 150);
    cases.push_back({"chain words cut off by the end of the file", cut_chains});

    for (const Case& c : cases) {
        const HashFile file = test::build_hash_file(c.spec);
        const std::string expected = reference_hash_report(file);
        EXPECT_EQ(hash_report(file.bytes), expected) << c.what;
    }
    // The cases reach what they are meant to reach.
    EXPECT_EQ(reference_hash_report(test::build_hash_file(long_chains())).find(kDamaged), std::string::npos);
    bool budget_used_up = false;
    EXPECT_NE(reference_hash_report(test::build_hash_file(tangled(1)), &budget_used_up).find(kDamaged),
              std::string::npos);
    EXPECT_TRUE(budget_used_up);
}

// Tables that end in the file, or are cut off by its end inside a batch, on
// a batch boundary, or batches after the first.
TEST(BatchedReports, RelocationsCutOffAnywhereAmongTheBatches) {
    const struct {
        std::uint32_t in_file;
        std::uint32_t claimed;
    } cases[] = {{70, 100}, {128, 200}, {150, 200}, {200, 300}, {64, 64}, {130, 130}, {0, 10}};
    const std::uint32_t types[] = {0x15, 0x02, 0x17, 0x16};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.in_file << " of " << c.claimed << " entries in the file");
        std::vector<test::Relocation> entries;
        std::string expected = "\n ========================.rel.dyn==================================== \n";
        for (std::uint32_t i = 0; i < c.in_file; ++i) {
            const std::uint32_t symbol = 1 + i % 5, type = types[i % 4];
            entries.push_back({0x1000 + 4 * i, symbol << 8 | type});
            std::ostringstream line;
            line << std::hex << "0x" << 0x1000 + 4 * i << ": \t 0x" << symbol << " \t 0x" << type << " \t";
            if (type == 0x15) line << "R_ARM_GLOB_DAT\t sym" << symbol;
            if (type == 0x02) line << "R_ARM_ABS32\t sym" << symbol;
            expected += line.str() + "\n --------------------------------- \n";
        }
        if (c.in_file < c.claimed) expected += kDamaged;
        expected += "\n ----------------rel end--------------- \n";

        test::DynamicImage image;
        image.dynamic = {{DT_STRTAB, test::kStringsAt},
                         {DT_SYMTAB, test::kSymbolsAt},
                         {DT_REL, 0},
                         {DT_RELSZ, 8 * c.claimed},
                         {DT_RELENT, 8},
                         {DT_NULL, 0}};
        Bytes bytes = image.build();
        // Three bytes follow: too few for one more entry.
        const std::uint32_t table = test::append_to_file(bytes, test::relocation_bytes(entries) + "abc");
        test::put_u32(bytes, test::kDynamicAt + 8 * 2 + 4, table);

        test::ReportHarness harness(bytes);
        scan_dynamic_table(harness.ctx());
        report_dynamic_relocations(harness.ctx());
        EXPECT_EQ(harness.text(), expected);
    }
}

}  // namespace
}  // namespace quorvix
