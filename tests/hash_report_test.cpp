// The hash-table section of the report: one line per non-empty bucket, the
// marks, and walks over damaged tables that always end inside the file.
#include <gtest/gtest.h>

#include "elf/dynamic.h"
#include "hash/hash_report.h"
#include "report/framing.h"
#include "support/elf_builder.h"
#include "support/hash_file.h"
#include "support/report_harness.h"

namespace quorvix {
namespace {
using test::Bytes;
using test::HashFileSpec;

const std::string kStart = "\n ========================.hash==================================== \n";
const std::string kEnd = "\n ----------------hash end--------------- \n";
const std::string kDamaged(kDamagedMarker);

std::string hash_report(Bytes bytes) {
    test::ReportHarness harness(std::move(bytes));
    scan_dynamic_table(harness.ctx());
    report_hash_table(harness.ctx());
    return harness.text();
}

std::string hash_report(const HashFileSpec& spec) { return hash_report(test::build_hash_file(spec).bytes); }

HashFileSpec ending_the_file(HashFileSpec spec) {
    spec.table_last = true;
    return spec;
}

// One-letter names hash to their letter's code: with two buckets "a" and "c"
// belong in bucket 1, "b" and "d" in bucket 0; with three buckets "c" in 0,
// "a" and "d" in 1, "b" in 2.

TEST(HashReport, NothingWithoutAHashSection) {
    EXPECT_EQ(hash_report(test::ElfBuilder().build()), "");
    // A section whose words lie wholly outside the file counts as absent.
    test::HashFile file = test::build_hash_file({{"", "a"}, {1, 2, 1, 0, 0}});
    test::put_u32(file.bytes, test::get_u32(file.bytes, 32) + 40 * file.hash_section_header + 16, 0xfffffff0);
    EXPECT_EQ(hash_report(file.bytes), "");
}

TEST(HashReport, BannersAloneWhenNoBucketHoldsASymbol) {
    EXPECT_EQ(hash_report({{"", "a", "b"}, {0, 3}}), kStart + kEnd) << "nbucket 0";
    EXPECT_EQ(hash_report({{"", "a", "b"}, {3, 3, 0, 0, 0, 0, 0, 0}}), kStart + kEnd) << "all buckets empty";
}

TEST(HashReport, OneBucketNeverMarks) {
    // A chain from the highest index down is listed in chain order.
    EXPECT_EQ(hash_report({{"", "a", "b", "c"}, {1, 4, 3, 0, 0, 1, 2}}),
              kStart + "\n0: \t 0x3 \t c \t b \t a \t " + kEnd);
}

TEST(HashReport, EachNameIsJudgedAlone) {
    // Bucket 0: d (right), a (wrong). Bucket 1: b (wrong), c (right).
    EXPECT_EQ(hash_report({{"", "a", "b", "c", "d"}, {2, 5, 4, 2, 0, 0, 3, 0, 1}}),
              kStart +
                  "\n0: \t 0x4 \t d \t a \t Changed.\t"
                  "\n1: \t 0x2 \t b \t Changed.\tc \t " +
                  kEnd);
}

TEST(HashReport, EmptyNameBelongsInBucketZero) {
    // Symbol 2 has no name and stands on two chains; only bucket 1 marks it.
    EXPECT_EQ(hash_report({{"", "a", "", "b"}, {3, 4, 2, 1, 3, 0, 2, 0, 0}}), kStart +
                                                                                  "\n0: \t 0x2 \t  \t "
                                                                                  "\n1: \t 0x1 \t a \t  \t Changed.\t"
                                                                                  "\n2: \t 0x3 \t b \t " +
                                                                                  kEnd);
}

TEST(HashReport, LoopingChainsEndWithTheMarker) {
    // Bucket 0 points at itself; bucket 1 runs a -> d -> a.
    EXPECT_EQ(hash_report({{"", "a", "b", "c", "d"}, {3, 5, 3, 1, 2, 0, 4, 0, 3, 1}}),
              kStart + "\n0: \t 0x3 \t c \t " + kDamaged + "\n1: \t 0x1 \t a \t d \t " + kDamaged +
                  "\n2: \t 0x2 \t b \t " + kEnd);
}

TEST(HashReport, NchainIsNotConsulted) {
    // Bucket 0 runs 2 -> 4, bucket 1 runs 1 -> 3: every chain word and name
    // lies in the file, whatever nchain claims.
    const std::string lines = "\n0: \t 0x2 \t b \t d \t \n1: \t 0x1 \t a \t c \t ";
    for (const std::uint32_t nchain : {5u, 0u, 1u, 3u, 0xffffffffu}) {
        for (const bool table_last : {false, true}) {
            HashFileSpec spec{{"", "a", "b", "c", "d"}, {2, nchain, 2, 1, 0, 3, 4, 0, 0}};
            spec.table_last = table_last;
            EXPECT_EQ(hash_report(spec), kStart + lines + kEnd) << "nchain " << nchain << ", table last " << table_last;
        }
    }
}

TEST(HashReport, TangledChainsShareOneBudgetOfNames) {
    // Every bucket enters the same chain 1 -> 2 -> 3 -> 4; walked in full from
    // each bucket that would be quadratic in the table's size. The walks share
    // a budget of one name per chain word in the file: with the table at the
    // end of the file, the 5 words it has.
    EXPECT_EQ(hash_report(ending_the_file({{"", "a", "b", "c", "d"}, {4, 5, 1, 1, 1, 1, 0, 2, 3, 4, 0}})),
              kStart + "\n0: \t 0x1 \t a \t Changed.\tb \t Changed.\tc \t Changed.\td \t " + "\n1: \t 0x1 \t a \t " +
                  kDamaged + "\n2: \t 0x1 \t " + kDamaged + "\n3: \t 0x1 \t " + kDamaged + kEnd);
}

TEST(HashReport, IndicesWithoutAChainWordInTheFileAreNotFollowed) {
    struct Case {
        const char* what;
        HashFileSpec spec;
        std::string lines;
    } cases[] = {
        {"chain word and bucket word past the last chain word",
         ending_the_file({{"", "a", "b", "c", "d"}, {2, 3, 2, 4, 0, 0, 7}}),
         "\n0: \t 0x2 \t b \t " + kDamaged + "\n1: \t 0x4 \t " + kDamaged},
        {"the largest index", {{"", "a", "b"}, {2, 3, 0, 0xffffffff, 0, 0, 0}}, "\n1: \t 0xffffffff \t " + kDamaged},
        {"chain words beyond the end of the file", ending_the_file({{"", "a", "b"}, {1, 1000, 1, 0}}),
         "\n0: \t 0x1 \t " + kDamaged},
        {"bucket words beyond the end of the file", ending_the_file({{"", "a", "b"}, {4, 2, 0, 0}}), kDamaged},
    };
    for (const Case& c : cases) EXPECT_EQ(hash_report(c.spec), kStart + c.lines + kEnd) << c.what;
}

TEST(HashReport, NamesOutsideTheFileAreNull) {
    test::HashFile file = test::build_hash_file({{"", "a", "b"}, {2, 3, 1, 2, 0, 0, 0}});
    test::put_u32(file.bytes, file.symbol(2), 0x7fffffff);
    EXPECT_EQ(hash_report(file.bytes), kStart + "\n0: \t 0x1 \t a \t Changed.\t\n1: \t 0x2 \t (null) \t " + kEnd);

    HashFileSpec no_symbols{{"", "a"}, {1, 2, 1, 0, 0}};
    no_symbols.with_symtab = false;
    EXPECT_EQ(hash_report(no_symbols), kStart + "\n0: \t 0x1 \t (null) \t " + kEnd);
}

}  // namespace
}  // namespace quorvix
