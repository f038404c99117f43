// Numbers converted by hand straight into the place they are printed: the
// report prints millions of them, and a formatted write per number would
// cost more than the rest of the report together.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace quorvix {

inline constexpr char kDecimalPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

inline constexpr char kHexPairs[] =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
    "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f"
    "404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f"
    "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f"
    "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"
    "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf"
    "c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf"
    "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

// Writes the decimal digits of `value` so that they end just before `end`;
// returns where they begin. Two digits per division.
inline char* decimal_digits_before(char* end, std::uint32_t value) {
    while (value >= 100) {
        const std::size_t pair = value % 100;
        value /= 100;
        *--end = kDecimalPairs[2 * pair + 1];
        *--end = kDecimalPairs[2 * pair];
    }
    if (value >= 10) {
        *--end = kDecimalPairs[2 * std::size_t{value} + 1];
        *--end = kDecimalPairs[2 * std::size_t{value}];
    } else {
        *--end = static_cast<char>('0' + value);
    }
    return end;
}

// Writes `value` as exactly `count` lower-case hexadecimal digits at `out`,
// two digits per step.
inline void write_hex_digits(char* out, std::size_t count, std::uint32_t value) {
    char* end = out + count;
    while (end - out >= 2) {
        const std::uint32_t pair = 2 * (value & 0xff);
        end -= 2;
        end[0] = kHexPairs[pair];
        end[1] = kHexPairs[pair + 1];
        value >>= 8;
    }
    if (end != out) *out = kHexPairs[2 * (value & 0xf) + 1];
}

// How many digits "%x" and "%u" print for `value`.
inline std::size_t hex_width(std::uint32_t value) {
    return static_cast<std::size_t>(std::bit_width(value | 1) + 3) / 4;
}
inline std::size_t decimal_width(std::uint32_t value) {
    // The digits of 2^bits, estimated as bits * log10(2), then corrected by
    // one comparison; 0 counts as below 10^0 here, so that it gets 1 digit.
    static constexpr std::uint32_t kPowers[] = {0,       10,        100,        1'000,       10'000,
                                                100'000, 1'000'000, 10'000'000, 100'000'000, 1'000'000'000};
    const auto guess = static_cast<std::size_t>((std::bit_width(value | 1) * 1233) >> 12);
    return guess + (value >= kPowers[guess] ? 1 : 0);
}

// "%x", "%u" and "%d" (of a 32-bit field) written at `at`; each returns the
// end of what it wrote.
//
// put_hex_at builds all eight digits in a 64-bit word, the most significant
// first in memory, and stores the word whole: it may write 8 bytes at `at`
// whatever the number's width, and the bytes past the digits are left for
// the next piece to overwrite.
inline char* put_hex_at(char* at, std::uint32_t value) {
    // Most fields of most records are one or two digits (st_other, section
    // indices, small sizes).
    if (value < 16) {
        *at = kHexPairs[2 * value + 1];
        return at + 1;
    }
    if (value < 256) {
        std::memcpy(at, kHexPairs + 2 * std::size_t{value}, 2);
        return at + 2;
    }
    // Section indices, symbol sizes and many offsets: three or four digits,
    // two table pairs.
    if (value < 0x10000) {
        const char* const high = kHexPairs + 2 * std::size_t{value >> 8};
        const std::size_t skip = value < 0x1000 ? 1 : 0;
        std::memcpy(at, high + skip, 2);
        std::memcpy(at + 2 - skip, kHexPairs + 2 * std::size_t{value & 0xff}, 2);
        return at + 4 - skip;
    }
    const std::size_t count = hex_width(value);
#if defined(__SSE2__) || defined(_M_X64)
    // Each byte of the value, most significant first, split into its two
    // nibbles, and all eight turned into digits at once.
    const std::uint32_t reversed = value >> 24 | (value >> 8 & 0xff00u) | (value << 8 & 0xff0000u) | value << 24;
    const __m128i bytes = _mm_cvtsi32_si128(static_cast<int>(reversed));
    const __m128i low = _mm_set1_epi8(0x0f);
    const __m128i nibbles = _mm_unpacklo_epi8(_mm_and_si128(_mm_srli_epi16(bytes, 4), low), _mm_and_si128(bytes, low));
    const __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(nibbles, _mm_set1_epi8(9)), _mm_set1_epi8('a' - '0' - 10));
    const __m128i digits = _mm_add_epi8(_mm_add_epi8(nibbles, _mm_set1_epi8('0')), letters);
    std::uint64_t x = static_cast<std::uint64_t>(_mm_cvtsi128_si64(digits));
    x >>= 64 - 8 * count;  // drop the leading zeros, which come first in memory
    std::memcpy(at, &x, sizeof x);
#else
    write_hex_digits(at, count, value);
#endif
    return at + count;
}
inline char* put_unsigned_at(char* at, std::uint32_t value) {
    char* const end = at + decimal_width(value);
    decimal_digits_before(end, value);
    return end;
}
inline char* put_signed_at(char* at, std::int32_t value) {
    if (value >= 0) return put_unsigned_at(at, static_cast<std::uint32_t>(value));
    *at = '-';
    // The magnitude of INT32_MIN does not fit in int32, but fits in uint32.
    return put_unsigned_at(at + 1, 0u - static_cast<std::uint32_t>(value));
}

// The decimal text of a count that goes up by one at a time (the index in
// a banner): a step changes the last digit, and only one step in ten carries
// further, where a conversion would divide for every digit of every number.
class DecimalCounter {
public:
    explicit DecimalCounter(std::uint32_t start) { first_ = decimal_digits_before(digits_ + kEnd, start) - digits_; }

    // The digits, readable as 16 bytes.
    const char* data() const { return digits_ + first_; }
    std::size_t size() const { return static_cast<std::size_t>(kEnd - first_); }

    void next() {
        std::ptrdiff_t at = kEnd - 1;
        while (at >= first_ && digits_[at] == '9') digits_[at--] = '0';
        if (at < first_) {
            digits_[--first_] = '1';
        } else {
            ++digits_[at];
        }
    }

private:
    // Room for the ten digits of any 32-bit count, then 16 bytes that any
    // copy of 16 from the first digit may read.
    static constexpr std::ptrdiff_t kEnd = 10;
    char digits_[kEnd + 16]{};
    std::ptrdiff_t first_ = kEnd;
};

}  // namespace quorvix
