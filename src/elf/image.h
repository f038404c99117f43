// The one gate through which the mapped file is read (and, for the hash
// rebuild, written). Offsets and counts in the file are untrusted: every
// access checks that the bytes lie wholly inside the view and answers
// "absent" (an empty optional, false) when they do not.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>

#include "elf/byte_order.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace quorvix {

// For functions that only give the processor a hint (a prefetch): inlined
// where they are called. GCC finds that such a function has no effect, and
// drops the calls to it that it has not inlined by then, loops and all.
#if defined(__GNUC__)
#define QUORVIX_ALWAYS_INLINE __attribute__((always_inline))
#else
#define QUORVIX_ALWAYS_INLINE
#endif

// A position in the file. 64 bits wide so that a 32-bit offset plus a
// 32-bit index or length can never wrap back into the file.
using FileOffset = std::uint64_t;

// Records of one table, checked once as a whole: every index below size()
// lies wholly in the file, so the entries are handed out without a check
// each. Copies, as Image::read makes them.
template <class Record>
class RecordSpan {
public:
    RecordSpan() = default;
    RecordSpan(const std::byte* data, std::size_t size) : data_(data), size_(size) {}

    std::size_t size() const { return size_; }
    // A hint that record `index` (below size()) will be read soon.
    QUORVIX_ALWAYS_INLINE void prefetch(std::size_t index) const { __builtin_prefetch(data_ + index * sizeof(Record)); }
    Record operator[](std::size_t index) const {
        Record record;
        std::memcpy(&record, data_ + index * sizeof(Record), sizeof(Record));
        return record;
    }

private:
    const std::byte* data_ = nullptr;
    std::size_t size_ = 0;
};

// Most names are short: the first bytes of a text are searched for its NUL
// in one go, inline, and only a longer text is searched by a call.
inline constexpr std::size_t kQuickScan = 32;

// Where the first NUL lies among the kQuickScan bytes at `text`, all of
// which must be readable; -1 when there is none.
inline int nul_in_quick_scan(const char* text) {
#if defined(__SSE2__) || defined(_M_X64)
    const __m128i zero = _mm_setzero_si128();
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 16));
    const auto found = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(low, zero))) |
                       static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(high, zero))) << 16;
    return found != 0 ? std::countr_zero(found) : -1;
#else
    const void* nul = std::memchr(text, 0, kQuickScan);
    return nul != nullptr ? static_cast<int>(static_cast<const char*>(nul) - text) : -1;
#endif
}

class Image {
public:
    Image() = default;
    Image(std::byte* base, std::uint64_t size) : base_(base), size_(base ? size : 0) {}

    bool is_null() const { return base_ == nullptr; }
    std::uint64_t size() const { return size_; }

    bool contains(FileOffset offset, std::uint64_t length) const { return offset <= size_ && length <= size_ - offset; }

    // A copy of the record at `offset`, or absent when it does not fit.
    template <class Record>
    std::optional<Record> read(FileOffset offset) const {
        static_assert(std::is_trivially_copyable_v<Record>);
        if (!contains(offset, sizeof(Record))) return std::nullopt;
        Record record;
        std::memcpy(&record, base_ + offset, sizeof(Record));
        return record;
    }

    // Record `index` of a table of fixed-size records starting at `table`.
    template <class Record>
    std::optional<Record> read_entry(FileOffset table, std::uint64_t index) const {
        return read<Record>(table + index * sizeof(Record));
    }

    // The first `count` records of the table at `table`, or as many of them
    // as lie wholly in the file.
    template <class Record>
    RecordSpan<Record> records_at(FileOffset table, std::uint64_t count) const {
        static_assert(std::is_trivially_copyable_v<Record>);
        if (table >= size_) return {};
        const std::uint64_t in_file = std::min<std::uint64_t>(count, (size_ - table) / sizeof(Record));
        return RecordSpan<Record>(base_ + table, static_cast<std::size_t>(in_file));
    }

