/*
 * Decodes DWARF 2 numbers, inline strings and attribute values (32-bit layout) straight from the
 * image and reports the position or byte count just past each one. read_leb128_bits is the single
 * decoder behind both LEB128 readers; read_sleb128 then sign-extends its result.
 * format_attribute_value dispatches on the form code. Fixed-size forms are read through the
 * image's byte, half and word accessors and written as hexadecimal text. Block forms are
 * bounds-checked and skipped, and the LEB128 forms are only measured. Every reader checks its
 * bytes against the image first and answers absent instead of a position past the end.
 */
#include "dwarf/dwarf_values.h"

#include <charconv>

namespace quorvix {
namespace {

// Bytes after the fifth would land at bit 35 and above; they are dropped
// rather than wrapped back into the low bits.
constexpr std::uint64_t kLeb128BytesKept = 5;

// The low bits of an encoding cut to 32, the full byte count, and the last byte, whose bit 6 is
// the sign that read_sleb128 tests.
struct Leb128Bits {
    std::uint32_t value = 0;
    std::uint64_t byte_count = 0;
    std::uint8_t last_byte = 0;
};

// Each byte adds its low seven bits at 7 × its index, so e5 8e 26 gives 0x65 + (0x0e << 7) + (0x26
// << 14) = 624485 with a byte count of 3. In the fifth byte, bits shifted past bit 31 are lost.
// Bytes after the fifth are still read, but only to count them and find the end.
std::optional<Leb128Bits> read_leb128_bits(const Image& image, FileOffset position) {
    Leb128Bits number;
    for (;;) {
        const auto byte = image.byte_at(position + number.byte_count);
        // Absent when the image ends before a byte with bit 7 clear, so the count is never a
        // guess.
        if (!byte) return std::nullopt;
        if (number.byte_count < kLeb128BytesKept) {
            const auto shift = static_cast<unsigned>(7 * number.byte_count);
            number.value |= static_cast<std::uint32_t>(*byte & 0x7fu) << shift;
        }
        ++number.byte_count;
        number.last_byte = *byte;
        if ((*byte & 0x80u) == 0) return number;
    }
}

void append_hex(std::string& text, std::uint32_t value) {
    char digits[8];
    // Eight characters hold any 32-bit value in base 16. to_chars writes lowercase digits without
    // leading zeros, so 0 gives "0".
    const auto end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
    text.append(digits, end);
}

void write_hex(std::string& text, std::uint32_t value) {
    // Replaces whatever value_text held, so 0x1a2b becomes "0x1a2b".
    text = "0x";
    append_hex(text, value);
}

// An 8-byte value shows its low word, then its high word, each in
// hexadecimal without leading zeros.
void write_word_pair(std::string& text, std::uint32_t low, std::uint32_t high) {
    write_hex(text, low);
    append_hex(text, high);
}

// The position after a block of `length` bytes at `contents`, when the whole
// block lies inside the image.
std::optional<FileOffset> skip_block(const Image& image, FileOffset contents, std::uint64_t length) {
    if (!image.contains(contents, length)) return std::nullopt;
    return contents + length;
}

}  // namespace

std::optional<UnsignedLeb128> read_uleb128(const Image& image, FileOffset position) {
    const auto bits = read_leb128_bits(image, position);
    if (!bits) return std::nullopt;
    return UnsignedLeb128{bits->value, bits->byte_count};
}

std::optional<SignedLeb128> read_sleb128(const Image& image, FileOffset position) {
    const auto bits = read_leb128_bits(image, position);
    if (!bits) return std::nullopt;
    // Example: the single byte 0x7f has bit 6 set, so ones fill from bit 7 up and the value is -1;
    // the byte 0x3f stays 63. A five-byte encoding already fills bits 28 to 31 from its own bits.
    std::uint32_t value = bits->value;
    // Only an encoding of at most four bytes leaves room above its bits.
    if (bits->byte_count < kLeb128BytesKept && (bits->last_byte & 0x40u) != 0)
        value |= ~std::uint32_t{0} << static_cast<unsigned>(7 * bits->byte_count);
    return SignedLeb128{static_cast<std::int32_t>(value), bits->byte_count};
}

std::optional<InlineString> read_inline_string(const Image& image, FileOffset position) {
    const auto text = image.string_at(position);
    if (!text) return std::nullopt;
    InlineString string;
    // An empty string gives no text but still a length of 1 for its NUL, so the position moves
    // past it.
    if (!text->empty()) string.text = text;
    string.length = text->size() + 1;
    return string;
}

std::optional<FileOffset> format_attribute_value(const Image& image, std::uint32_t form, std::string& value_text,
                                                 FileOffset position) {
    // Each case checks that its bytes lie in the image before returning a position. A value cut
    // off by the end of the image therefore yields absent, never a partial step.
    switch (form) {
        case 1:     // DW_FORM_addr, always 4 bytes
        case 6:     // DW_FORM_data4
        case 16:    // DW_FORM_ref_addr
        case 19: {  // DW_FORM_ref4
            const auto word = image.word_at(position);
            if (!word) return std::nullopt;
            write_hex(value_text, *word);
            return position + 4;
        }
        case 5:     // DW_FORM_data2
        case 18: {  // DW_FORM_ref2
            const auto half = image.half_at(position);
            if (!half) return std::nullopt;
            write_hex(value_text, *half);
            return position + 2;
        }
        case 11:    // DW_FORM_data1
        case 12:    // DW_FORM_flag
        case 17: {  // DW_FORM_ref1
            const auto byte = image.byte_at(position);
            if (!byte) return std::nullopt;
            write_hex(value_text, *byte);
            return position + 1;
        }
        case 7:     // DW_FORM_data8
        case 20: {  // DW_FORM_ref8
            const auto low = image.word_at(position);
            const auto high = image.word_at(position + 4);
            // Both words must be present before any text is written.
            if (!low || !high) return std::nullopt;
            write_word_pair(value_text, *low, *high);
            return position + 8;
        }
        case 8: {  // DW_FORM_string
            const auto string = read_inline_string(image, position);
            if (!string) return std::nullopt;
            value_text.assign(or_null(string->text));
            return position + string->length;
        }
        case 3: {  // DW_FORM_block2
            const auto length = image.half_at(position);
            if (!length) return std::nullopt;
            // Block contents are not shown. Only their extent is checked and stepped over.
            return skip_block(image, position + 2, *length);
        }
        case 4: {  // DW_FORM_block4
            const auto length = image.word_at(position);
            if (!length) return std::nullopt;
            return skip_block(image, position + 4, *length);
        }
        case 9: {  // DW_FORM_block
            const auto length = read_uleb128(image, position);
            if (!length) return std::nullopt;
            // The length field's own size comes first. A two-byte ULEB128 length of 200 puts the
            // block at position + 2 and the result at position + 202.
            return skip_block(image, position + length->byte_count, length->value);
        }
        case 10: {  // DW_FORM_block1
            const auto length = image.byte_at(position);
            if (!length) return std::nullopt;
            return skip_block(image, position + 1, *length);
        }
        case 13: {  // DW_FORM_sdata
            const auto number = read_sleb128(image, position);
            if (!number) return std::nullopt;
            return position + number->byte_count;
        }
        case 15:    // DW_FORM_udata
        case 21: {  // DW_FORM_ref_udata
            const auto number = read_uleb128(image, position);
            if (!number) return std::nullopt;
            return position + number->byte_count;
        }
        case 14: {  // DW_FORM_strp: the string is not looked up
            // Only the presence of the four-byte offset is checked.
            if (!image.contains(position, 4)) return std::nullopt;
            value_text = "DW_FORM_strp not support \n";
            return position + 4;
        }
        case 22: {  // DW_FORM_indirect: only the form code is consumed
            const auto inner_form = read_uleb128(image, position);
            if (!inner_form) return std::nullopt;
            value_text = "DW_FORM_indirect not support \n";
            return position + inner_form->byte_count;
        }
        // The position comes back unchanged, so nothing is consumed, and value_text carries the
        // error text.
        default:  // 0, the unassigned 2, and 23 and above
            value_text = "Dwarf Error: Invalid or unhandled FORM value: " + std::to_string(form) + ".";
            return position;
    }
}

}  // namespace quorvix
