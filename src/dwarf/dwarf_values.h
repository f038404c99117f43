// Readers for the numbers and attribute values of a DWARF 2 debugging entry
// (32-bit layout), straight from the image. Every reader tells how many bytes
// it consumed so that values can be walked one after another, and answers
// "absent" when the value does not end inside the image.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "elf/image.h"

namespace quorvix {

// Numbers are kept to 32 bits; byte_count is always the full length of the
// encoding.
struct UnsignedLeb128 {
    std::uint32_t value = 0;
    std::uint64_t byte_count = 0;
};
struct SignedLeb128 {
    std::int32_t value = 0;
    std::uint64_t byte_count = 0;
};

// Absent when the image ends before a byte with bit 7 clear.
std::optional<UnsignedLeb128> read_uleb128(const Image& image, FileOffset position);
std::optional<SignedLeb128> read_sleb128(const Image& image, FileOffset position);

struct InlineString {
    std::optional<std::string_view> text;  // absent for an empty string
    std::uint64_t length = 0;              // bytes occupied, terminator included
};

// Absent when the string does not end inside the image.
std::optional<InlineString> read_inline_string(const Image& image, FileOffset position);

// Writes the text of the value of form `form` at `position` into `value_text`
// (the block forms, sdata, udata and ref_udata write nothing) and returns the
// position right after the value. For DW_FORM_indirect only the form code
// that follows is consumed; an unknown form consumes nothing. Absent when the
// value does not lie wholly inside the image.
std::optional<FileOffset> format_attribute_value(const Image& image, std::uint32_t form, std::string& value_text,
                                                 FileOffset position);

}  // namespace quorvix
