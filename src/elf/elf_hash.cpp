#include "elf/elf_hash.h"

#include <algorithm>

namespace quorvix {

// The SysV hashes of `names` into `hashes`. A name's hash is one chain of
// steps, each waiting on the one before, so names are hashed four side by
// side over the bytes all four have, and each then finishes its own tail;
// the four tails do not wait on one another either.
void elf_hash_names(std::span<const std::string_view> names, std::uint32_t* hashes) {
    auto bytes_of = [](std::string_view name) { return reinterpret_cast<const unsigned char*>(name.data()); };
    auto finish = [](std::uint32_t x, const unsigned char* at, const unsigned char* end) {
        for (; at != end; ++at) x = elf_hash_step(x, *at);
        return elf_hash_result(x);
    };
    std::size_t next = 0;
    for (; names.size() - next >= 4; next += 4) {
        const unsigned char* const p0 = bytes_of(names[next]);
        const unsigned char* const p1 = bytes_of(names[next + 1]);
        const unsigned char* const p2 = bytes_of(names[next + 2]);
        const unsigned char* const p3 = bytes_of(names[next + 3]);
        const std::size_t common = std::min({names[next].size(), names[next + 1].size(), names[next + 2].size(),
                                              names[next + 3].size()});
        std::uint32_t x0 = 0, x1 = 0, x2 = 0, x3 = 0;
        for (std::size_t k = 0; k < common; ++k) {
            x0 = elf_hash_step(x0, p0[k]);
            x1 = elf_hash_step(x1, p1[k]);
            x2 = elf_hash_step(x2, p2[k]);
            x3 = elf_hash_step(x3, p3[k]);
        }
        hashes[next] = finish(x0, p0 + common, p0 + names[next].size());
        hashes[next + 1] = finish(x1, p1 + common, p1 + names[next + 1].size());
        hashes[next + 2] = finish(x2, p2 + common, p2 + names[next + 2].size());
        hashes[next + 3] = finish(x3, p3 + common, p3 + names[next + 3].size());
    }
    for (; next < names.size(); ++next) hashes[next] = elf_hash(names[next]);
}

}  // namespace quorvix
