// The report's writer converts numbers by hand and gathers text in a buffer;
// both must give exactly what the formatted-output family gives.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "report/block_writer.h"
#include "report/digits.h"
#include "report/report_stream.h"

namespace quorvix {
namespace {

std::string printf_text(const char* format, std::uint32_t value) {
    char text[16];
    if (format[1] == 'd')
        std::snprintf(text, sizeof text, format, static_cast<std::int32_t>(value));
    else
        std::snprintf(text, sizeof text, format, value);
    return text;
}

// Every digit count and sign, the edges of each, and a spread in between.
std::vector<std::uint32_t> sample_values() {
    std::vector<std::uint32_t> values{0,          1,          9,          10,         15,        16,    99,
                                      100,        255,        256,        999,        1000,      0xfff, 0x1000,
                                      0x7fffffff, 0x80000000, 0x80000001, 0xfffffffe, 0xffffffff};
    for (std::uint32_t power = 1; power != 0; power <<= 1) {
        values.push_back(power - 1);
        values.push_back(power);
    }
    for (std::uint32_t ten = 1; ten <= 1000000000u; ten *= 10) {
        values.push_back(ten - 1);
        values.push_back(ten);
        if (ten == 1000000000u) break;
    }
    for (std::uint64_t value = 7; value <= 0xffffffffu; value = value * 3 + 1)
        values.push_back(static_cast<std::uint32_t>(value));
    return values;
}

TEST(ReportStream, NumbersReadAsTheFormattedOutputFamilyWritesThem) {
    for (const std::uint32_t value : sample_values()) {
        std::string text;
        {
            ReportStream out(&text);
            out.write(hex(value), "|", signed_decimal(value), "|", decimal(value));
        }
        EXPECT_EQ(text, printf_text("%x", value) + "|" + printf_text("%d", value) + "|" + printf_text("%u", value))
            << "value " << value;
    }
}

// Banner indices are counted up rather than converted: every carry, from
// one digit to ten, must give the text a conversion gives, and the 16 bytes
// a fixed-size copy takes must be readable.
TEST(ReportStream, CountedIndicesReadAsConvertedOnes) {
    for (const std::uint32_t start : {0u, 7u, 95u, 999990u, 4294967200u}) {
        DecimalCounter counter(start);
        const std::uint32_t steps = start == 0 ? 1100000u : 95u;
        for (std::uint32_t value = start;; ++value, counter.next()) {
            char copy[kPaddedCopy];
            std::memcpy(copy, counter.data(), kPaddedCopy);
            ASSERT_EQ(std::string(copy, counter.size()), std::to_string(value)) << "from " << start;
            if (value - start == steps) break;
        }
    }
}

TEST(ReportStream, TextCrossingTheBufferArrivesWholeAndInOrder) {
    // Small pieces and numbers that fill the buffer many times over, a piece
    // larger than the whole buffer, and more small pieces after it.
    std::string written;
    std::string expected;
    {
        ReportStream out(&written);
        for (std::uint32_t i = 0; i < 100000; ++i) {
            out.write("line ", hex(i * 2654435761u), " \t", signed_decimal(i * 40503u), "\n");
            expected += "line " + printf_text("%x", i * 2654435761u) + " \t" + printf_text("%d", i * 40503u) + "\n";
        }
        const std::string huge(3 << 20, 'x');
        out.write(huge);
        expected += huge;
        for (std::uint32_t i = 0; i < 1000; ++i) {
            out.write("tail ", decimal(i), "\n");
            expected += "tail " + std::to_string(i) + "\n";
        }
    }
    EXPECT_EQ(written.size(), expected.size());
    EXPECT_TRUE(written == expected);
}

// The buffer goes out in fixed units and keeps what passes a unit for the
// next one; blocks written straight into it, blocks too large for the room
// it keeps, pieces larger than the buffer and a size limit falling anywhere
// among them must still give the pieces in order, cut at the first piece
// that would pass the limit.
TEST(ReportStream, BlocksAndLongPiecesAroundTheUnitsKeepTheirOrderAndTheLimit) {
    // The pieces, as the stream is given them: a block is a group of pieces
    // written with one room check.
    struct Block {
        std::vector<std::string> pieces;
    };
    std::vector<Block> blocks;
    std::uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    for (int i = 0; i < 2000; ++i) {
        Block block;
        const std::size_t parts = 1 + next() % 4;
        for (std::size_t k = 0; k < parts; ++k) {
            const std::uint32_t kind = next() % 1000;
            // Mostly short text; now and then longer than the room kept past
            // a unit (4 KiB), and rarely longer than the whole buffer.
            const std::size_t size = kind < 900   ? next() % 40
                                     : kind < 998 ? 3000 + next() % 9000
                                                  : 300000 + next() % 200000;
            block.pieces.push_back(std::string(size, static_cast<char>('a' + i % 26)));
        }
        blocks.push_back(std::move(block));
    }
    std::string all;
    for (const Block& block : blocks) {
        for (const std::string& piece : block.pieces) all += piece;
    }
    const std::uint64_t unit = std::uint64_t{1} << 18;
    for (const std::uint64_t limit :
         {UINT64_MAX, std::uint64_t{0}, std::uint64_t{1000}, unit - 1, unit, unit + 1, 3 * unit + 4095, 3 * unit + 4096,
          all.size() / 2, all.size() - 1, std::uint64_t{all.size()}}) {
        SCOPED_TRACE(limit);
        std::string expected;
        bool cut = false;
        for (const Block& block : blocks) {
            for (const std::string& piece : block.pieces) {
                if (cut) break;
                if (expected.size() + piece.size() > limit) {
                    cut = true;
                    expected += "[cut]";
                } else {
                    expected += piece;
                }
            }
        }
        std::string written;
        {
            ReportStream out(&written);
            if (limit != UINT64_MAX) out.limit_to(limit, "[cut]");
            for (const Block& block : blocks) {
                std::size_t most = 0;
                for (const std::string& piece : block.pieces) most += piece.size();
                write_block(out, most, [&](auto& into) {
                    for (const std::string& piece : block.pieces) into.write(std::string_view(piece));
                });
            }
            EXPECT_EQ(out.was_cut(), cut);
        }
        EXPECT_EQ(written.size(), expected.size());
        EXPECT_TRUE(written == expected);
    }
}

// Pieces joined for one copy must still be cut as the pieces they join: at
// every limit, a block of joined pieces and a name copied as a 32-byte block
// gives what the same pieces written one by one give.
constexpr auto kLead = join<32>("\n", "Size:\t0x", "[", "]");

TEST(ReportStream, JoinedPiecesAndBlockCopiedNamesAreCutWhereTheirPartsWouldBe) {
    // A name with the 32 readable bytes a block copy takes, the rest of
    // them not the name's.
    const std::string file = std::string("name_of_nine") + '\0' + std::string(40, '#');
    const Image::Text name{std::string_view(file.data(), 12), true};
    const std::vector<std::string_view> parts{"ab", "\n", "Size:\t0x", "[", "]", "7f", "name_of_nine", "\n"};
    std::string whole;
    for (const std::string_view part : parts) whole += part;
    for (std::uint64_t limit = 0; limit <= whole.size() + 1; ++limit) {
        SCOPED_TRACE(limit);
        std::string one_by_one;
        {
            ReportStream out(&one_by_one);
            out.limit_to(limit, "[cut]");
            for (const std::string_view part : parts) out.write(part);
        }
        std::string joined;
        {
            ReportStream out(&joined);
            out.limit_to(limit, "[cut]");
            write_block(out, 2 + 32 + 8 + kQuickScan + 1,
                        [&](auto& block) { block.write("ab", kLead, hex(0x7f), name, "\n"); });
        }
        EXPECT_EQ(joined, one_by_one);
        if (limit > whole.size()) {
            EXPECT_EQ(joined, whole);
        }
    }
}

}  // namespace
}  // namespace quorvix
