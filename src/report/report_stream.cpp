#include "report/report_stream.h"

#include <algorithm>
#include <bit>
#include <cerrno>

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


// Writes `value` as exactly `count` lower-case hexadecimal digits at `out`,
// two digits per step from a table of all 256 byte values.
void write_hex_digits(char* out, std::size_t count, std::uint32_t value) {
    static constexpr char kPairs[] =
        "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
        "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f"
        "404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f"
        "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f"
        "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"
        "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf"
        "c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf"
        "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
    char* end = out + count;
    while (end - out >= 2) {
        const std::uint32_t pair = 2 * (value & 0xff);
        end -= 2;
        end[0] = kPairs[pair];
        end[1] = kPairs[pair + 1];
        value >>= 8;
    }
    if (end != out) *out = kPairs[2 * (value & 0xf) + 1];
}

}  // namespace

void ReportStream::put_long(std::string_view text) {
    flush();
    if (cut_) return;
    if (text.size() > limit_ - written_) {
        // The first piece past the limit: it and all after it give way to
        // the marker, which itself is not held to the limit.
        cut_ = true;
        std::memcpy(buffer_.get(), cut_marker_.data(), cut_marker_.size());
        used_ = end_ = cut_marker_.size();
        return;
    }
    if (text.size() <= end_) {
        std::memcpy(buffer_.get(), text.data(), text.size());
        used_ = text.size();
        return;
    }
    write_out(text.data(), text.size());
    written_ += text.size();
    place_end();
}

void ReportStream::write_out(const char* data, std::size_t size) {
    if (text_) text_->append(data, size);
    if (!file_ || write_error_ != 0) return;
    errno = 0;
    if (std::fwrite(data, 1, size, file_) != size) write_error_ = errno != 0 ? errno : EIO;
}

void ReportStream::limit_to(std::uint64_t bytes, std::string_view marker) {
    limit_ = written_ + used_ + bytes;
    cut_marker_ = marker.substr(0, kCapacity);
    place_end();
}

void ReportStream::place_end() {
    if (cut_) return;
    end_ = static_cast<std::size_t>(std::min<std::uint64_t>(kCapacity, limit_ - written_));
}

void ReportStream::put(Hex number) {
    const int bits = std::bit_width(number.value);
    const std::size_t count = bits == 0 ? 1 : static_cast<std::size_t>(bits + 3) / 4;
    if (count > end_ - used_) {
        // Past the end of the buffer or the limit: the slow path sorts it out.
        char digits[8];
        write_hex_digits(digits, count, number.value);
        return put_long(std::string_view(digits, count));
    }
    write_hex_digits(buffer_.get() + used_, count, number.value);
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
    write_out(buffer_.get(), used_);
    written_ += used_;
    used_ = 0;
    if (cut_) end_ = 0;
    place_end();
}

}  // namespace quorvix
