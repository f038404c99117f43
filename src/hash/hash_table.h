// Where the words of a SysV hash section lie.
#pragma once

#include <cstdint>

#include "elf/image.h"

namespace quorvix {

// The section: nbucket, nchain, then nbucket bucket words, then nchain chain
// words. Positions are 64-bit, so no count taken from the file can wrap them.
struct HashTableLayout {
    FileOffset base = 0;
    std::uint32_t nbucket = 0;
    std::uint32_t nchain = 0;

    FileOffset bucket_word(std::uint64_t bucket) const { return base + 8 + 4 * bucket; }
    FileOffset chain_word(std::uint64_t index) const { return base + 8 + 4 * (std::uint64_t{nbucket} + index); }
    std::uint64_t size_in_bytes() const { return 8 + 4 * (std::uint64_t{nbucket} + nchain); }
};

}  // namespace quorvix
