// The DWARF value readers over images that hold exactly the bytes under test,
// so a read one byte too far is caught (and, under the sanitizer build,
// reported as an overflow).
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dwarf/dwarf_values.h"

namespace quorvix {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The Image points into the vector's storage, so the vector must outlive it and stay unresized
// while it is read; the parameter is non-const because Image takes a mutable std::byte pointer.
Image image_of(Bytes& bytes) { return Image(reinterpret_cast<std::byte*>(bytes.data()), bytes.size()); }

// Hex dump for failure messages, with two lowercase digits and a space per byte: {0x80, 0x01}
// gives "80 01 ".
std::string describe(const Bytes& bytes) {
    std::string text;
    static const char* kDigits = "0123456789abcdef";
    for (std::uint8_t b : bytes) {
        text += kDigits[b >> 4];
        text += kDigits[b & 0xf];
        text += ' ';
    }
    return text;
}

// One LEB128 input, the value it must decode to, and how many bytes the reader must report
// consuming.
struct UnsignedCase {
    Bytes bytes;
    std::uint32_t value;
    std::uint64_t byte_count;
};

TEST(ReadUleb128, ValuesAndByteCounts) {
    // Worked case: e5 8e 26 gives 0x65 + (0x0e << 7) + (0x26 << 14) = 101 + 1792 + 622592 =
    // 624485, where a set high bit in a byte means another byte follows.
    const UnsignedCase cases[] = {
        {{0x00}, 0, 1},
        {{0x7f}, 127, 1},
        {{0x80, 0x01}, 128, 2},
        {{0xff, 0x01}, 255, 2},
        {{0x82, 0x01}, 130, 2},
        {{0xe5, 0x8e, 0x26}, 624485, 3},
        {{0x80, 0x80, 0x80, 0x80, 0x08}, 0x80000000u, 5},
        {{0xff, 0xff, 0xff, 0xff, 0x0f}, 0xffffffffu, 5},
        // The fifth byte's bits above bit 31 are lost.
        {{0xff, 0xff, 0xff, 0xff, 0x7f}, 0xffffffffu, 5},
        {{0x80, 0x80, 0x80, 0x80, 0x70}, 0, 5},
        // Bytes beyond the fifth are dropped, not folded into the low bits;
        // the count still covers them.
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, 0, 6},
        {{0x81, 0x80, 0x80, 0x80, 0x80, 0x7f}, 1, 6},
        {{0x85, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 5, 10},
        // A redundant encoding of a small number.
        {{0x81, 0x80, 0x00}, 1, 3},
    };
    // Cases are copied so the filler byte can be inserted without changing the table.
    for (UnsignedCase c : cases) {
        // Read from offset 1 so that the position is honoured.
        c.bytes.insert(c.bytes.begin(), 0xee);
        // Offset 1 points past the 0xee filler; a reader that started at 0 would take 0xee as a
        // continuation byte and return a different value and count.
        const auto number = read_uleb128(image_of(c.bytes), 1);
        ASSERT_TRUE(number.has_value()) << describe(c.bytes);
        EXPECT_EQ(number->value, c.value) << describe(c.bytes);
        EXPECT_EQ(number->byte_count, c.byte_count) << describe(c.bytes);
    }
}

struct SignedCase {
    Bytes bytes;
    std::int32_t value;
    std::uint64_t byte_count;
};

TEST(ReadSleb128, ValuesAndByteCounts) {
    // Bit 6 of the last byte is the sign: 0x40 alone is 64 - 128 = -64, and ff 7e is 127 + (126 <<
    // 7) = 16255, minus 1 << 14, which gives -129.
    const SignedCase cases[] = {
        {{0x00}, 0, 1},
        {{0x3f}, 63, 1},
        {{0x40}, -64, 1},
        {{0x7f}, -1, 1},
        {{0x80, 0x7f}, -128, 2},
        {{0xff, 0x00}, 127, 2},
        {{0xff, 0x7e}, -129, 2},
        {{0x80, 0x80, 0x80, 0x40}, -(1 << 27), 4},
        // Five bytes: no sign extension, the top bits come from the fifth byte.
        {{0x80, 0x80, 0x80, 0x80, 0x78}, INT32_MIN, 5},
        {{0x80, 0x80, 0x80, 0x80, 0x40}, 0, 5},
        {{0xff, 0xff, 0xff, 0xff, 0x07}, 0x7fffffff, 5},
        {{0xff, 0xff, 0xff, 0xff, 0x7f}, -1, 5},
        // A sixth byte is dropped and extends nothing.
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x7f}, 0, 6},
    };
    for (SignedCase c : cases) {
        c.bytes.insert(c.bytes.begin(), 0xee);
        const auto number = read_sleb128(image_of(c.bytes), 1);
        ASSERT_TRUE(number.has_value()) << describe(c.bytes);
        EXPECT_EQ(number->value, c.value) << describe(c.bytes);
        EXPECT_EQ(number->byte_count, c.byte_count) << describe(c.bytes);
    }
}

