// Little-endian integers that can live at any byte offset.
//
// The tool reads every multi-byte field little-endian, whatever the file's
// own data-encoding byte says, and records may start at odd offsets. Keeping
// the bytes as a plain array gives the types alignment 1 and makes the
// records trivially copyable, so a record can be memcpy'd out of the mapped
// file from any offset on any host without undefined behaviour.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace quorvix {

namespace byte_order_detail {
// The bytes as a host integer. On a little-endian host that is a plain
// copy, which the compiler turns into one load or register move; spelled
// as shifts and ors instead, it is often left as one step per byte once a
// record has been copied into registers.
template <class Int, std::size_t N>
constexpr Int from_little(const std::uint8_t (&bytes)[N]) {
    static_assert(sizeof(Int) == N);
    if constexpr (std::endian::native == std::endian::little) {
        if (!std::is_constant_evaluated()) {
            Int value;
            std::memcpy(&value, bytes, N);
            return value;
        }
    }
    Int value = 0;
    for (std::size_t i = N; i-- > 0;) value = static_cast<Int>(value << 8 | bytes[i]);
    return value;
}
}  // namespace byte_order_detail

class ul16 {
public:
    constexpr ul16() = default;
    constexpr ul16(std::uint16_t value)  // NOLINT(google-explicit-constructor)
        : bytes_{static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)} {}
    constexpr operator std::uint16_t() const {  // NOLINT(google-explicit-constructor)
        return byte_order_detail::from_little<std::uint16_t>(bytes_);
    }

private:
    std::uint8_t bytes_[2]{};
};

class ul32 {
public:
    constexpr ul32() = default;
    constexpr ul32(std::uint32_t value)  // NOLINT(google-explicit-constructor)
        : bytes_{static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                 static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)} {}
    constexpr operator std::uint32_t() const {  // NOLINT(google-explicit-constructor)
        return byte_order_detail::from_little<std::uint32_t>(bytes_);
    }

private:
    std::uint8_t bytes_[4]{};
};

// d_tag is the one signed field the tool reads.
class il32 {
public:
    constexpr il32() = default;
    constexpr il32(std::int32_t value)  // NOLINT(google-explicit-constructor)
        : raw_(static_cast<std::uint32_t>(value)) {}
    constexpr operator std::int32_t() const {  // NOLINT(google-explicit-constructor)
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(raw_));
    }

private:
    ul32 raw_;
};

static_assert(sizeof(ul16) == 2 && alignof(ul16) == 1);
static_assert(sizeof(ul32) == 4 && alignof(ul32) == 1);
static_assert(sizeof(il32) == 4 && alignof(il32) == 1);

}  // namespace quorvix
