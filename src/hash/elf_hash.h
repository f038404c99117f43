// The SysV symbol hash. The report and the rebuild both place names with
// hash_bucket, so a table the rebuild writes never shows a mark.
#pragma once

#include <cstdint>
#include <string_view>

namespace quorvix {

// The SysV ELF hash of a name (its bytes, without the terminating NUL),
// each byte taken as 0..255. The result is always below 0x10000000.
std::uint32_t elf_hash(std::string_view name);

// The bucket whose chain should hold `name`. `nbucket` must not be 0.
std::uint32_t hash_bucket(std::string_view name, std::uint32_t nbucket);

}  // namespace quorvix
