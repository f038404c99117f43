// Fixed-format blocks (a symbol, a section, a segment) written with one room
// check for the whole block.
//
// A block's body is written once, as a template over where its pieces go:
//     write_block(out, most, [&](auto& block) { block.write("Size:\t0x", hex(size), "\n"); });
// Where the buffer has room for `most` bytes, the pieces go straight into
// it: constant labels as copies of their fixed size, numbers converted in
// place. Otherwise (the buffer cannot take the block, or the size limit may
// fall inside it) the same pieces go through the stream one by one, so the
// limit cuts the report at the same piece as it always does.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

#include "report/digits.h"
#include "report/report_stream.h"

namespace quorvix {

class BufferBlock {
public:
    explicit BufferBlock(char* at) : at_(at) {}

    template <std::size_t N>
    void put(const char (&text)[N]) {
        std::memcpy(at_, text, N - 1);
        at_ += N - 1;
    }
    void put(std::string_view text) {
        std::memcpy(at_, text.data(), text.size());
        at_ += text.size();
    }
    void put(Padded text) {
        std::memcpy(at_, text.data, kPaddedCopy);
        at_ += text.size;
    }
    // Most names from the file are short: one whose whole quick scan lies
    // in the file is copied as a block of that fixed size.
    void put(const Image::Text& text) {
        if (text.padded)
            std::memcpy(at_, text.text.data(), kQuickScan);
        else
            std::memcpy(at_, text.text.data(), text.text.size());
        at_ += text.text.size();
    }
    template <std::size_t Capacity>
    void put(const Joined<Capacity>& text) {
        std::memcpy(at_, text.text, Capacity);
        at_ += text.size;
    }
    void put(Hex number) { at_ = put_hex_at(at_, number.value); }
    void put(Signed number) { at_ = put_signed_at(at_, number.value); }
    void put(Unsigned number) { at_ = put_unsigned_at(at_, number.value); }

    template <class... Pieces>
    void write(const Pieces&... pieces) {
        (put(pieces), ...);
    }
    const char* end() const { return at_; }

private:
    char* at_;
};

class StreamBlock {
public:
    explicit StreamBlock(ReportStream& out) : out_(out) {}

    template <class... Pieces>
    void write(const Pieces&... pieces) {
        out_.write(pieces...);
    }

private:
    ReportStream& out_;
};

// `most` must bound what `body` writes, counting 8 bytes for every
// hexadecimal number (put_hex_at stores 8 bytes whatever it prints), 16
// for every Padded piece, at least kQuickScan for every Image::Text and its
// capacity for every Joined one.
template <class Body>
void write_block(ReportStream& out, std::size_t most, Body&& body) {
    if (char* at = out.room_for(most)) {
        BufferBlock block(at);
        body(block);
        out.commit(block.end());
        return;
    }
    StreamBlock block(out);
    body(block);
}

}  // namespace quorvix
