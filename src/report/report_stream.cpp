#include "report/report_stream.h"

#include <algorithm>
#include <bit>
#include <cerrno>

#include "report/digits.h"

namespace quorvix {

void ReportStream::put_long(std::string_view text) {
    if (cut_) return;
    if (text.size() > limit_ - written_ - used_) {
        // The first piece past the limit: it and all after it give way to
        // the marker, which itself is not held to the limit.
        flush();
        cut_ = true;
        std::memcpy(buffer_.get(), cut_marker_.data(), cut_marker_.size());
        used_ = end_ = cut_marker_.size();
        return;
    }
    // Within the limit, so the buffer stops short of it only where the
    // text fits: each time it is filled to its capacity, a unit goes out.
    for (;;) {
        const std::size_t part = std::min(end_ - used_, text.size());
        std::memcpy(buffer_.get() + used_, text.data(), part);
        used_ += part;
        text.remove_prefix(part);
        if (text.empty()) return;
        write_units();
    }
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
    if (end_ - used_ >= 8) {
        used_ = static_cast<std::size_t>(put_hex_at(buffer_.get() + used_, number.value) - buffer_.get());
        return;
    }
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

char* ReportStream::room_after_write(std::size_t bytes) {
    if (used_ >= kUnit) write_units();
    return bytes <= end_ - used_ ? buffer_.get() + used_ : nullptr;
}

void ReportStream::put(Signed number) {
    if (end_ - used_ >= 11) {
        used_ = static_cast<std::size_t>(put_signed_at(buffer_.get() + used_, number.value) - buffer_.get());
        return;
    }
    char digits[11];
    char* const end = digits + sizeof digits;
    // The magnitude of INT32_MIN does not fit in int32, but fits in uint32.
    const std::uint32_t magnitude =
        number.value < 0 ? 0u - static_cast<std::uint32_t>(number.value) : static_cast<std::uint32_t>(number.value);
    char* begin = decimal_digits_before(end, magnitude);
    if (number.value < 0) *--begin = '-';
    put(std::string_view(begin, static_cast<std::size_t>(end - begin)));
}

void ReportStream::put(Unsigned number) {
    if (end_ - used_ >= 10) {
        used_ = static_cast<std::size_t>(put_unsigned_at(buffer_.get() + used_, number.value) - buffer_.get());
        return;
    }
    char digits[10];
    char* const end = digits + sizeof digits;
    const char* begin = decimal_digits_before(end, number.value);
    put(std::string_view(begin, static_cast<std::size_t>(end - begin)));
}

void ReportStream::write_units() {
    const std::size_t whole = used_ / kUnit * kUnit;
    if (whole == 0) return;
    write_out(buffer_.get(), whole);
    written_ += whole;
    used_ -= whole;
    std::memmove(buffer_.get(), buffer_.get() + whole, used_);
    place_end();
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
