#include "hash/elf_hash.h"

#include "hash/gnu_hash.h"

#include <array>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace quorvix {

#if defined(__SSE2__) || defined(_M_X64)
namespace {

// Both hashes are taken from the 32 bytes that end where a text ends, the
// bytes before its start zeroed (kKeepLast), several texts at a time.
constexpr std::size_t kBlock = kQuickScan;
// The 32 bytes from kKeepLast + n keep the last n bytes of a block.
alignas(64) constexpr auto kKeepLast = [] {
    std::array<unsigned char, 2 * kBlock> keep{};
    for (std::size_t i = kBlock; i < keep.size(); ++i) keep[i] = 0xff;
    return keep;
}();

__m128i load(const void* at) { return _mm_loadu_si128(static_cast<const __m128i*>(at)); }

// The block of a padded text, as two halves.
struct Block {
    __m128i low, high;
};
Block block_of(const Image::Text& text) {
    const std::size_t n = text.text.size();
    const char* end = text.text.data() + n;
    return {_mm_and_si128(load(end - kBlock), load(kKeepLast.data() + n)),
            _mm_and_si128(load(end - kBlock / 2), load(kKeepLast.data() + n + kBlock / 2))};
}

// The SysV hash, eight padded texts (those at texts[at[0..7]]) side by side
// as two vectors of four: byte k of four blocks as one vector of four
// 32-bit lanes. A step over a zero byte leaves a lane at 0 as it is, so
// every lane's hash comes out at the last step, whatever its length, with no
// step asking whether its text has ended. Each step waits for the one before
// it in its lane; the two vectors' steps do not wait for each other, so that
// they run interleaved. Each hash goes to its text's index in `hashes`.
void elf_hash_eight(const Image::Text* texts, const std::size_t* at, std::uint32_t* hashes) {
    const __m128i zero = _mm_setzero_si128();
    __m128i low[8], high[8];
    std::size_t most = 0;
    for (int i = 0; i < 8; ++i) {
        const Block block = block_of(texts[at[i]]);
        low[i] = block.low;
        high[i] = block.high;
        // The lengths are unrelated: the longest is taken without a branch.
        const std::size_t n = texts[at[i]].text.size();
        most = most ^ ((most ^ n) & (0 - static_cast<std::size_t>(most < n)));
    }
    __m128i h[2] = {zero, zero};
    // Inlined, or each step waits for a call. The step carries the value
    // before its fold (elf_hash_step).
    auto step = [&](int v, __m128i c) QUORVIX_ALWAYS_INLINE {
        h[v] = _mm_add_epi32(
            _mm_xor_si128(_mm_slli_epi32(h[v], 4), _mm_and_si128(_mm_srli_epi32(h[v], 20), _mm_set1_epi32(0xf00))), c);
    };
    // Bytes k to k + 3 of the four blocks of each vector, four bytes of
    // each block: four steps of both.
    auto four_steps = [&](__m128i first, __m128i second) QUORVIX_ALWAYS_INLINE {
        const __m128i first_low = _mm_unpacklo_epi8(first, zero), first_high = _mm_unpackhi_epi8(first, zero);
        const __m128i second_low = _mm_unpacklo_epi8(second, zero), second_high = _mm_unpackhi_epi8(second, zero);
        step(0, _mm_unpacklo_epi16(first_low, zero));
        step(1, _mm_unpacklo_epi16(second_low, zero));
        step(0, _mm_unpackhi_epi16(first_low, zero));
        step(1, _mm_unpackhi_epi16(second_low, zero));
        step(0, _mm_unpacklo_epi16(first_high, zero));
        step(1, _mm_unpacklo_epi16(second_high, zero));
        step(0, _mm_unpackhi_epi16(first_high, zero));
        step(1, _mm_unpackhi_epi16(second_high, zero));
    };
    // Group `k` (0 to 3) of one half of four blocks: byte j of the four side
    // by side, for j from 4k to 4k + 3. Made as it is used, so that few
    // vectors are held at once.
    auto group = [&](const __m128i* four, int k) QUORVIX_ALWAYS_INLINE {
        const __m128i ab = k < 2 ? _mm_unpacklo_epi8(four[0], four[1]) : _mm_unpackhi_epi8(four[0], four[1]);
        const __m128i cd = k < 2 ? _mm_unpacklo_epi8(four[2], four[3]) : _mm_unpackhi_epi8(four[2], four[3]);
        return k % 2 == 0 ? _mm_unpacklo_epi16(ab, cd) : _mm_unpackhi_epi16(ab, cd);
    };
    // The groups of one half of the blocks, from group `from` (0 to 3) on,
    // of blocks 0 to 3 and of blocks 4 to 7.
    auto half = [&](const __m128i* blocks, std::size_t from) QUORVIX_ALWAYS_INLINE {
        switch (from) {
            case 0: four_steps(group(blocks, 0), group(blocks + 4, 0)); [[fallthrough]];
            case 1: four_steps(group(blocks, 1), group(blocks + 4, 1)); [[fallthrough]];
            case 2: four_steps(group(blocks, 2), group(blocks + 4, 2)); [[fallthrough]];
            default: four_steps(group(blocks, 3), group(blocks + 4, 3));
        }
    };
    // The groups before the longest text's first byte hold only zeros.
    const std::size_t first_group = (kBlock - most) / 4;
    if (first_group < 4) {
        half(low, first_group);
        half(high, 0);
    } else {
        half(high, first_group - 4);
    }
    alignas(16) std::uint32_t lanes[8];
    for (std::size_t v = 0; v < 2; ++v) {
        const __m128i folded = _mm_xor_si128(h[v], _mm_and_si128(_mm_srli_epi32(h[v], 24), _mm_set1_epi32(0xf0)));
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes + 4 * v), _mm_and_si128(folded, _mm_set1_epi32(0x0fffffff)));
    }
    for (int i = 0; i < 8; ++i) hashes[at[i]] = lanes[i];
}

