// The rebuild stores only the words whose value changes, and says which span
// of the file that is, so that only those pages are carried to the disk.
#include <gtest/gtest.h>

#include <filesystem>

#include "elf/dynamic.h"
#include "hash/elf_hash.h"
#include "hash/hash_rebuild.h"
#include "support/hash_file.h"
#include "support/report_harness.h"
#include "support/tool_runner.h"

namespace quorvix {
namespace {
using test::HashFile;

// "a" and "c" hash to bucket 1 of two, "b" and "d" to bucket 0.
const std::vector<std::string> kNames{"", "a", "b", "c", "d"};
// Ascending chains: 2 -> 4 in bucket 0, 1 -> 3 in bucket 1.
const std::vector<std::uint32_t> kSoundTable{2, 5, 2, 1, 0, 3, 4, 0, 0};

struct Rebuilt {
    test::RebuildInMemory outcome;
    test::Bytes bytes;
};

Rebuilt rebuild(const HashFile& file) {
    test::Bytes bytes = file.bytes;
    test::RebuildInMemory outcome = test::rebuild_in_memory(bytes);
    return {outcome, bytes};
}

TEST(HashRebuildWrites, OnlyTheChangedSpanIsReported) {
    struct Case {
        const char* what;
        std::vector<std::uint32_t> table;
        std::uint32_t first_word;  // index in the section of the first changed word
        std::uint32_t end_word;    // one past the last changed word
    } cases[] = {
        {"a table that is already right", kSoundTable, 0, 0},
        // Bucket 1 runs 3 -> 1: its bucket word and chain words 1 and 3 change.
        {"one chain in descending order", {2, 5, 2, 3, 0, 0, 4, 1, 0}, 3, 8},
        // Both chains descend: from bucket word 0 to chain word 4.
        {"every chain in descending order", {2, 5, 4, 3, 0, 0, 0, 1, 2}, 2, 9},
    };
    for (const Case& c : cases) {
        const HashFile before = test::build_hash_file({kNames, c.table});
        const Rebuilt after = rebuild(before);
        ASSERT_FALSE(after.outcome.refusal) << c.what;
        HashFile expected = test::build_hash_file({kNames, kSoundTable});
        EXPECT_EQ(after.bytes, expected.bytes) << c.what;
        if (c.first_word == c.end_word) {
            EXPECT_TRUE(after.outcome.changed.empty()) << c.what;
        } else {
            EXPECT_EQ(after.outcome.changed.begin, before.table + 4 * c.first_word) << c.what;
            EXPECT_EQ(after.outcome.changed.end, before.table + 4 * c.end_word) << c.what;
        }
    }
}

TEST(HashRebuildWrites, ARightTableLeavesTheFileUntouched) {
    // Not a byte stored, so the file keeps even its modification time.
    test::ScratchDir dir;
    dir.write("lib.so", test::build_hash_file({kNames, kSoundTable}).bytes);
    const auto path = dir / "lib.so";
    const auto long_ago = std::filesystem::last_write_time(path) - std::chrono::hours(24 * 365);
    std::filesystem::last_write_time(path, long_ago);
    const test::Bytes before = dir.read("lib.so");

    const test::RunResult run = test::run_tool(dir, {"-hash", "lib.so"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(dir.read("lib.so"), before);
    EXPECT_EQ(std::filesystem::last_write_time(path), long_ago);
}

TEST(HashRebuildWrites, AWriteTheSystemRefusesIsReported) {
    // A file size limit at the table's offset: the write of the changed words
    // fails (and, unless the tool sees to it, the limit's signal ends the
    // process before it can say so).
    const HashFile stale = test::build_hash_file({kNames, {2, 5, 4, 3, 0, 0, 0, 1, 2}});
    ASSERT_GT(stale.table, 64u) << "room for the error line on standard error";
    test::ScratchDir dir;
    dir.write("lib.so", stale.bytes);
    test::RunOptions options;
    options.file_size_limit = stale.table;
    const test::RunResult run = test::run_tool(dir, {"-hash", "lib.so"}, options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Writing the rebuilt hash table to the file failed.\n");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(dir.read("lib.so"), stale.bytes);
    // Without the limit the same file is rebuilt: the failure was the write's.
    EXPECT_EQ(test::run_tool(dir, {"-hash", "lib.so"}).status, 0);
    EXPECT_EQ(dir.read("lib.so"), test::build_hash_file({kNames, kSoundTable}).bytes);
}

TEST(HashRebuildWrites, APartWrittenTableIsSaidAndRepairedByRunningAgain) {
    // The limit falls inside the changed words (chain words 0 to 4 of
    // every chain descending): the first of them are written, the rest not.
    const HashFile stale = test::build_hash_file({kNames, {2, 5, 4, 3, 0, 0, 0, 1, 2}});
    const test::Bytes rebuilt = test::build_hash_file({kNames, kSoundTable}).bytes;
    test::ScratchDir dir;
    dir.write("lib.so", stale.bytes);
    test::RunOptions options;
    options.file_size_limit = stale.table + 4 * 5;
    const test::RunResult run = test::run_tool(dir, {"-hash", "lib.so"}, options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "Writing the rebuilt hash table to the file failed (File too large): the table may be part-written; "
              "running -hash again repairs it.\n");
    EXPECT_EQ(run.out, "");
    const test::Bytes part = dir.read("lib.so");
    EXPECT_NE(part, stale.bytes);
    EXPECT_NE(part, rebuilt);
    EXPECT_EQ(test::run_tool(dir, {"-hash", "lib.so"}).status, 0);
    EXPECT_EQ(dir.read("lib.so"), rebuilt);
}

TEST(HashRebuildWrites, AnInterruptedRebuildIsRepairedByRunningItAgain) {
    // 40 names over 7 buckets, every chain from its highest index down, so
    // that most words change. The rebuild reads only the symbols and their
    // names, never the arrays it writes, so whatever an interruption left
    // in the arrays, the next run writes the same table.
    constexpr std::uint32_t nbucket = 7, nchain = 40;
    std::vector<std::string> names{""};
    for (std::uint32_t k = 1; k < nchain; ++k) names.push_back("symbol_" + std::to_string(k));
    std::vector<std::vector<std::uint32_t>> chains(nbucket);
    for (std::uint32_t k = nchain - 1; k >= 1; --k) chains[hash_bucket(names[k], nbucket)].push_back(k);
    std::vector<std::uint32_t> words{nbucket, nchain};
    words.resize(2 + nbucket + nchain, 0);
    for (std::uint32_t b = 0; b < nbucket; ++b) {
        for (std::size_t i = 0; i < chains[b].size(); ++i) {
            if (i == 0)
                words[2 + b] = chains[b][0];
            else
                words[2 + nbucket + chains[b][i - 1]] = chains[b][i];
        }
    }
    const HashFile before = test::build_hash_file({names, words});
    const Rebuilt whole = rebuild(before);
    ASSERT_FALSE(whole.outcome.refusal);

    // The words that change, in the order the rebuild stores them.
    std::vector<std::size_t> changed;
    for (std::size_t at = before.table + 8; at < before.table + 4 * words.size(); at += 4) {
        if (test::get_u32(before.bytes, at) != test::get_u32(whole.bytes, at)) changed.push_back(at);
    }
    ASSERT_GT(changed.size(), 30u);
    // Killed after each number of stores.
    for (std::size_t stored = 0; stored <= changed.size(); ++stored) {
        HashFile half = before;
        for (std::size_t i = 0; i < stored; ++i) {
            test::put_u32(half.bytes, changed[i], test::get_u32(whole.bytes, changed[i]));
        }
        EXPECT_EQ(rebuild(half).bytes, whole.bytes) << stored << " of " << changed.size() << " words stored";
    }
    // Pages carried to the disk in part, in any order: any bytes at all.
    HashFile torn = before;
    for (std::size_t at = before.table + 8; at < before.table + 4 * words.size(); ++at) {
        torn.bytes[at] = static_cast<std::uint8_t>(at * 37 + 11);
    }
    EXPECT_EQ(rebuild(torn).bytes, whole.bytes) << "arrays of arbitrary bytes";
}

}  // namespace
}  // namespace quorvix
