// Lets the test suite hand its fixture files to the fuzzers as seeds: with
// QUORVIX_FUZZ_SEED_DIR set, every in-memory image and every file a test
// writes for the tool is also saved there, named by its contents.
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/elf_builder.h"

namespace quorvix::test {

void offer_as_fuzz_seed(const Bytes& bytes);

// FNV-1a, 64 bits, of `size` bytes: names seeds, and fixtures
// (support/fixture_cache.h), by their contents.
std::uint64_t fnv1a(const void* data, std::size_t size);

}  // namespace quorvix::test