    std::optional<std::uint8_t> byte_at(FileOffset offset) const {
        if (!contains(offset, 1)) return std::nullopt;
        return static_cast<std::uint8_t>(base_[offset]);
    }
    std::optional<std::uint16_t> half_at(FileOffset offset) const {
        const auto value = read<ul16>(offset);
        if (!value) return std::nullopt;
        return static_cast<std::uint16_t>(*value);
    }
    std::optional<std::uint32_t> word_at(FileOffset offset) const {
        const auto value = read<ul32>(offset);
        if (!value) return std::nullopt;
        return static_cast<std::uint32_t>(*value);
    }

    // A text found in the view. `padded`: it is shorter than kQuickScan
    // bytes, and the kQuickScan bytes from its start and the kQuickScan
    // bytes before it lie in the view, so that it may be copied as a block
    // of that size, or read as the end of such a block (which a text in the
    // file header could not be).
    struct Text {
        std::string_view text;
        bool padded = false;
    };

    // The NUL-terminated text at `offset`, without its NUL; absent when it
    // starts outside the view or reaches the end of the view unterminated.
    std::optional<Text> text_at(FileOffset offset) const {
        Text text;
        if (!read_text(offset, text)) return std::nullopt;
        return text;
    }
    // The same into `text`, false when absent: for a loop over many texts,
    // where an optional was put together on the stack and read back whole,
    // which waits for the stores.
    bool read_text(FileOffset offset, Text& text) const {
        if (offset >= size_) return false;
        const auto* start = reinterpret_cast<const char*>(base_ + offset);
        if (size_ - offset >= kQuickScan) {
            if (const int length = nul_in_quick_scan(start); length >= 0) {
                text.text = std::string_view(start, static_cast<std::size_t>(length));
                text.padded = offset >= kQuickScan;
                return true;
            }
        }
        const void* nul = std::memchr(start, 0, static_cast<std::size_t>(size_ - offset));
        if (nul == nullptr) return false;
        text.text = std::string_view(start, static_cast<std::size_t>(static_cast<const char*>(nul) - start));
        text.padded = false;
        return true;
    }
    // `text` (a view into this image or elsewhere) as a Text: padded only
    // when it lies in this view as a Text of text_at would be.
    Text text_of(std::string_view text) const {
        const auto* begin = reinterpret_cast<const char*>(base_);
        const std::less<const char*> before;
        if (text.size() >= kQuickScan || before(text.data(), begin) || !before(text.data(), begin + size_)) {
            return Text{text};
        }
        const auto offset = static_cast<std::uint64_t>(text.data() - begin);
        return Text{text, offset >= kQuickScan && size_ - offset >= kQuickScan};
    }
    std::optional<std::string_view> string_at(FileOffset offset) const {
        const auto found = text_at(offset);
        if (!found) return std::nullopt;
        return found->text;
    }

    // A hint that the bytes at `offset` will be read soon, so that their
    // cache miss overlaps with other work; nothing is read.
    QUORVIX_ALWAYS_INLINE void prefetch(FileOffset offset) const {
        if (offset < size_) __builtin_prefetch(base_ + offset);
    }

    // The raw bytes [offset, offset + length), or absent.
    std::optional<std::string_view> bytes_at(FileOffset offset, std::uint64_t length) const;

    // Stores a little-endian word, or raw bytes; false (and nothing written)
    // when they do not fit. Only planned edits write (EditSet), through a
    // writable view or a copy of the file.
    bool store_word(FileOffset offset, std::uint32_t value);
    bool store_bytes(FileOffset offset, std::string_view bytes);

private:
    std::byte* base_ = nullptr;
    std::uint64_t size_ = 0;
};

// Where an absent text stands in a line of output.
inline constexpr std::string_view kAbsentText = "(null)";

inline std::string_view or_null(std::optional<std::string_view> text) { return text ? *text : kAbsentText; }
inline Image::Text or_null(std::optional<Image::Text> text) { return text ? *text : Image::Text{kAbsentText}; }

// A name at `offset` within a string table that may itself be absent.
inline std::optional<std::string_view> string_in_table(const Image& image, std::optional<FileOffset> table,
                                                       std::uint32_t offset) {
    if (!table) return std::nullopt;
    return image.string_at(*table + offset);
}
inline std::optional<Image::Text> text_in_table(const Image& image, std::optional<FileOffset> table,
                                                std::uint32_t offset) {
    if (!table) return std::nullopt;
    return image.text_at(*table + offset);
}

}  // namespace quorvix
