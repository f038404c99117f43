/*
 * Out-of-line accessors of Image. Each checks with contains that the whole span lies in the view
 * before touching it, so a span that does not fit answers absent or false and nothing is read or
 * written.
 */
#include "elf/image.h"

#include "elf/byte_order.h"

namespace quorvix {

std::optional<std::string_view> Image::bytes_at(FileOffset offset, std::uint64_t length) const {
    if (!contains(offset, length)) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(base_ + offset), static_cast<std::size_t>(length));
}

bool Image::store_word(FileOffset offset, std::uint32_t value) {
    if (!contains(offset, 4)) return false;
    // ul32 holds the value in little-endian order, so the stored bytes do not depend on the host's
    // order.
    const ul32 little_endian(value);
    std::memcpy(base_ + offset, &little_endian, sizeof little_endian);
    return true;
}

bool Image::store_bytes(FileOffset offset, std::string_view bytes) {
    if (!contains(offset, bytes.size())) return false;
    if (!bytes.empty()) std::memcpy(base_ + offset, bytes.data(), bytes.size());
    return true;
}

}  // namespace quorvix
