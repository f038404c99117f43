// A buffered text writer for the report.
//
// The report can run to millions of lines, so numbers are converted by hand
// straight into the buffer and text is copied into it in place, rather than
// passed through a formatted write per field. Lines are written as a
// sequence of pieces:
//     out.write("Offset in file: 0x", hex(value), " \n");
// which reads like the fixed line it produces.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "elf/image.h"

namespace quorvix {

// "%x": lower-case hexadecimal without leading zeros.
struct Hex {
    std::uint32_t value;
};
// "%d" of a 32-bit field: values of 0x80000000 and above come out negative.
struct Signed {
    std::int32_t value;
};
// "%u".
struct Unsigned {
    std::uint32_t value;
};

// Text that may be copied as a whole 16 bytes, of which the first `size`
// count: a fixed-size copy is cheaper than a copy of the exact length, and
// what lies past `size` is overwritten by the next piece. The 16 bytes at
// `data` must all be readable, and `size` at most 16.
struct Padded {
    const char* data;
    std::size_t size;
};
inline constexpr std::size_t kPaddedCopy = 16;

// Pieces that always come one after another, joined into one text so that
// a block takes them with one fixed-size copy of `Capacity` bytes (of which
// the first `size` count). Written through the stream, they go as the
// pieces they were, so that the size limit falls where it would have
// fallen had they been written one by one.
template <std::size_t Capacity>
struct Joined {
    static constexpr std::size_t kMostPieces = 8;
    char text[Capacity]{};
    std::uint8_t size = 0;
    std::uint8_t pieces = 0;
    std::uint8_t ends[kMostPieces]{};  // where each piece ends in `text`
};

// The pieces `parts`, joined; `Capacity` must hold them all.
template <std::size_t Capacity, class... Parts>
constexpr Joined<Capacity> join(const Parts&... parts) {
    static_assert(sizeof...(Parts) <= Joined<Capacity>::kMostPieces);
    static_assert(Capacity <= 255);
    Joined<Capacity> joined;
    std::size_t at = 0;
    for (const std::string_view part : {std::string_view(parts)...}) {
        // Reached only when they do not fit, which fails the constant that
        // asked for them.
        if (at + part.size() > Capacity) throw "the pieces do not fit";
        for (const char c : part) joined.text[at++] = c;
        joined.ends[joined.pieces++] = static_cast<std::uint8_t>(at);
    }
    joined.size = static_cast<std::uint8_t>(at);
    return joined;
}

inline Hex hex(std::uint32_t value) { return Hex{value}; }
inline Signed signed_decimal(std::uint32_t value) { return Signed{static_cast<std::int32_t>(value)}; }
inline Unsigned decimal(std::uint32_t value) { return Unsigned{value}; }

class ReportStream {
public:
    // Writes through to `file`, which the caller opens and closes.
    explicit ReportStream(std::FILE* file) : file_(file) {}
    // Collects everything in `text` (for tests and in-memory runs).
    explicit ReportStream(std::string* text) : text_(text) {}
    ReportStream(const ReportStream&) = delete;
    ReportStream& operator=(const ReportStream&) = delete;
    ~ReportStream() { flush(); }

    // The pieces are small and many (a dozen per symbol), so the common case
    // is a copy into the buffer, inline. `end_` stops the buffer short where
    // the size limit falls, so the one comparison also guards the limit.
    void put(std::string_view text) {
        if (text.size() > end_ - used_) return put_long(text);
        std::memcpy(buffer_.get() + used_, text.data(), text.size());
        used_ += text.size();
    }
    void put(Padded text) { put(std::string_view(text.data, text.size)); }
    void put(const Image::Text& text) { put(text.text); }
    template <std::size_t Capacity>
    void put(const Joined<Capacity>& text) {
        std::size_t from = 0;
        for (std::size_t i = 0; i < text.pieces; ++i) {
            put(std::string_view(text.text + from, text.ends[i] - from));
            from = text.ends[i];
        }
    }
    void put(Hex number);
    void put(Signed number);
    void put(Unsigned number);

    template <class... Pieces>
    void write(const Pieces&... pieces) {
        (put(pieces), ...);
    }

    // Room for a block of at most `bytes` bytes, written straight into the
    // buffer and then taken with `commit`: where to write it, or null when
    // it might pass the size limit or is too large for the room the buffer
    // keeps (the block is then written piece by piece).
    char* room_for(std::size_t bytes) {
        if (bytes <= end_ - used_) return buffer_.get() + used_;
        return room_after_write(bytes);
    }
    void commit(const char* end) { used_ = static_cast<std::size_t>(end - buffer_.get()); }

    // From now on at most `bytes` more bytes are written: the piece that
    // would pass that point and everything after it are dropped, and
    // `marker` is written once in their place.
    void limit_to(std::uint64_t bytes, std::string_view marker);
    bool was_cut() const { return cut_; }

    void flush();

    // The error number of the first write to the file that failed, 0 while
    // none has. After a failure nothing more is written: the text is lost
    // either way, and the caller reports it.
    int write_error() const { return write_error_; }

private:
    // The text leaves the buffer in writes of whole units, so that every
    // write but the last starts and ends on a unit boundary of the file: the
    // system then keeps it in pages of the unit's size, where writes of
    // other sizes leave it in many small pages, each of which costs it
    // again to write out and to free. A unit is large enough that a write
    // call per unit costs little, small enough to stay in the second-level
    // cache; every page of the buffer is a fault the first time it is
    // filled.
    static constexpr std::size_t kUnit = std::size_t{1} << 18;
    // Past the unit, room for the block that fills it; what lies beyond the
    // unit when it is written moves to the front. A larger block is written
    // piece by piece.
    static constexpr std::size_t kSpill = std::size_t{1} << 12;
    static constexpr std::size_t kCapacity = kUnit + kSpill;

    // A piece that does not fit in the buffer as it stands: goes through it
    // a unit at a time, and applies the size limit.
    void put_long(std::string_view text);
    // Where the buffer may be filled up to: its capacity, or the limit.
    void place_end();
    void write_out(const char* data, std::size_t size);
    // Writes the whole units the buffer holds and moves the rest to its
    // front.
    void write_units();
    char* room_after_write(std::size_t bytes);

    std::FILE* file_ = nullptr;
    std::string* text_ = nullptr;
    std::unique_ptr<char[]> buffer_{new char[kCapacity]};
    std::size_t used_ = 0;
    std::size_t end_ = kCapacity;
    std::uint64_t written_ = 0;         // bytes that left the buffer
    std::uint64_t limit_ = UINT64_MAX;  // total bytes allowed
    std::string_view cut_marker_;
    bool cut_ = false;
    int write_error_ = 0;
};

}  // namespace quorvix
