#include "elf/edit_set.h"

#include <algorithm>
#include <bit>
#include <utility>

namespace quorvix {

void EditSet::add_piece(FileOffset at, std::size_t source, std::size_t data, std::size_t length) {
    pieces_.push_back({at, source, data, length});
    const ByteRange piece = ByteRange::of(at, length);
    span_ = span_.empty() ? piece : ByteRange{std::min(span_.begin, piece.begin), std::max(span_.end, piece.end)};
}

void EditSet::store_changed(const Image& current, FileOffset at, std::string_view bytes) {
    if (current.bytes_at(at, bytes.size()) == bytes) return;
    add_piece(at, 0, data_.size(), bytes.size());
    data_.append(bytes);
}

void EditSet::store_changed_words(const Image& current, FileOffset at, std::vector<std::uint32_t> words) {
    if (words.empty()) return;
    if constexpr (std::endian::native != std::endian::little) {
        for (std::uint32_t& word : words) {
            const ul32 little(word);
            std::memcpy(&word, &little, sizeof word);
        }
    }
    const std::size_t source = words_.size() + 1;
    const std::size_t pieces_before = pieces_.size();
    auto record = [&](std::size_t begin, std::size_t end) {
        add_piece(at + 4 * std::uint64_t{begin}, source, 4 * begin, 4 * (end - begin));
    };
    const auto held = current.bytes_at(at, 4 * std::uint64_t{words.size()});
    if (!held) {
        // Not inside the file: recorded whole, so that applying it fails.
        record(0, words.size());
    } else {
        constexpr std::size_t kJoinWords = kJoinGap / 4;
        std::size_t begin = 0;
        std::size_t end = 0;  // the piece being gathered: words [begin, end), none while they are equal
        for (std::size_t i = 0; i < words.size(); ++i) {
            std::uint32_t old;  // as the file's bytes lie, like words[i]
            std::memcpy(&old, held->data() + 4 * i, sizeof old);
            if (words[i] == old) continue;
            if (begin == end || i - end >= kJoinWords) {
                if (begin != end) record(begin, end);
                begin = i;
            }
            end = i + 1;
        }
        if (begin != end) record(begin, end);
    }
    if (pieces_.size() > pieces_before) words_.push_back(std::move(words));
}

bool EditSet::apply_to(Image& image) const {
    for (const Piece& piece : pieces_) {
        if (!image.contains(piece.at, piece.length)) return false;
    }
    for (const Piece& piece : pieces_) image.store_bytes(piece.at, bytes_of(piece));
    return true;
}

}  // namespace quorvix