TEST(ReadLeb128, UnterminatedAtTheImageEndIsAbsent) {
    // Each input is either empty or ends on a byte with the continuation bit set, so decoding
    // would need a byte past the image end.
    const Bytes cases[] = {{}, {0x80}, {0xff, 0xff}, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}};
    for (Bytes bytes : cases) {
        EXPECT_FALSE(read_uleb128(image_of(bytes), 0).has_value()) << describe(bytes);
        EXPECT_FALSE(read_sleb128(image_of(bytes), 0).has_value()) << describe(bytes);
    }
    Bytes one{0x05};
    // Offset 1 in a one-byte image is exactly the end, and 0xffffffff lies far beyond it; both
    // give no value rather than a read outside the image.
    EXPECT_FALSE(read_uleb128(image_of(one), 1).has_value());
    EXPECT_FALSE(read_sleb128(image_of(one), 0xffffffff).has_value());
}

TEST(ReadInlineString, TextAndLength) {
    Bytes empty{0x00, 'x', 0x00};
    auto string = read_inline_string(image_of(empty), 0);
    ASSERT_TRUE(string.has_value());
    // An empty string yields an absent text with length 1, the terminator alone; the bytes after
    // the terminator are not part of the result.
    EXPECT_FALSE(string->text.has_value());
    EXPECT_EQ(string->length, 1u);

    Bytes one{'?', 'x', 0x00};
    string = read_inline_string(image_of(one), 1);
    ASSERT_TRUE(string.has_value());
    EXPECT_EQ(string->text, "x");
    // length counts the terminator, so "x" read from offset 1 has length 2.
    EXPECT_EQ(string->length, 2u);

    Bytes three{'a', 'b', 'c', 0x00, 'd', 0x00};
    string = read_inline_string(image_of(three), 0);
    ASSERT_TRUE(string.has_value());
    EXPECT_EQ(string->text, "abc");
    EXPECT_EQ(string->length, 4u);

    // Long strings are never cut.
    Bytes long_string(1000, 'L');
    long_string.push_back(0x00);
    string = read_inline_string(image_of(long_string), 0);
    ASSERT_TRUE(string.has_value());
    EXPECT_EQ(string->text, std::string(1000, 'L'));
    EXPECT_EQ(string->length, 1001u);
}

TEST(ReadInlineString, UnterminatedOrOutsideIsAbsent) {
    Bytes unterminated{'a', 'b', 'c'};
    EXPECT_FALSE(read_inline_string(image_of(unterminated), 0).has_value());
    // Offset 3 is the end of a 3-byte image.
    EXPECT_FALSE(read_inline_string(image_of(unterminated), 3).has_value());
    Bytes nothing;
    EXPECT_FALSE(read_inline_string(image_of(nothing), 0).has_value());
}

// Each form test seeds the output with this text, so an unchanged text shows that the form wrote
// nothing.
constexpr const char* kUntouched = "earlier text";

struct FormCase {
    std::uint32_t form;
    Bytes value;                           // the bytes from the value's position to the image end
    std::optional<std::uint64_t> advance;  // absent: the value leaves the image
    // Left at its default, this means the form must leave the text untouched.
    std::string text = kUntouched;
};

