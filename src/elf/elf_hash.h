// The SysV symbol hash. The report and the rebuild both place names with
// hash_bucket, so a table the rebuild writes never shows a mark.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "elf/image.h"

namespace quorvix {

// The hash one byte further on, except that the top four bits are left in
// place: the textbook step folds them into bits 4 to 7 and then clears them,
// but they only ever move up from there and out of the word, so the low 28
// bits of every step come out the same, and one mask at the end clears them
// once. That is one operation less on the chain that each byte waits for.
inline std::uint32_t elf_hash_step(std::uint32_t h, unsigned char c) {
    h = (h << 4) + c;
    return h ^ ((h >> 24) & 0xf0u);
}

// What the steps leave, as the hash.
inline std::uint32_t elf_hash_result(std::uint32_t h) { return h & 0x0fffffffu; }

// The SysV ELF hash of a name (its bytes, without the terminating NUL),
// each byte taken as 0..255. The result is always below 0x10000000.
inline std::uint32_t elf_hash(std::string_view name) {
    std::uint32_t h = 0;
    for (const char c : name) h = elf_hash_step(h, static_cast<unsigned char>(c));
    return elf_hash_result(h);
}

// The hashes of two names at once. Each byte's step waits for the step
// before it, so one name is hashed at the pace of that chain of operations;
// the two names' chains are independent, and stepped side by side they
// overlap. Names of one table are of similar lengths, so most of both is
// hashed together.
inline void elf_hash_pair(std::string_view a, std::string_view b, std::uint32_t& hash_a, std::uint32_t& hash_b) {
    const std::size_t both = a.size() < b.size() ? a.size() : b.size();
    std::uint32_t ha = 0;
    std::uint32_t hb = 0;
    std::size_t i = 0;
    for (; i + 2 <= both; i += 2) {
        ha = elf_hash_step(ha, static_cast<unsigned char>(a[i]));
        hb = elf_hash_step(hb, static_cast<unsigned char>(b[i]));
        ha = elf_hash_step(ha, static_cast<unsigned char>(a[i + 1]));
        hb = elf_hash_step(hb, static_cast<unsigned char>(b[i + 1]));
    }
    if (i < both) {
        ha = elf_hash_step(ha, static_cast<unsigned char>(a[i]));
        hb = elf_hash_step(hb, static_cast<unsigned char>(b[i]));
    }
    for (std::size_t j = both; j < a.size(); ++j) ha = elf_hash_step(ha, static_cast<unsigned char>(a[j]));
    for (std::size_t j = both; j < b.size(); ++j) hb = elf_hash_step(hb, static_cast<unsigned char>(b[j]));
    hash_a = elf_hash_result(ha);
    hash_b = elf_hash_result(hb);
}

// The bucket whose chain should hold `name`. `nbucket` must not be 0.
inline std::uint32_t hash_bucket(std::string_view name, std::uint32_t nbucket) { return elf_hash(name) % nbucket; }

// A name and its hash, found in the one pass over its bytes that also
// finds its end.
struct HashedName {
    std::string_view name;
    std::uint32_t hash = 0;
};

// The NUL-terminated name at `offset` and its hash; absent as for
// Image::string_at.
inline std::optional<HashedName> hashed_name_at(const Image& image, FileOffset offset) {
    std::uint32_t h = 0;
    const auto name = image.scan_string_at(offset, [&h](unsigned char c) { h = elf_hash_step(h, c); });
    if (!name) return std::nullopt;
    return HashedName{*name, elf_hash_result(h)};
}

}  // namespace quorvix
