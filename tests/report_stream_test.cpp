// The report's writer converts numbers by hand and gathers text in a buffer;
// both must give exactly what the formatted-output family gives.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "report/digits.h"
#include "report/report_stream.h"

namespace quorvix {
namespace {

std::string printf_text(const char* format, std::uint32_t value) {
    char text[16];
    if (format[1] == 'd') std::snprintf(text, sizeof text, format, static_cast<std::int32_t>(value));
    else std::snprintf(text, sizeof text, format, value);
    return text;
}

// Every digit count and sign, the edges of each, and a spread in between.
std::vector<std::uint32_t> sample_values() {
    std::vector<std::uint32_t> values{0, 1, 9, 10, 15, 16, 99, 100, 255, 256, 999, 1000, 0xfff, 0x1000,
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
    for (std::uint64_t value = 7; value <= 0xffffffffu; value = value * 3 + 1) values.push_back(static_cast<std::uint32_t>(value));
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

}  // namespace
}  // namespace quorvix
