// Addresses as the loader sees them, turned into file offsets through the
// PT_LOAD segment that holds them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "elf/image.h"
#include "elf/records.h"

namespace quorvix {

template <class E = ELF32LE>
class LoadMap {
public:
    // The PT_LOAD headers that lie inside the file, in table order.
    explicit LoadMap(const Image& image);

    // Where the `length` bytes at `address` lie in the file: absent unless
    // they lie in the file-backed part of one loaded segment, or of segments
    // that follow one another without a gap in the file and in memory alike
    // (each ending where the next begins, in both, with no zero-filled part
    // between), and inside the file. Tools that add a segment before the
    // first one leave tables that run from it into the next.
    std::optional<FileOffset> file_offset(typename E::Uint address, std::uint64_t length) const;

    const std::vector<ElfPhdr<E>>& segments() const { return loads_; }

private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    const Image* image_;
    std::vector<ElfPhdr<E>> loads_;
    // For each of loads_, the one whose file-backed part begins where its
    // own ends, in the file and in memory alike, when it has no zero-filled
    // part; else kNone.
    std::vector<std::size_t> next_;
};

}  // namespace quorvix
