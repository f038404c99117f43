#include "elf/elf_hash.h"

#include <algorithm>
#include <array>

namespace quorvix {

// The SysV hashes of `names` into `hashes`. A name's hash is one chain of
// steps, each waiting on the one before, so four names are hashed side by
// side, in about the time of one: a lane whose name ends takes the next
// name, and once none is left the lanes still running finish one by one.
void elf_hash_names(std::span<const std::string_view> names, std::uint32_t* hashes) {
    struct Lane {
        const unsigned char* at = nullptr;
        std::size_t left = 0;
        std::uint32_t hash = 0;
        std::size_t name = 0;
    };
    auto bytes_of = [](std::string_view name) { return reinterpret_cast<const unsigned char*>(name.data()); };
    std::array<Lane, 4> lanes;
    std::size_t next = 0;
    if (names.size() >= lanes.size()) {
        for (Lane& lane : lanes) {
            lane = {bytes_of(names[next]), names[next].size(), 0, next};
            ++next;
        }
        for (bool all_running = true; all_running;) {
            std::size_t steps = lanes[0].left;
            for (const Lane& lane : lanes) steps = std::min(steps, lane.left);
            std::uint32_t h0 = lanes[0].hash, h1 = lanes[1].hash, h2 = lanes[2].hash, h3 = lanes[3].hash;
            const unsigned char *p0 = lanes[0].at, *p1 = lanes[1].at, *p2 = lanes[2].at, *p3 = lanes[3].at;
            for (std::size_t k = 0; k < steps; ++k) {
                h0 = elf_hash_step(h0, p0[k]);
                h1 = elf_hash_step(h1, p1[k]);
                h2 = elf_hash_step(h2, p2[k]);
                h3 = elf_hash_step(h3, p3[k]);
            }
            lanes[0].hash = h0, lanes[1].hash = h1, lanes[2].hash = h2, lanes[3].hash = h3;
            for (Lane& lane : lanes) {
                lane.at += steps;
                lane.left -= steps;
                if (lane.left > 0) continue;
                hashes[lane.name] = elf_hash_result(lane.hash);
                if (next == names.size()) {
                    all_running = false;
                    lane.name = names.size();  // done
                    continue;
                }
                lane = {bytes_of(names[next]), names[next].size(), 0, next};
                ++next;
            }
        }
    }
    for (Lane& lane : lanes) {
        if (next > 0 && lane.name < names.size()) {
            for (; lane.left > 0; --lane.left) lane.hash = elf_hash_step(lane.hash, *lane.at++);
            hashes[lane.name] = elf_hash_result(lane.hash);
        }
    }
    for (; next < names.size(); ++next) hashes[next] = elf_hash(names[next]);
}

}  // namespace quorvix
