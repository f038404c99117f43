#include "hash/elf_hash.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace quorvix {

#if defined(__SSE2__) || defined(_M_X64)
namespace {

// Four texts of fewer than 32 bytes, each with 32 readable bytes, hashed
// side by side: byte k of the four as one vector of four 32-bit lanes. A
// lane's hash is taken when k reaches its text's length; the bytes past the
// end change only what is no longer taken.
void hash_four(const Image::Text* texts, std::uint32_t* hashes) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i fold = _mm_set1_epi32(0xf00);
    const __m128i one = _mm_set1_epi32(1);
    const __m128i ends = _mm_set_epi32(static_cast<int>(texts[3].text.size()), static_cast<int>(texts[2].text.size()),
                                       static_cast<int>(texts[1].text.size()), static_cast<int>(texts[0].text.size()));
    // The lengths are unrelated: taken without a branch.
    auto larger = [](std::size_t a, std::size_t b) { return a ^ ((a ^ b) & (0 - static_cast<std::size_t>(a < b))); };
    const std::size_t most =
        larger(larger(texts[0].text.size(), texts[1].text.size()), larger(texts[2].text.size(), texts[3].text.size()));
    __m128i x = zero, taken = zero, at = zero;
    auto step = [&](__m128i c) {
        taken = _mm_or_si128(taken, _mm_and_si128(_mm_cmpeq_epi32(at, ends), x));
        x = _mm_add_epi32(_mm_xor_si128(_mm_slli_epi32(x, 4), _mm_and_si128(_mm_srli_epi32(x, 20), fold)), c);
        at = _mm_add_epi32(at, one);
    };
    // Bytes k to k + 3 of the four texts, four bytes of each: four steps.
    auto four_steps = [&](__m128i bytes) {
        const __m128i low = _mm_unpacklo_epi8(bytes, zero), high = _mm_unpackhi_epi8(bytes, zero);
        step(_mm_unpacklo_epi16(low, zero));
        step(_mm_unpackhi_epi16(low, zero));
        step(_mm_unpacklo_epi16(high, zero));
        step(_mm_unpackhi_epi16(high, zero));
    };
    for (std::size_t from = 0; from < most; from += 16) {
        auto load = [&](int i) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(texts[i].text.data() + from));
        };
        const __m128i a = load(0), b = load(1), c = load(2), d = load(3);
        const __m128i ab_low = _mm_unpacklo_epi8(a, b), cd_low = _mm_unpacklo_epi8(c, d);
        four_steps(_mm_unpacklo_epi16(ab_low, cd_low));
        if (from + 4 >= most) break;
        four_steps(_mm_unpackhi_epi16(ab_low, cd_low));
        if (from + 8 >= most) break;
        const __m128i ab_high = _mm_unpackhi_epi8(a, b), cd_high = _mm_unpackhi_epi8(c, d);
        four_steps(_mm_unpacklo_epi16(ab_high, cd_high));
        if (from + 12 >= most) break;
        four_steps(_mm_unpackhi_epi16(ab_high, cd_high));
    }
    __m128i h = _mm_or_si128(taken, _mm_and_si128(_mm_cmpeq_epi32(at, ends), x));
    h = _mm_and_si128(_mm_xor_si128(h, _mm_and_si128(_mm_srli_epi32(h, 24), _mm_set1_epi32(0xf0))),
                      _mm_set1_epi32(0x0fffffff));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(hashes), h);
}

}  // namespace

void elf_hash_texts(std::span<const Image::Text> texts, std::uint32_t* hashes) {
    std::size_t waiting[4];
    Image::Text four[4];
    std::size_t count = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (!texts[i].padded) {
            hashes[i] = elf_hash(texts[i].text);
            continue;
        }
        waiting[count] = i;
        four[count++] = texts[i];
        if (count == 4) {
            std::uint32_t found[4];
            hash_four(four, found);
            for (std::size_t k = 0; k < 4; ++k) hashes[waiting[k]] = found[k];
            count = 0;
        }
    }
    for (std::size_t k = 0; k < count; ++k) hashes[waiting[k]] = elf_hash(four[k].text);
}
#else
void elf_hash_texts(std::span<const Image::Text> texts, std::uint32_t* hashes) {
    for (std::size_t i = 0; i < texts.size(); ++i) hashes[i] = elf_hash(texts[i].text);
}
#endif

}  // namespace quorvix