// The GNU hash is linear in the bytes: in 32 bits, the hash of n bytes c[i]
// is 5381 * 33^n plus the sum of c[i] * 33^(n - 1 - i); over a block whose
// bytes before the text are zero, the sum of byte j times 33^(31 - j). Each
// power is split in two 16-bit halves (the low one signed, the high one
// then taken modulo 2^16), and the bytes, as 16-bit words, are multiplied
// by the halves pairwise and summed (pmaddwd): low + (high << 16) is the
// sum in 32 bits.
struct PowerHalves {
    alignas(16) std::array<std::int16_t, kBlock> low, high;
};
constexpr PowerHalves kPowers = [] {
    PowerHalves halves{};
    std::uint32_t power = 1;  // 33^(31 - j), from j = 31 down
    for (std::size_t j = kBlock; j-- > 0;) {
        const auto low = static_cast<std::int16_t>(static_cast<std::uint16_t>(power & 0xffff));
        halves.low[j] = low;
        halves.high[j] =
            static_cast<std::int16_t>(static_cast<std::uint16_t>((power - static_cast<std::uint32_t>(low)) >> 16));
        power *= 33;
    }
    return halves;
}();
// 5381 * 33^n, for n below 32.
constexpr auto kGnuStarts = [] {
    std::array<std::uint32_t, kBlock> starts{};
    std::uint32_t start = 5381;
    for (std::uint32_t& s : starts) {
        s = start;
        start *= 33;
    }
    return starts;
}();

// The four 32-bit parts of the sum of a padded text's block (their sum is
// the hash less 5381 * 33^n).
__m128i gnu_parts(const Image::Text& text) {
    const __m128i zero = _mm_setzero_si128();
    const Block block = block_of(text);
    const __m128i words[4] = {_mm_unpacklo_epi8(block.low, zero), _mm_unpackhi_epi8(block.low, zero),
                              _mm_unpacklo_epi8(block.high, zero), _mm_unpackhi_epi8(block.high, zero)};
    __m128i low = zero, high = zero;
    for (std::size_t k = 0; k < 4; ++k) {
        low = _mm_add_epi32(low, _mm_madd_epi16(words[k], load(kPowers.low.data() + 8 * k)));
        high = _mm_add_epi32(high, _mm_madd_epi16(words[k], load(kPowers.high.data() + 8 * k)));
    }
    return _mm_add_epi32(low, _mm_slli_epi32(high, 16));
}

// The GNU hash of four padded texts, those at texts[at[0..3]], each to its
// index in `hashes`: the parts of the four summed side by side.
void gnu_hash_four(const Image::Text* texts, const std::size_t* at, std::uint32_t* hashes) {
    const __m128i a = gnu_parts(texts[at[0]]), b = gnu_parts(texts[at[1]]);
    const __m128i c = gnu_parts(texts[at[2]]), d = gnu_parts(texts[at[3]]);
    // [a0 + a2, b0 + b2, a1 + a3, b1 + b3] and the same of c and d; then
    // the sums of each.
    const __m128i ab = _mm_add_epi32(_mm_unpacklo_epi32(a, b), _mm_unpackhi_epi32(a, b));
    const __m128i cd = _mm_add_epi32(_mm_unpacklo_epi32(c, d), _mm_unpackhi_epi32(c, d));
    alignas(16) std::uint32_t sums[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(sums),
                    _mm_add_epi32(_mm_unpacklo_epi64(ab, cd), _mm_unpackhi_epi64(ab, cd)));
    for (int i = 0; i < 4; ++i) hashes[at[i]] = sums[i] + kGnuStarts[texts[at[i]].text.size()];
}

// The padded texts `hash` takes `Group` at a time, by their indices; the
// others, and the last few, one by one (`one`).
template <std::size_t kGroup, class Hash, class One>
void in_groups(std::span<const Image::Text> texts, Hash hash, One one) {
    std::size_t waiting[kGroup];
    std::size_t count = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (!texts[i].padded) {
            one(i);
            continue;
        }
        waiting[count++] = i;
        if (count == kGroup) {
            hash(waiting);
            count = 0;
        }
    }
    for (std::size_t k = 0; k < count; ++k) one(waiting[k]);
}

}  // namespace

void elf_hash_texts(std::span<const Image::Text> texts, std::uint32_t* hashes) {
    in_groups<8>(
        texts, [&](const std::size_t* at) { elf_hash_eight(texts.data(), at, hashes); },
        [&](std::size_t i) { hashes[i] = elf_hash(texts[i].text); });
}
void gnu_hash_texts(std::span<const Image::Text> texts, std::uint32_t* hashes) {
    in_groups<4>(
        texts, [&](const std::size_t* at) { gnu_hash_four(texts.data(), at, hashes); },
        [&](std::size_t i) { hashes[i] = gnu_hash(texts[i].text); });
}
#else
void elf_hash_texts(std::span<const Image::Text> texts, std::uint32_t* hashes) {
    for (std::size_t i = 0; i < texts.size(); ++i) hashes[i] = elf_hash(texts[i].text);
}
void gnu_hash_texts(std::span<const Image::Text> texts, std::uint32_t* hashes) {
    for (std::size_t i = 0; i < texts.size(); ++i) hashes[i] = gnu_hash(texts[i].text);
}
#endif

}  // namespace quorvix
