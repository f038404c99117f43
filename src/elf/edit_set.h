// A planned change to a file: the bytes to store and where. Planners read a
// file and return one; a command then applies it to a writable view of the
// file or to a copy of the file, and nothing else writes. A planner records
// only bytes whose value changes, so an empty set means "already right".
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "elf/byte_order.h"
#include "elf/byte_range.h"
#include "elf/image.h"

namespace quorvix {

class EditSet {
public:
    // Records `bytes` at `at`, unless `current` already holds them there.
    void store_changed(const Image& current, FileOffset at, std::string_view bytes);

    template <class Record>
    void store_record(const Image& current, FileOffset at, const Record& record) {
        static_assert(std::is_trivially_copyable_v<Record>);
        char raw[sizeof(Record)];
        std::memcpy(raw, &record, sizeof(Record));
        store_changed(current, at, std::string_view(raw, sizeof raw));
    }
    void store_word(const Image& current, FileOffset at, std::uint32_t value) {
        store_record(current, at, ul32(value));
    }
    void store_half(const Image& current, FileOffset at, std::uint16_t value) {
        store_record(current, at, ul16(value));
    }

    bool empty() const { return pieces_.empty(); }
    // From the first changed byte to the end of the last (empty when none).
    ByteRange span() const { return span_; }

    // Stores every piece, in the order recorded; checks first that all of
    // them fit, so a set that does not fit writes nothing and answers false.
    bool apply_to(Image& image) const;

    // The pieces of `later` after this set's own.
    void append(const EditSet& later);

private:
    struct Piece {
        FileOffset at;
        std::size_t data;  // where its bytes begin in data_
        std::size_t length;
    };
    std::vector<Piece> pieces_;
    std::string data_;
    ByteRange span_;
};

}  // namespace quorvix
