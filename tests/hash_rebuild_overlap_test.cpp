// The rebuild writes its arrays in place; in a damaged file they can share
// bytes with the very tables they are computed from. Writing them there would
// change those tables and leave a hash table that fits nothing, so the
// rebuild refuses instead and leaves the file as it was.
#include <gtest/gtest.h>

#include "elf/dynamic.h"
#include "hash/hash_rebuild.h"
#include "support/hash_file.h"
#include "support/report_harness.h"

namespace quorvix {
namespace {
using test::Bytes;
using test::HashFile;

constexpr std::size_t kPhoffField = 28;
constexpr std::size_t kShoffField = 32;
constexpr std::size_t kShnumField = 48;
constexpr std::size_t kPhnumField = 44;

const std::vector<std::string> kNames{"", "alpha", "beta", "gamma"};

std::uint16_t get_u16(const Bytes& bytes, std::size_t offset) {
    return static_cast<std::uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
}

std::size_t hash_section_header(const HashFile& file) {
    return test::get_u32(file.bytes, kShoffField) + 40 * std::size_t{file.hash_section_header};
}

// Moves the hash section to `words` (nbucket, nchain, then the arrays),
// appended at the end of the file, followed by `after_words`. Returns the
// offset of what follows the two counts.
std::uint32_t move_table_to_end(HashFile& file, std::uint32_t nbucket, std::uint32_t nchain,
                                const std::string& after_words) {
    const std::uint32_t table = file.append(test::word_bytes({nbucket, nchain}));
    file.append(after_words);
    test::put_u32(file.bytes, hash_section_header(file) + 16, table);
    file.table = table;
    return table + 8;
}

std::string copy_of(const Bytes& bytes, std::size_t offset, std::size_t length) {
    return std::string(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                       bytes.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

TEST(HashRebuildOverlap, RefusesArraysOverTheTablesTheyAreMadeFrom) {
    struct Case {
        const char* what;
        HashFile file;
        std::string reason;
    };
    std::vector<Case> cases;
    {
        // The chain array holds a dynamic table (DT_STRTAB, DT_SYMTAB,
        // DT_NULL) that PT_DYNAMIC points at: nothing else is wrong with the
        // file, and the new chains would overwrite the table's tags.
        const HashFile plain = test::build_hash_file({{"", "", "", "", "", "", ""}, {1, 7, 0, 0, 0, 0, 0, 0, 0, 0}});
        std::vector<std::uint32_t> words{1, 7, 0, DT_STRTAB, plain.strtab, DT_SYMTAB, plain.symtab, DT_NULL, 0, 0};
        HashFile file = test::build_hash_file({{"", "", "", "", "", "", ""}, words});
        ASSERT_EQ(file.table, plain.table);
        test::put_u32(file.bytes, test::get_u32(file.bytes, kPhoffField) + 4, file.table + 12);  // PT_DYNAMIC p_offset
        cases.push_back({"dynamic table", file, "the bucket and chain arrays overlap the dynamic table."});
    }
    {
        // nchain counts more symbols than the table holds, so the last ones
        // are read from the hash section itself.
        HashFile file = test::build_hash_file({kNames, {1, 6, 0, 0, 0, 0, 0, 0, 0}});
        cases.push_back({"dynamic symbols", file, "the bucket and chain arrays overlap the dynamic symbols."});
    }
    {
        HashFile file = test::build_hash_file({kNames, {3, 4, 0, 0, 0, 0, 0, 0, 0}});
        test::put_u32(file.bytes, file.symbol(2), file.table + 8 + 4 * 3 - file.strtab);  // "" at chain[0]
        cases.push_back({"a name", file, "the name of dynamic symbol 2 lies inside the bucket and chain arrays."});
    }
    {
        // A copy of the section header table right after the counts, with
        // the hash section's header pointing at those counts.
        HashFile file = test::build_hash_file({kNames, {3, 4, 0, 0, 0, 0, 0, 0, 0}});
        const std::size_t headers = 40 * std::size_t{get_u16(file.bytes, kShnumField)};
        const std::string table_copy = copy_of(file.bytes, test::get_u32(file.bytes, kShoffField), headers);
        const std::uint32_t arrays = move_table_to_end(file, 1, 2, table_copy);
        test::put_u32(file.bytes, kShoffField, arrays);
        test::put_u32(file.bytes, hash_section_header(file) + 16, arrays - 8);
        cases.push_back(
            {"section header table", file, "the bucket and chain arrays overlap the section header table."});
    }
    {
        HashFile file = test::build_hash_file({kNames, {3, 4, 0, 0, 0, 0, 0, 0, 0}});
        const std::size_t headers = 32 * std::size_t{get_u16(file.bytes, kPhnumField)};
        const std::string table_copy = copy_of(file.bytes, test::get_u32(file.bytes, kPhoffField), headers);
        const std::uint32_t arrays = move_table_to_end(file, 1, 2, table_copy);
        test::put_u32(file.bytes, kPhoffField, arrays);
        cases.push_back(
            {"program header table", file, "the bucket and chain arrays overlap the program header table."});
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bytes = c.file.bytes;
        const test::RebuildInMemory outcome = test::rebuild_in_memory(bytes);
        EXPECT_EQ(outcome.refusal, std::optional<std::string>("Hash table not rebuilt: " + c.reason));
        EXPECT_TRUE(bytes == c.file.bytes) << "the file changed";
    }
}

TEST(HashRebuildOverlap, TablesThatOnlyTouchTheArraysAreRebuilt) {
    // The symbols end exactly where the hash section's counts begin, and the
    // dynamic table begins right after the last chain word.
    HashFile file = test::build_hash_file({kNames, {3, 4, 0, 0, 0, 0, 0, 0, 0}});
    ASSERT_EQ(file.table, file.symtab + 16 * 4);
    ASSERT_EQ(file.dynamic, file.table + 4 * 9);
    Bytes bytes = file.bytes;
    const test::RebuildInMemory outcome = test::rebuild_in_memory(bytes);
    EXPECT_FALSE(outcome.refusal) << *outcome.refusal;
    EXPECT_NE(bytes, file.bytes);
}

}  // namespace
}  // namespace quorvix
