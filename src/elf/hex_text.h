// Places and values in the lines that explain a refusal: "0x1f".
#pragma once

#include <charconv>
#include <cstdint>
#include <string>

namespace quorvix {

inline std::string hex_text(std::uint64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
    return "0x" + std::string(digits, end);
}

}  // namespace quorvix
