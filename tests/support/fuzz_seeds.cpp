/*
 * Saves test images as fuzz seeds and supplies the 64-bit FNV-1a hash that names both seeds and
 * fixtures by their contents. Identical bytes always get the same name, so offering one image
 * twice rewrites one file.
 */
#include "support/fuzz_seeds.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace quorvix::test {
namespace {

// Seeds much larger than this only slow every mutation down.
constexpr std::size_t kLargestSeed = 64 * 1024;

}  // namespace

std::uint64_t fnv1a(const void* data, std::size_t size) {
    std::uint64_t hash = 0xcbf29ce484222325u;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // Each byte is XORed in before the multiply by the prime, the order that makes this FNV-1a
    // rather than FNV-1.
    for (std::size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 0x100000001b3u;
    return hash;
}

void offer_as_fuzz_seed(const Bytes& bytes) {
    const char* directory = std::getenv("QUORVIX_FUZZ_SEED_DIR");
    // An unset or empty directory, or an image over 64 KiB, writes nothing.
    if (directory == nullptr || *directory == '\0' || bytes.size() > kLargestSeed) return;
    char name[32];
    // "fixture-" plus 16 hex digits is 24 characters, so the name and its NUL fit in 32.
    std::snprintf(name, sizeof name, "fixture-%016llx",
                  static_cast<unsigned long long>(fnv1a(bytes.data(), bytes.size())));
    std::ofstream file(std::filesystem::path(directory) / name, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace quorvix::test
