// The SysV hash, against values worked out apart from this code (the
// expected column was computed with a separate implementation; "printf" is
// the value the ELF literature quotes); both symbol hashes taken several at
// a time, against the textbook steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "hash/elf_hash.h"
#include "hash/gnu_hash.h"
#include "support/edit_fixture.h"

namespace quorvix {
namespace {

TEST(ElfHash, KnownValues) {
    const struct {
        std::string name;
        std::uint32_t hash;
    } cases[] = {
        {"", 0},
        {"a", 0x61},
        {"ab", 0x672},
        {"\xe9", 233},  // bytes count as 0..255, never as negative chars
        {"exit", 0x6cf04},
        {"printf", 0x077905a6},
        {"hello_world", 0x0504ac14},
        {"hellO_world", 0x0504ac34},
        // Long enough that the top four bits are folded back in, many times.
        {"abcdefghijklmnopqrstuvwxyz", 0x08d1e00a},
        {"_ZN7quorvix17report_hash_tableERNS_12ImageContextE", 0x0eeed4e5},
        {std::string(8, '\xff'), 0x10ef},
        {"\x80\x81\xfe\xff\x7f\x01", 0x0891e6f1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(elf_hash(c.name), c.hash) << c.name;
        EXPECT_LT(elf_hash(c.name), 0x10000000u) << c.name;
    }
}

// Both hashes take several names side by side, from the 32 bytes that end
// where each name ends (the SysV hash with the top bits left in place
// between bytes and cleared once at the end, the GNU hash as a sum of bytes
// times powers of 33); the textbook steps through each name alone, the
// SysV one clearing the top bits after every byte. Random names of every
// length up to 64, with bytes of all 256 values, must agree.
TEST(SymbolHashes, SeveralAtATimeAgreeWithTheTextbookStep) {
    using Textbook = std::uint32_t (*)(std::string_view);
    using Several = void (*)(std::span<const Image::Text>, std::uint32_t*);
    const struct {
        const char* what;
        Textbook textbook;
        Several several;
    } hashes[] = {
        {"SysV", [](std::string_view name) { return test::sysv_hash_of(std::string(name)); }, elf_hash_texts},
        {"GNU", [](std::string_view name) { return test::gnu_hash_of(std::string(name)); }, gnu_hash_texts},
    };
    std::uint32_t state = 12345;
    auto next_byte = [&state] {
        state = state * 1103515245u + 12345u;
        return static_cast<char>(state >> 23);
    };
    std::vector<std::string> names;
    for (int round = 0; round < 20000; ++round) {
        std::string name(static_cast<std::size_t>(round % 65), '\0');
        for (char& c : name) c = next_byte();
        names.push_back(name);
    }
    // The same names as texts found in an image, in a shuffled order, so
    // that those side by side have different lengths: the short ones (which
    // are read as blocks of 32 bytes, beyond their end and before their
    // start) and the long ones mixed; the first one starting the file and
    // the last one ending it, where no such block can be read.
    std::string file;
    std::vector<FileOffset> offsets;
    for (std::size_t i = 0; i < names.size(); ++i) {
        offsets.push_back(file.size());
        file += names[(i * 7919) % names.size()];
        file += '\0';
    }
    std::vector<std::byte> bytes(file.size());
    std::memcpy(bytes.data(), file.data(), file.size());
    const Image image(bytes.data(), bytes.size());
    std::vector<Image::Text> texts;
    for (const FileOffset offset : offsets) texts.push_back(*image.text_at(offset));
    ASSERT_FALSE(texts.front().padded);
    ASSERT_FALSE(texts.back().padded);
    ASSERT_GT(std::count_if(texts.begin(), texts.end(), [](const Image::Text& t) { return t.padded; }), 5000);
    // As texts from elsewhere, which are never read beyond their ends.
    std::vector<Image::Text> apart;
    for (const std::string& name : names) apart.push_back(Image::Text{name});

    for (const auto& hash : hashes) {
        SCOPED_TRACE(hash.what);
        if (hash.several == elf_hash_texts) {
            for (const std::string& name : names) ASSERT_EQ(elf_hash(name), hash.textbook(name));
        } else {
            for (const std::string& name : names) ASSERT_EQ(gnu_hash(name), hash.textbook(name));
        }
        for (const std::vector<Image::Text>* set : {&texts, &apart}) {
            // Every count up to a few groups' worth, from a place where
            // short and long ones mix.
            for (std::size_t count = 0; count <= 17; ++count) {
                std::vector<std::uint32_t> some(count + 1, 0xdeadbeefu);
                hash.several(std::span(set->data() + 200, count), some.data());
                for (std::size_t i = 0; i < count; ++i) {
                    EXPECT_EQ(some[i], hash.textbook((*set)[200 + i].text)) << count << " texts, " << i;
                }
                EXPECT_EQ(some[count], 0xdeadbeefu) << "written past the last of " << count;
            }
            std::vector<std::uint32_t> all(set->size());
            hash.several(*set, all.data());
            for (std::size_t i = 0; i < set->size(); ++i) {
                ASSERT_EQ(all[i], hash.textbook((*set)[i].text)) << "text " << i;
            }
        }
    }
}

TEST(ElfHash, BucketIsTheUnsignedRemainder) {
    EXPECT_EQ(hash_bucket("hello_world", 3), 0u);
    EXPECT_EQ(hash_bucket("hellO_world", 3), 2u);
    EXPECT_EQ(hash_bucket("\xe9", 234), 233u);
    EXPECT_EQ(hash_bucket("\xe9", 3), 2u);
    EXPECT_EQ(hash_bucket("printf", 0xffffffffu), 0x077905a6u);
    EXPECT_EQ(hash_bucket("printf", 1), 0u);
    EXPECT_EQ(hash_bucket("", 17), 0u);
}

// The remainder by multiplication must equal the division's for every count
// and hash: counts of one, powers of two and their neighbours, primes, the
// largest; hashes at each multiple's edges, the extremes and a spread.
TEST(ElfHash, BucketByMultiplicationIsTheRemainder) {
    std::vector<std::uint32_t> counts{1,          2,          3,          5,          7,          10,
                                      17,         255,        256,        257,        1000,       4099,
                                      65535,      65536,      65537,      131101,     1000003,    0x0fffffff,
                                      0x10000000, 0x7fffffff, 0x80000000, 0x80000001, 0xfffffffe, 0xffffffff};
    for (std::uint32_t shift = 0; shift < 32; ++shift) counts.push_back(std::uint32_t{1} << shift);
    std::uint32_t seed = 2463534242u;
    for (const std::uint32_t count : counts) {
        const BucketOf bucket_of(count);
        std::vector<std::uint32_t> hashes{0,         1,          count - 1,  count,      count + 1,  2 * count - 1,
                                          2 * count, 0x0fffffff, 0x10000000, 0x7fffffff, 0x80000000, 0xfffffffe,
                                          0xffffffff};
        for (int i = 0; i < 2000; ++i) {
            seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
            hashes.push_back(seed);
        }
        for (const std::uint32_t hash : hashes) ASSERT_EQ(bucket_of(hash), hash % count) << hash << " % " << count;
    }
}

}  // namespace
}  // namespace quorvix
