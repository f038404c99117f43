#include "hash/elf_hash.h"

namespace quorvix {

std::uint32_t elf_hash(std::string_view name) {
    std::uint32_t h = 0;
    for (const char c : name) {
        h = (h << 4) + static_cast<unsigned char>(c);
        const std::uint32_t g = h & 0xf0000000u;
        // Without a branch: with g of 0 both steps leave h as it is.
        h = (h ^ (g >> 24)) & ~g;
    }
    return h;
}

std::uint32_t hash_bucket(std::string_view name, std::uint32_t nbucket) { return elf_hash(name) % nbucket; }

}  // namespace quorvix
