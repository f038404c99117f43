// The SysV symbol hash. The report and the rebuild both hash names here,
// so a table the rebuild writes never shows a mark. (elf_hash.cpp also
// hashes texts four at a time with the GNU hash, gnu_hash.h.)
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "elf/image.h"

namespace quorvix {

// The hash is carried from byte to byte as the value before its fold. The
// textbook step is h = (h << 4) + c, then the top four bits are folded into
// bits 4 to 7 and cleared. Those four bits move up out of the word at the
// next shift anyway, so clearing them can wait for the end; and the fold
// moved through that next shift is ((x >> 20) & 0xf00), which is computed
// beside the shift instead of after it: each byte then waits for four
// operations (shift, mask, xor, add) rather than five.
inline std::uint32_t elf_hash_step(std::uint32_t x, unsigned char c) { return ((x << 4) ^ ((x >> 20) & 0xf00u)) + c; }
// What the steps leave, folded and cleared once: the hash.
inline std::uint32_t elf_hash_result(std::uint32_t x) { return (x ^ ((x >> 24) & 0xf0u)) & 0x0fffffffu; }
// The SysV ELF hash of a name (its bytes, without the terminating NUL),
// each byte taken as 0..255. The result is always below 0x10000000.
inline std::uint32_t elf_hash(std::string_view name) {
    std::uint32_t h = 0;
    for (const char c : name) h = elf_hash_step(h, static_cast<unsigned char>(c));
    return elf_hash_result(h);
}

// The hashes of `texts`, found in an image, into `hashes` (as many). Those
// that may be read as the end of a block of 32 bytes (padded) are hashed
// four at a time in one vector, over as many bytes as the longest of the
// four has: a hash of each to its own end waits on a branch that guesses
// each name's length, and guesses wrong about as often as it runs. The
// others are hashed one by one.
void elf_hash_texts(std::span<const Image::Text> texts, std::uint32_t* hashes);

// The remainder of hashes divided by one bucket count, many times over: by
// two multiplications with a fixed-point inverse of the count, where a
// division would take several times as long (exact for every 32-bit hash
// and count: Lemire, Kaser and Kurz, "Faster remainder by direct
// computation", 2019).
class BucketOf {
public:
    // `nbucket` must not be 0.
    explicit BucketOf(std::uint32_t nbucket) : nbucket_(nbucket), inverse_(UINT64_MAX / nbucket + 1) {}

    std::uint32_t operator()(std::uint32_t hash) const {
#ifdef __SIZEOF_INT128__
        __extension__ using Wide = unsigned __int128;
        const std::uint64_t fraction = inverse_ * hash;
        return static_cast<std::uint32_t>((static_cast<Wide>(fraction) * nbucket_) >> 64);
#else
        return hash % nbucket_;
#endif
    }

private:
    std::uint32_t nbucket_;
    std::uint64_t inverse_;
};

// The bucket whose chain should hold `name`. `nbucket` must not be 0.
inline std::uint32_t hash_bucket(std::string_view name, std::uint32_t nbucket) { return elf_hash(name) % nbucket; }

}  // namespace quorvix
