#include "report/report_stream.h"

#include <bit>

namespace quorvix {
namespace {

// Writes the decimal digits of `value` so that they end just before `end`;
// returns where they begin.
// Two digits per division: a symbol block has several numbers, and the
// report has a block per symbol.
char* decimal_digits_before(char* end, std::uint32_t value) {
    static constexpr char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    while (value >= 100) {
        const std::uint32_t pair = value % 100;
        value /= 100;
        *--end = kPairs[2 * pair + 1];
        *--end = kPairs[2 * pair];
    }
    if (value >= 10) {
        *--end = kPairs[2 * value + 1];
        *--end = kPairs[2 * value];
    } else {
        *--end = static_cast<char>('0' + value);
    }
    return end;
}

}  // namespace

void ReportStream::put_long(std::string_view text) {
    flush();
    if (text.size() <= kCapacity) {
        std::memcpy(buffer_.get(), text.data(), text.size());
        used_ = text.size();
        return;
    }
    if (file_) std::fwrite(text.data(), 1, text.size(), file_);
    if (text_) text_->append(text);
}

void ReportStream::put(Hex number) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const int bits = std::bit_width(number.value);
    const std::size_t count = bits == 0 ? 1 : static_cast<std::size_t>(bits + 3) / 4;
    char* out = room_for(count);
    std::uint32_t value = number.value;
    for (std::size_t i = count; i-- > 0;) {
        out[i] = kDigits[value & 0xf];
        value >>= 4;
    }
    used_ += count;
}

void ReportStream::put(Signed number) {
    char digits[11];
    char* const end = digits + sizeof digits;
    // The magnitude of INT32_MIN does not fit in int32, but fits in uint32.
    const std::uint32_t magnitude = number.value < 0 ? 0u - static_cast<std::uint32_t>(number.value)
                                                     : static_cast<std::uint32_t>(number.value);
    char* begin = decimal_digits_before(end, magnitude);
    if (number.value < 0) *--begin = '-';
    put(std::string_view(begin, static_cast<std::size_t>(end - begin)));
}

void ReportStream::put(Unsigned number) {
    char digits[10];
    char* const end = digits + sizeof digits;
    const char* begin = decimal_digits_before(end, number.value);
    put(std::string_view(begin, static_cast<std::size_t>(end - begin)));
}

void ReportStream::flush() {
    if (used_ == 0) return;
    if (file_) std::fwrite(buffer_.get(), 1, used_, file_);
    if (text_) text_->append(buffer_.get(), used_);
    used_ = 0;
}

}  // namespace quorvix
