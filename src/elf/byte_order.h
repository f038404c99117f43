// Little-endian integers that can live at any byte offset.
//
// The tool reads every multi-byte field little-endian (the edit commands
// refuse big-endian files before they read anything else), and records may
// start at odd offsets. Keeping the bytes as a plain array gives the types
// alignment 1 and makes the records trivially copyable, so a record can be
// memcpy'd out of the mapped file from any offset on any host without
// undefined behaviour.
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
// A field narrower than its host type (three bytes) fills the low bytes.
template <class Int, std::size_t N>
constexpr Int from_little(const std::uint8_t (&bytes)[N]) {
    static_assert(N <= sizeof(Int));
    if constexpr (std::endian::native == std::endian::little) {
        if (!std::is_constant_evaluated()) {
            Int value = 0;
            std::memcpy(&value, bytes, N);
            return value;
        }
    }
    Int value = 0;
    for (std::size_t i = N; i-- > 0;) value = static_cast<Int>(value << 8 | bytes[i]);
    return value;
}
}  // namespace byte_order_detail

// An unsigned little-endian integer of N bytes (2, 3, 4 or 8) held in a
// host integer type wide enough for it.
template <class Host, std::size_t N>
class LittleEndian {
public:
    constexpr LittleEndian() = default;
    constexpr LittleEndian(Host value) {  // NOLINT(google-explicit-constructor)
        for (std::size_t i = 0; i < N; ++i) bytes_[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    constexpr operator Host() const {  // NOLINT(google-explicit-constructor)
        return byte_order_detail::from_little<Host>(bytes_);
    }

private:
    std::uint8_t bytes_[N]{};
};

using ul16 = LittleEndian<std::uint16_t, 2>;
// The symbol index of an ELF32 relocation: the upper three bytes of r_info.
using ul24 = LittleEndian<std::uint32_t, 3>;
using ul32 = LittleEndian<std::uint32_t, 4>;
using ul64 = LittleEndian<std::uint64_t, 8>;

// A signed little-endian integer (d_tag, r_addend), two's complement.
template <class Host>
class SignedLittleEndian {
public:
    using Unsigned = std::make_unsigned_t<Host>;
    constexpr SignedLittleEndian() = default;
    constexpr SignedLittleEndian(Host value)  // NOLINT(google-explicit-constructor)
        : raw_(static_cast<Unsigned>(value)) {}
    constexpr operator Host() const {  // NOLINT(google-explicit-constructor)
        return static_cast<Host>(static_cast<Unsigned>(raw_));
    }

private:
    LittleEndian<Unsigned, sizeof(Host)> raw_;
};

using il32 = SignedLittleEndian<std::int32_t>;
using il64 = SignedLittleEndian<std::int64_t>;

static_assert(sizeof(ul16) == 2 && alignof(ul16) == 1);
static_assert(sizeof(ul32) == 4 && alignof(ul32) == 1);
static_assert(sizeof(ul24) == 3 && alignof(ul24) == 1);
static_assert(sizeof(ul64) == 8 && alignof(ul64) == 1);
static_assert(sizeof(il32) == 4 && alignof(il32) == 1);
static_assert(sizeof(il64) == 8 && alignof(il64) == 1);

}  // namespace quorvix
