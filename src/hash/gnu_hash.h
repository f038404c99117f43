// The GNU symbol hash (DT_GNU_HASH tables) and the layout of such a table.
#pragma once

#include <cstdint>
#include <string_view>

#include "elf/image.h"

namespace quorvix {

// h = h * 33 + byte, from 5381, in 32 bits; each byte taken as 0..255.
inline std::uint32_t gnu_hash(std::string_view name) {
    std::uint32_t h = 5381;
    for (const char c : name) h = h * 33 + static_cast<unsigned char>(c);
    return h;
}

// The table: a four-word header, bloom_size 32-bit bloom words (ELF32),
// nbuckets bucket words, then one chain word per hashed symbol (index
// symoffset and up). Positions are 64-bit so no count can wrap them.
struct GnuHashLayout {
    FileOffset base = 0;
    std::uint32_t nbuckets = 0;
    std::uint32_t symoffset = 0;
    std::uint32_t bloom_size = 0;
    std::uint32_t bloom_shift = 0;

    FileOffset bloom_word(std::uint64_t i) const { return base + 16 + 4 * i; }
    FileOffset bucket_word(std::uint64_t b) const { return bloom_word(bloom_size) + 4 * b; }
    FileOffset chain_word(std::uint64_t index) const { return bucket_word(nbuckets) + 4 * (index - symoffset); }
    // Header, bloom words and buckets: everything before the chain words.
    std::uint64_t fixed_size() const { return 16 + 4 * (std::uint64_t{bloom_size} + nbuckets); }

    // The bloom word and its two bits that a symbol of hash `h` sets.
    std::uint64_t bloom_index(std::uint32_t h) const { return (h / 32) % bloom_size; }
    std::uint32_t bloom_bits(std::uint32_t h) const {
        // A shift of 32 or more is refused before any table is judged.
        const std::uint32_t second = bloom_shift < 32 ? h >> bloom_shift : 0;
        return (1u << (h % 32)) | (1u << (second % 32));
    }
};

}  // namespace quorvix
