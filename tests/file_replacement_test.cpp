// The new file that takes an edited file's place: the spans the edits
// changed come from the copy in memory, every other byte from the file, and
// the new file must equal the copy byte for byte wherever the spans lie.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "driver/platform.h"
#include "elf/byte_range.h"
#include "elf/edit_set.h"
#include "support/loader_library.h"
#include "support/tool_runner.h"

namespace quorvix {
namespace {
using test::Bytes;
using test::ScratchDir;

constexpr std::uint64_t kSize = 3 * 1024 * 1024 + 123;  // spans far apart, and a size no page divides

Bytes random_bytes(std::uint64_t size) {
    std::mt19937 random(7);
    Bytes bytes(size);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    return bytes;
}

struct SpansCase {
    const char* what;
    std::vector<ByteRange> changed;
    std::size_t appended = 0;  // bytes after the copy's end
};

void PrintTo(const SpansCase& spans, std::ostream* out) { *out << spans.what; }

class FileReplacement : public testing::TestWithParam<SpansCase> {};

TEST_P(FileReplacement, NewFileIsTheCopyAndWhatFollowsIt) {
    ScratchDir dir;
    const Bytes original = random_bytes(kSize);
    dir.write("lib.so", original);
    const std::string path = (dir / "lib.so").string();
    const platform::OpenedTarget opened = platform::open_edit_target(path.c_str());
    ASSERT_EQ(opened.result, platform::TargetOpen::opened);
    platform::FileCopy copy;
    ASSERT_EQ(platform::copy_whole_file(opened.target.file, kSize, copy), platform::ReadResult::read);

    Bytes expected = original;
    for (const ByteRange& span : GetParam().changed) {
        for (std::uint64_t at = span.begin; at < span.end && at < kSize; ++at) {
            expected[at] ^= 0x5a;
            copy.base[at] ^= std::byte{0x5a};
        }
    }
    // Bytes after the end, as a grown file has them.
    const std::vector<std::byte> appended(GetParam().appended, std::byte{0xa5});
    expected.insert(expected.end(), GetParam().appended, 0xa5);
    const platform::Replacement replacement =
        platform::replace_edit_target(opened.target, copy, GetParam().changed, appended);
    platform::release_copy(copy);
    platform::close_edit_target(opened.target);
    ASSERT_EQ(replacement.outcome, platform::Replacement::Outcome::replaced) << replacement.reason;
    EXPECT_TRUE(dir.read("lib.so") == expected);
    EXPECT_EQ(test::directory_listing(dir.path()), std::vector<std::string>{"lib.so"});
}

INSTANTIATE_TEST_SUITE_P(Spans, FileReplacement,
                         testing::Values(SpansCase{"none", {}}, SpansCase{"first_byte", {{0, 1}}},
                                         SpansCase{"last_byte", {{kSize - 1, kSize}}},
                                         SpansCase{"whole_file", {{0, kSize}}},
                                         // Unsorted, overlapping, touching, close together and far apart.
                                         SpansCase{"scattered",
                                                   {{2000000, 2000100},
                                                    {5, 9},
                                                    {300000, 420000},
                                                    {300100, 300200},
                                                    {420000, 420004},
                                                    {65536 * 3, 65536 * 3 + 1},
                                                    {65536 * 3 + 1000, 65536 * 3 + 1016},
                                                    {kSize - 70000, kSize - 69999}}},
                                         SpansCase{"running_past_the_end", {{kSize - 10, kSize + 100}}},
                                         SpansCase{"appended", {{kSize - 3, kSize}}, 70000},
                                         SpansCase{"appended_only", {}, 1}),
                         [](const testing::TestParamInfo<SpansCase>& param) { return std::string(param.param.what); });

// The spans an edited copy gives are those of every piece applied to it.
TEST(EditedCopy, RecordsTheSpansOfEveryAppliedSet) {
    Bytes bytes(64, 0);
    Image image(reinterpret_cast<std::byte*>(bytes.data()), bytes.size());
    EditedCopy copy(image);
    EditSet first;
    first.store_word(copy.image(), 4, 0x01020304);
    first.store_word(copy.image(), 40, 0);  // already holds it: no piece
    EditSet second;
    second.store_changed_words(copy.image(), 16, {0, 7, 0, 0, 9});
    EditSet outside;
    outside.store_word(copy.image(), 62, 1);
    ASSERT_TRUE(copy.apply(first));
    ASSERT_TRUE(copy.apply(second));
    EXPECT_FALSE(copy.apply(outside));
    std::vector<std::pair<FileOffset, FileOffset>> spans;
    for (const ByteRange& span : copy.stored()) spans.emplace_back(span.begin, span.end);
    EXPECT_EQ(spans, (std::vector<std::pair<FileOffset, FileOffset>>{{4, 8}, {20, 36}}));
    EXPECT_EQ(bytes[4], 0x04);
    EXPECT_EQ(bytes[20], 7);
    EXPECT_EQ(bytes[32], 9);
}

// A set that extends the file: pieces in the copy are stored there (a piece
// across the old end is split), the rest kept as the bytes that follow it,
// zero where no piece stores; a second extension, or a piece past the new
// length, is refused whole.
TEST(EditedCopy, KeepsTheBytesPastTheEndOfAGrownFile) {
    Bytes bytes(16, 1);
    EditedCopy copy(Image(reinterpret_cast<std::byte*>(bytes.data()), bytes.size()));
    EditSet beyond;
    beyond.extend_to(24);
    beyond.store_word(copy.image(), 22, 0x01020304);  // past the new length
    EXPECT_FALSE(copy.apply(beyond));
    EXPECT_TRUE(copy.appended().empty());
    EditSet grow;
    grow.extend_to(24);
    grow.store_changed(copy.image(), 14, std::string_view("abcd", 4));
    grow.store_changed(copy.image(), 20, std::string_view("z", 1));
    ASSERT_TRUE(copy.apply(grow));
    EXPECT_EQ(bytes[13], 1);
    EXPECT_EQ(bytes[14], 'a');
    EXPECT_EQ(bytes[15], 'b');
    const std::span<const std::byte> tail = copy.appended();
    const std::string appended(reinterpret_cast<const char*>(tail.data()), tail.size());
    EXPECT_EQ(appended, std::string("cd\0\0z\0\0\0", 8));
    std::vector<std::pair<FileOffset, FileOffset>> spans;
    for (const ByteRange& span : copy.stored()) spans.emplace_back(span.begin, span.end);
    EXPECT_EQ(spans, (std::vector<std::pair<FileOffset, FileOffset>>{{14, 16}}));
    EXPECT_FALSE(copy.apply(grow)) << "a second extension";
}

}  // namespace
}  // namespace quorvix