TEST(FormatAttributeValue, EveryForm) {
    Bytes block130{0x82, 0x01};
    // 0x82 0x01 is the ULEB128 length 2 + (1 << 7) = 130, so the block spans 2 + 130 = 132 bytes,
    // the advance its case expects.
    block130.resize(2 + 130, 0xaa);
    Bytes long_string(300, 's');
    long_string.push_back(0);
    // The expected advances show the size rules: a 4-byte address; a length of two, four or one
    // byte, or a ULEB128 length, before blocks; LEB128 for signed and unsigned data; and zero for
    // codes the formatter does not handle, which write an error line instead.
    const FormCase cases[] = {
        {1, {0x78, 0x56, 0x34, 0x12}, 4, "0x12345678"},
        {1, {0x00, 0x10, 0x00, 0x00, 0x99}, 4, "0x1000"},
        {3, {0x02, 0x00, 0xaa, 0xbb}, 4},
        {3, {0x00, 0x00}, 2},
        {4, {0x01, 0x00, 0x00, 0x00, 0xaa}, 5},
        {5, {0x34, 0x12}, 2, "0x1234"},
        {5, {0x00, 0x00}, 2, "0x0"},
        {6, {0x00, 0x00, 0x00, 0x80}, 4, "0x80000000"},
        {7, {0x10, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00}, 8, "0x102"},
        {7, {0, 0, 0, 0, 0, 0, 0, 0}, 8, "0x00"},
        {8, {'h', 'i', 0x00}, 3, "hi"},
        {8, {0x00, 'x', 0x00}, 1, "(null)"},
        {8, long_string, 301, std::string(300, 's')},
        {9, block130, 132},
        {9, {0x00}, 1},
        {10, {0x03, 'a', 'b', 'c'}, 4},
        {11, {0xff}, 1, "0xff"},
        {12, {0x01}, 1, "0x1"},
        {13, {0x7f}, 1},
        {13, {0x80, 0x80, 0x01}, 3},
        {14, {0x00, 0x00, 0x00, 0x00}, 4, "DW_FORM_strp not support \n"},
        {15, {0xe5, 0x8e, 0x26}, 3},
        {16, {0x2a, 0x00, 0x00, 0x00}, 4, "0x2a"},
        {17, {0x0a}, 1, "0xa"},
        {18, {0x00, 0x01}, 2, "0x100"},
        {19, {0xef, 0xbe, 0xad, 0xde}, 4, "0xdeadbeef"},
        {20, {0xff, 0xff, 0xff, 0xff, 0x01, 0x00, 0x00, 0x00}, 8, "0xffffffff1"},
        {21, {0x80, 0x01}, 2},
        // Only the form code after DW_FORM_indirect is consumed.
        {22, {0x08, 'a', 0x00}, 1, "DW_FORM_indirect not support \n"},
        {22, {0x88, 0x01}, 2, "DW_FORM_indirect not support \n"},
        {0, {0x01, 0x02}, 0, "Dwarf Error: Invalid or unhandled FORM value: 0."},
        {2, {0x01, 0x02}, 0, "Dwarf Error: Invalid or unhandled FORM value: 2."},
        {23, {0x01, 0x02}, 0, "Dwarf Error: Invalid or unhandled FORM value: 23."},
        {255, {}, 0, "Dwarf Error: Invalid or unhandled FORM value: 255."},
        // A value that ends exactly at the image end is whole.
        {10, {0x02, 'a', 'b'}, 3},
        {4, {0x00, 0x00, 0x00, 0x00}, 4},
    };
    for (const FormCase& c : cases) {
        Bytes bytes{0xee};
        bytes.insert(bytes.end(), c.value.begin(), c.value.end());
        std::string text = kUntouched;
        const auto next = format_attribute_value(image_of(bytes), c.form, text, 1);
        // An absent result ends the whole test here, since ASSERT returns from the test body.
        ASSERT_TRUE(next.has_value()) << "form " << c.form << ": " << describe(c.value);
        // The value starts at offset 1 after the 0xee filler, so the returned position is 1 plus
        // the advance.
        EXPECT_EQ(*next, 1 + *c.advance) << "form " << c.form << ": " << describe(c.value);
        // For 8-byte values the expected text joins the low word's hex and then the high word's,
        // unpadded: low 0x10 and high 0x2 give 0x102.
        EXPECT_EQ(text, c.text) << "form " << c.form << ": " << describe(c.value);
    }
}

TEST(FormatAttributeValue, ValuesThatLeaveTheImageAreAbsent) {
    // Each value falls short of what its form needs: a length larger than the remaining bytes, an
    // unterminated string or LEB128, or fewer fixed bytes than the form's size.
    const FormCase cases[] = {
        {1, {0x01, 0x02, 0x03}, std::nullopt},
        {3, {0x05, 0x00, 0xaa}, std::nullopt},
        {3, {0x05}, std::nullopt},
        {4, {0xff, 0xff, 0xff, 0xff}, std::nullopt},
        {4, {0x02, 0x00, 0x00, 0x00, 0xaa}, std::nullopt},
        {5, {0x01}, std::nullopt},
        {6, {}, std::nullopt},
        {7, {0, 0, 0, 0, 0, 0, 0}, std::nullopt},
        {8, {'a', 'b'}, std::nullopt},
        {8, {}, std::nullopt},
        {9, {0x80}, std::nullopt},
        {9, {0x05, 'a'}, std::nullopt},
        {9, {0xff, 0xff, 0xff, 0xff, 0x0f}, std::nullopt},
        {10, {0x02, 'a'}, std::nullopt},
        {10, {}, std::nullopt},
        {11, {}, std::nullopt},
        {13, {0x80, 0x80}, std::nullopt},
        {14, {0x00, 0x00, 0x00}, std::nullopt},
        {15, {0xff}, std::nullopt},
        {19, {0x01, 0x02}, std::nullopt},
        {20, {0, 0, 0, 0}, std::nullopt},
        {21, {0x80, 0x80}, std::nullopt},
        {22, {0x80}, std::nullopt},
        {22, {}, std::nullopt},
    };
    for (const FormCase& c : cases) {
        Bytes bytes{0xee};
        bytes.insert(bytes.end(), c.value.begin(), c.value.end());
        std::string text = kUntouched;
        // Only the absent result is checked; the text is not compared in these cases.
        EXPECT_FALSE(format_attribute_value(image_of(bytes), c.form, text, 1).has_value())
            << "form " << c.form << ": " << describe(c.value);
    }
}

}  // namespace
}  // namespace quorvix
