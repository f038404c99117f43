// Spans of the file, and the one overlap check every change to the file
// makes before it is written.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "elf/image.h"

namespace quorvix {

// Bytes [begin, end) of the file; empty when end <= begin.
struct ByteRange {
    FileOffset begin = 0;
    FileOffset end = 0;

    static ByteRange of(FileOffset at, std::uint64_t length) { return {at, at + length}; }
    bool empty() const { return end <= begin; }
    bool overlaps(const ByteRange& other) const {
        return !empty() && !other.empty() && begin < other.end && other.begin < end;
    }
};

// A table of the file by what it is, for the line that names it.
struct NamedRange {
    std::string_view what;
    ByteRange range;
};

// The first of `tables` that shares a byte with `range`, if any.
inline std::optional<std::string_view> first_overlap(const ByteRange& range, std::span<const NamedRange> tables) {
    for (const NamedRange& table : tables) {
        if (range.overlaps(table.range)) return table.what;
    }
    return std::nullopt;
}

}  // namespace quorvix
