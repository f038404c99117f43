// The in-place rebuild: the table it writes, the bytes it leaves alone, and
// the files it refuses to touch.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "driver/platform.h"
#include "elf/dynamic.h"
#include "hash/elf_hash.h"
#include "hash/hash_rebuild.h"
#include "hash/hash_report.h"
#include "support/hash_file.h"
#include "support/report_harness.h"
#include "support/tool_runner.h"

namespace quorvix {
namespace {
using test::Bytes;
using test::HashFile;
using test::HashFileSpec;
using test::RunResult;
using test::ScratchDir;

// Every refusal line on standard error starts with this text; the checks below look for it at
// position 0 with rfind, so a refusal that only contains it somewhere later fails.
const std::string kRefused = "Hash table not rebuilt: ";

// Formats a value as lowercase hex with a 0x prefix, as the refusal text does (for example 0x1000
// gives "0x1000"). Sixteen chars hold "0x", eight digits and the NUL.
std::string hex_text(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

// Rebuilds in-process over an exact-size copy of the file.
test::RebuildInMemory rebuild(HashFile& file) { return test::rebuild_in_memory(file.bytes); }

// The rebuilt table, judged from the names alone: every named symbol below
// nchain is reachable from its own bucket, each chain ascends, unnamed
// symbols and symbols at nchain or above stand on no chain, and no byte
// outside the two arrays changed.
void expect_sound_rebuild(const HashFile& before, const HashFile& after, const std::vector<std::string>& names) {
    // Only the two arrays may be rewritten, so nbucket and nchain must read the same before and
    // after.
    const std::uint32_t nbucket = after.nbucket();
    const std::uint32_t nchain = after.nchain();
    ASSERT_EQ(nbucket, before.nbucket());
    ASSERT_EQ(nchain, before.nchain());
    // Each index below nchain is looked up in names, so the list must cover at least nchain
    // symbols.
    ASSERT_LE(nchain, names.size());

    // The bucket each symbol was reached from, or -1 for none; a second sighting of the same
    // symbol on any chain fails the check.
    std::vector<std::int64_t> bucket_of(nchain, -1);
    for (std::uint32_t b = 0; b < nbucket; ++b) {
        std::uint32_t previous = 0;
        // A chain ends at index 0, the reserved symbol. Since previous starts at 0 and each step
        // must rise and stay below nchain, a looping chain fails instead of running forever.
        for (std::uint32_t k = after.bucket(b); k != 0; k = after.chain(k)) {
            ASSERT_LT(k, nchain) << "bucket " << b;
            ASSERT_GT(k, previous) << "bucket " << b << " does not ascend";
            ASSERT_EQ(bucket_of[k], -1) << "symbol " << k << " on two chains";
            bucket_of[k] = b;
            previous = k;
        }
    }
    // A named symbol must sit on the chain of the bucket its own name hashes to. Duplicate names
    // simply share that chain.
    for (std::uint32_t k = 0; k < nchain; ++k) {
        if (names[k].empty()) {
            EXPECT_EQ(bucket_of[k], -1) << "unnamed symbol " << k << " is on a chain";
            EXPECT_EQ(after.chain(k), 0u) << k;
        } else {
            EXPECT_EQ(bucket_of[k], hash_bucket(names[k], nbucket)) << "symbol " << k << " " << names[k];
        }
    }

    // The arrays start 8 bytes in, past the nbucket and nchain words, and run 4 bytes per word.
    // With nbucket 3 and nchain 7 that is 40 bytes from table + 8.
    ASSERT_EQ(after.bytes.size(), before.bytes.size());
    const std::size_t arrays_start = before.table + 8;
    const std::size_t arrays_end = arrays_start + 4 * (std::size_t{nbucket} + nchain);
    for (std::size_t i = 0; i < before.bytes.size(); ++i) {
        if (i >= arrays_start && i < arrays_end) continue;
        ASSERT_EQ(after.bytes[i], before.bytes[i]) << "byte " << i << " outside the arrays changed";
    }
}

// The header words followed by nbucket + nchain copies of fill. For example, table_of(2, 6, 0)
// gives ten words: 2, 6 and eight zeros. A nonzero fill leaves stale words the rebuild must clear.
std::vector<std::uint32_t> table_of(std::uint32_t nbucket, std::uint32_t nchain, std::uint32_t fill) {
    std::vector<std::uint32_t> words{nbucket, nchain};
    words.resize(2 + nbucket + nchain, fill);
    return words;
}

TEST(HashRebuild, WritesASoundTable) {
    const struct {
        const char* what;
        std::vector<std::string> names;
        std::vector<std::uint32_t> table;
    } cases[] = {
        {"stale chains",
         {"", "alpha", "beta", "gamma", "delta", "epsilon", "zeta"},
         {3, 7, 6, 5, 4, 0, 0, 0, 2, 3, 1, 0}},
        {"duplicate names", {"", "dup", "x", "dup", "y", "dup"}, table_of(2, 6, 0)},
        {"unnamed symbols in between", {"", "a", "", "b", "", "c", ""}, table_of(3, 7, 1)},
        {"one bucket", {"", "one", "two", "three", "four"}, table_of(1, 5, 0)},
        {"more buckets than names, old words cleared", {"", "p", "q"}, table_of(17, 3, 2)},
        {"symbols beyond nchain", {"", "a", "b", "c", "d", "e"}, table_of(2, 3, 0)},
        {"names with bytes above 0x7f", {"", "\xe9", "caf\xc3\xa9", "\xff\xfe"}, table_of(5, 4, 0)},
        {"nchain 0", {"", "a"}, table_of(4, 0, 1)},
        {"a real-size table", {}, {}},
    };
    // Taken by copy, so the real-size case can fill in its own names and table.
    for (auto c : cases) {
        SCOPED_TRACE(c.what);
        // The empty case becomes 300 symbols over 37 buckets. Because i % 250 repeats, indices 250
        // to 299 reuse names symbol_0 to symbol_49, so duplicates span many chains.
        if (c.names.empty()) {
            c.names.push_back("");
            for (int i = 1; i < 300; ++i) c.names.push_back("symbol_" + std::to_string(i % 250));
            c.table = table_of(37, 300, 0);
        }
        const HashFile before = test::build_hash_file({c.names, c.table});
        HashFile after = before;
        const test::RebuildInMemory outcome = rebuild(after);
        // gtest evaluates the streamed message only when the assertion fails, so the refusal is
        // dereferenced only when it is set.
        ASSERT_FALSE(outcome.refusal) << *outcome.refusal;
        EXPECT_EQ(outcome.note, "");
        expect_sound_rebuild(before, after, c.names);
        // A bucket is nonzero exactly when some named symbol below nchain hashes to it. So words
        // left over from the fill must have been cleared.
        for (std::uint32_t b = 0; b < after.nbucket(); ++b) {
            const bool some_name_hashes_here =
                std::any_of(c.names.begin(), c.names.begin() + after.nchain(),
                            [&](const std::string& n) { return !n.empty() && hash_bucket(n, after.nbucket()) == b; });
            EXPECT_EQ(after.bucket(b) != 0, some_name_hashes_here) << "bucket " << b;
        }

        // A second rebuild changes no byte.
        HashFile again = after;
        ASSERT_FALSE(rebuild(again).refusal);
        EXPECT_EQ(again.bytes, after.bytes);
    }
}

// The table is nbucket 2 and nchain 4, with buckets 0 and 3 and chains 3 -> 2 -> 1. The rebuild
// must give bucket 1 = 1 and the chain 1 -> 2 -> 3.
TEST(HashRebuild, ExactWords) {
    // "a", "c", "e" all belong in bucket 1 of 2; the stored chain runs down.
    HashFile descending = test::build_hash_file({{"", "a", "c", "e"}, {2, 4, 0, 3, 0, 0, 1, 2}});
    ASSERT_FALSE(rebuild(descending).refusal);
    EXPECT_EQ(descending.bucket(0), 0u);
    EXPECT_EQ(descending.bucket(1), 1u);
    EXPECT_EQ((std::vector<std::uint32_t>{descending.chain(0), descending.chain(1), descending.chain(2),
                                          descending.chain(3)}),
              (std::vector<std::uint32_t>{0, 2, 3, 0}));

    // Same names, one bucket: one chain through the named symbols; entries
    // at nchain (3) and above stay off it.
    HashFile dup = test::build_hash_file({{"", "dup", "", "dup", "dup"}, {1, 4, 7, 7, 7, 7, 7}});
    // The stored words are all 7. After the rebuild, bucket 0 starts at 1, and 1 leads to 3.
    // Symbol 2 is unnamed and symbol 4 lies at nchain, so neither is linked.
    ASSERT_FALSE(rebuild(dup).refusal);
    EXPECT_EQ(dup.bucket(0), 1u);
    EXPECT_EQ((std::vector<std::uint32_t>{dup.chain(0), dup.chain(1), dup.chain(2), dup.chain(3)}),
              (std::vector<std::uint32_t>{0, 3, 0, 0}));
}

TEST(HashRebuild, ReportShowsNoMarkAfterwards) {
    const std::vector<std::string> names{"", "hello_world", "puts", "hellO_world", "exit", "malloc"};
    HashFile file = test::build_hash_file({names, {3, 6, 1, 2, 3, 0, 4, 5, 0, 0, 0}});
    // Runs the same dynamic scan and hash-table report as the report tests, over the given bytes.
    auto report = [](const Bytes& bytes) {
        test::ReportHarness harness(bytes);
        scan_dynamic_table(harness.ctx());
        report_hash_table(harness.ctx());
        return harness.text();
    };
    // The stored table misplaces at least one name, so the report marks it before the rebuild and
    // not after.
    ASSERT_NE(report(file.bytes).find("Changed."), std::string::npos);
    ASSERT_FALSE(rebuild(file).refusal);
    EXPECT_EQ(report(file.bytes).find("Changed."), std::string::npos) << report(file.bytes);
}

// End to end: the tool's status, its one line on standard error, and the file.
struct RunOnFile {
    RunResult result;
    Bytes before;
    Bytes after;
    // A -hash run writes no out.txt; this records whether one appeared.
    bool report_made = false;
};

// Copies the bytes into a fresh scratch directory as lib.so, runs the tool with -hash, and reads
// back what is left of the file.
RunOnFile run_hash(const Bytes& bytes) {
    ScratchDir dir;
    dir.write("lib.so", bytes);
    RunOnFile run;
    run.before = bytes;
    run.result = test::run_tool(dir, {"-hash", "lib.so"});
    run.after = dir.read("lib.so");
    run.report_made = dir.exists("out.txt");
    return run;
}

TEST(HashRebuild, RefusesAndLeavesTheFileAsItWas) {
    const std::vector<std::string> names{"", "alpha", "beta", "gamma"};
    // nbucket 3 and nchain 4, with each bucket pointing straight at one symbol and every chain
    // word 0.
    const std::vector<std::uint32_t> stale{3, 4, 3, 2, 1, 0, 0, 0, 0};
    auto base = [&] { return HashFileSpec{names, stale}; };
    auto file_of = [](const HashFileSpec& spec) { return test::build_hash_file(spec); };

    struct Case {
        const char* what;
        HashFile file;
        std::string reason;
    };
    std::vector<Case> cases;

    {
        HashFileSpec spec = base();
        // With the table last in the file, dropping a word leaves the declared arrays 4 bytes past
        // the end.
        spec.table.pop_back();  // one chain word short of the end
        spec.table_last = true;
        cases.push_back({"table runs past the end", file_of(spec), "runs past the end of the file"});
    }
    {
        HashFileSpec spec = base();
        // 4 * 0x40000000 bytes is 2^32. That is past any test file, and in 32-bit arithmetic it
        // would wrap to 0.
        spec.table = {3, 0x40000000, 0, 0, 0};
        spec.table_last = true;
        cases.push_back({"nchain far beyond the file", file_of(spec), "runs past the end of the file"});
    }
    {
        HashFile file = file_of(base());
        // In an ELF32 file, e_shoff is at offset 32, section headers are 40 bytes, and sh_offset
        // sits 16 bytes in. Moving the hash section to 6 bytes before the end leaves its two
        // 8-byte header words cut off.
        test::put_u32(file.bytes, test::get_u32(file.bytes, 32) + 40 * file.hash_section_header + 16,
                      static_cast<std::uint32_t>(file.bytes.size() - 6));
        cases.push_back({"header words outside", file, "the hash section lies outside the file"});
    }
    {
        HashFileSpec spec = base();
        spec.with_symtab = false;
        cases.push_back({"no DT_SYMTAB", file_of(spec), "no symbol table (DT_SYMTAB)"});
    }
    {
        HashFileSpec spec = base();
        spec.with_strtab = false;
        cases.push_back({"no DT_STRTAB", file_of(spec), "no string table (DT_STRTAB)"});
    }
    {
        HashFile file = file_of(base());
        // DT_SYMTAB points 8 bytes before the end, where a 16-byte ELF32 symbol cannot fit; symbol
        // 0 is the first checked.
        file.set_dynamic_value(DT_SYMTAB, static_cast<std::uint32_t>(file.bytes.size() - 8));
        cases.push_back({"symbol outside", file, "dynamic symbol 0 lies outside the file"});
    }
    {
        HashFile file = file_of(base());
        // The first word of a symbol entry is its name offset into the string table. 0x7fffffff
        // lies past the end of the file.
        test::put_u32(file.bytes, file.symbol(2), 0x7fffffff);
        cases.push_back({"name outside", file, "name of dynamic symbol 2 lies outside the file"});
    }
    {
        HashFile file = file_of(base());
        // Symbol 3's name offset is made relative to strtab, pointing at the appended bytes.
        const std::uint32_t unterminated = file.append("abc");
        test::put_u32(file.bytes, file.symbol(3), unterminated - file.strtab);
        cases.push_back(
            {"name without NUL", file, "name of dynamic symbol 3 lies outside the file or has no terminating NUL"});
    }
    {
        HashFileSpec spec = base();
        spec.table = {0, 4, 0, 0, 0, 0};
        cases.push_back({"nbucket 0 with names", file_of(spec), "nbucket is 0, but dynamic symbol 1 has a name"});
    }
    {
        HashFileSpec spec = base();
        spec.names[0] = "zero";
        cases.push_back({"named symbol 0", file_of(spec), "the reserved symbol 0 has a name"});
    }
    {
        HashFileSpec spec = base();
        // Loaded from offset 0x10 at address 0: the loader would find the
        // tables 0x10 bytes further on than their dynamic entries say.
        spec.extra_segments.push_back({PT_LOAD, 0x10, 0, 0, 0x2000, 0x2000, 5, 0x1000});
        HashFile file = file_of(spec);
        cases.push_back({"DT_SYMTAB mapped elsewhere", file,
                         "DT_SYMTAB " + hex_text(file.symtab) +
                             " lies in a loaded segment that places it at file offset " + hex_text(file.symtab + 0x10) +
                             ", not at its own address."});
    }
    {
        HashFileSpec spec = base();
        HashFile plain = file_of(spec);
        // Covers only the string table, which comes before the symbols.
        spec.extra_segments.push_back({PT_LOAD, plain.strtab + 4, plain.strtab, plain.strtab, 1, 1, 4, 4});
        cases.push_back({"DT_STRTAB mapped elsewhere", file_of(spec),
                         "DT_STRTAB " + hex_text(plain.strtab) + " lies in a loaded segment"});
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RunOnFile run = run_hash(c.file.bytes);
        EXPECT_EQ(run.result.status, 1);
        EXPECT_EQ(run.result.out, "");
        EXPECT_EQ(run.result.err.rfind(kRefused, 0), 0u) << run.result.err;
        EXPECT_NE(run.result.err.find(c.reason), std::string::npos) << run.result.err;
        // Exactly one newline, and it is the last character: the refusal is a single line.
        EXPECT_EQ(std::count(run.result.err.begin(), run.result.err.end(), '\n'), 1) << run.result.err;
        EXPECT_TRUE(run.result.err.ends_with('\n'));
        EXPECT_EQ(run.after, run.before) << "the file changed";
        EXPECT_FALSE(run.report_made);
    }
}

TEST(HashRebuild, TablesAtTheirOwnAddressesAreRebuilt) {
    const std::vector<std::string> names{"", "alpha", "beta", "gamma"};
    HashFileSpec spec{names, {3, 4, 3, 2, 1, 0, 0, 0, 0}};
    // A first segment mapped one to one, and a data segment whose address and
    // offset differ but which holds neither table.
    spec.extra_segments.push_back({PT_LOAD, 0, 0, 0, 0x1000, 0x1000, 5, 0x1000});
    // Address 0x11000 is read from offset 0x1000, and neither table lies in that range.
    spec.extra_segments.push_back({PT_LOAD, 0x1000, 0x11000, 0x11000, 0x100, 0x200, 6, 0x1000});
    const HashFile before = test::build_hash_file(spec);
    const RunOnFile run = run_hash(before.bytes);
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(run.result.err, "");
    EXPECT_EQ(run.result.out, "");
    EXPECT_FALSE(run.report_made);
    HashFile after = before;
    after.bytes = run.after;
    // The stale table needs new words, so the run must have stored some.
    EXPECT_NE(after.bytes, before.bytes);
    expect_sound_rebuild(before, after, names);
}

TEST(HashRebuild, GnuHashTableIsLeftWithANote) {
    const std::vector<std::string> names{"", "alpha", "beta", "gamma"};
    HashFileSpec spec{names, {3, 4, 3, 2, 1, 0, 0, 0, 0}};
    // A DT_GNU_HASH entry alongside the SysV table. The SysV table is still rebuilt, and the note
    // is the only stderr output.
    spec.extra_dynamic.push_back({DT_GNU_HASH, 0x40});
    const HashFile before = test::build_hash_file(spec);
    const RunOnFile run = run_hash(before.bytes);
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(run.result.err, std::string(kGnuHashLeftNote) + "\n");
    EXPECT_EQ(run.result.out, "");
    HashFile after = before;
    after.bytes = run.after;
    expect_sound_rebuild(before, after, names);
}

TEST(HashRebuild, GnuHashTableWithoutASysvTableGetsTheSameNote) {
    // Nothing to rebuild for -hash, but the user who ran it on such a file
    // learns which option does the work.
    const std::vector<std::string> names{"", "alpha", "beta", "gamma"};
    HashFileSpec spec{names, {3, 4, 3, 2, 1, 0, 0, 0, 0}};
    spec.extra_dynamic.push_back({DT_GNU_HASH, 0x40});
    HashFile file = test::build_hash_file(spec);
    // The hash section's header, found as in the refusal cases. sh_type is the word 4 bytes in.
    const std::size_t header = test::get_u32(file.bytes, 32) + 40 * std::size_t{file.hash_section_header};
    test::put_u32(file.bytes, header + 4, 1);  // SHT_PROGBITS: no SHT_HASH section left
    const RunOnFile run = run_hash(file.bytes);
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(run.result.err, std::string(kGnuHashLeftNote) + "\n");
    EXPECT_NE(run.result.err.find("-gnuhash"), std::string::npos);
    // With no SysV table to rebuild, not a byte is stored.
    EXPECT_EQ(run.after, file.bytes);
}

TEST(HashRebuild, FailedWriteOrFlushIsReported) {
    // A file open for reading only cannot take the bytes, and a pipe has no
    // disk to carry them to: each call must say so rather than pass.
    ScratchDir dir;
    dir.write("lib.so", test::Bytes(16, 0));
    const int read_only = ::open((dir / "lib.so").c_str(), O_RDONLY);
    ASSERT_GE(read_only, 0);
    const std::byte bytes[4]{};
    // The descriptor is open for reading only, so write_at must return false and leave the 16 zero
    // bytes as they were.
    EXPECT_FALSE(platform::write_at(platform::FileHandle{read_only}, 4, bytes));
    ::close(read_only);
    EXPECT_EQ(dir.read("lib.so"), test::Bytes(16, 0));
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // The write end of a pipe has no disk behind it, so flush_file must report failure rather than
    // succeed.
    EXPECT_FALSE(platform::flush_file(platform::FileHandle{ends[1]}));
    ::close(ends[0]);
    ::close(ends[1]);
}

}  // namespace
}  // namespace quorvix
