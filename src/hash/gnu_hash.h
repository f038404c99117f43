// The GNU symbol hash (DT_GNU_HASH tables) and the layout of such a table.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "elf/image.h"
#include "elf/records.h"

namespace quorvix {

// h = h * 33 + byte, from 5381, in 32 bits; each byte taken as 0..255.
inline std::uint32_t gnu_hash(std::string_view name) {
    std::uint32_t h = 5381;
    for (const char c : name) h = h * 33 + static_cast<unsigned char>(c);
    return h;
}

// The GNU hashes of `texts`, found in an image, into `hashes` (as many):
// those that may be read as the end of a block of 32 bytes (padded) four
// at a time in vectors, the others one by one.
void gnu_hash_texts(std::span<const Image::Text> texts, std::uint32_t* hashes);

// The table: a four-word header, bloom_size bloom words of the class's word
// (32 bits in ELF32, 64 in ELF64), nbuckets 32-bit bucket words, then one
// 32-bit chain word per hashed symbol (index symoffset and up). Positions
// are 64-bit so no count can wrap them.
template <class E>
struct GnuHashLayout {
    using BloomWord = typename E::Uint;
    static constexpr unsigned kBloomBits = E::word_bits;
    static constexpr std::uint64_t kBloomBytes = sizeof(BloomWord);

    FileOffset base = 0;
    std::uint32_t nbuckets = 0;
    std::uint32_t symoffset = 0;
    std::uint32_t bloom_size = 0;
    std::uint32_t bloom_shift = 0;

    FileOffset bloom_word(std::uint64_t i) const { return base + 16 + kBloomBytes * i; }
    FileOffset bucket_word(std::uint64_t b) const { return bloom_word(bloom_size) + 4 * b; }
    FileOffset chain_word(std::uint64_t index) const { return bucket_word(nbuckets) + 4 * (index - symoffset); }
    // Header, bloom words and buckets: everything before the chain words.
    std::uint64_t fixed_size() const { return 16 + kBloomBytes * bloom_size + 4 * std::uint64_t{nbuckets}; }

    // The bloom word and its two bits that a symbol of hash `h` sets.
    std::uint64_t bloom_index(std::uint32_t h) const { return (h / kBloomBits) % bloom_size; }
    BloomWord bloom_bits(std::uint32_t h) const {
        // A shift of 32 or more is refused before any table is judged.
        const std::uint32_t second = bloom_shift < 32 ? h >> bloom_shift : 0;
        return (BloomWord{1} << (h % kBloomBits)) | (BloomWord{1} << (second % kBloomBits));
    }
};

}  // namespace quorvix
