#include "elf/edit_set.h"

#include <algorithm>

namespace quorvix {

void EditSet::add_piece(FileOffset at, std::size_t length) {
    pieces_.push_back({at, data_.size() - length, length});
    const ByteRange piece = ByteRange::of(at, length);
    span_ = span_.empty() ? piece : ByteRange{std::min(span_.begin, piece.begin), std::max(span_.end, piece.end)};
}

void EditSet::store_changed(const Image& current, FileOffset at, std::string_view bytes) {
    if (current.bytes_at(at, bytes.size()) == bytes) return;
    data_.append(bytes);
    add_piece(at, bytes.size());
}

void EditSet::store_changed_words(const Image& current, FileOffset at, std::span<const std::uint32_t> words) {
    auto record = [&](std::size_t begin, std::size_t end) {
        const std::size_t start = data_.size();
        data_.resize(start + 4 * (end - begin));
        for (std::size_t i = begin; i < end; ++i) {
            const ul32 word(words[i]);
            std::memcpy(data_.data() + start + 4 * (i - begin), &word, sizeof word);
        }
        add_piece(at + 4 * std::uint64_t{begin}, data_.size() - start);
    };
    const auto held = current.bytes_at(at, 4 * std::uint64_t{words.size()});
    if (!held) {
        // Not inside the file: recorded whole, so that applying it fails.
        if (!words.empty()) record(0, words.size());
        return;
    }
    constexpr std::size_t kJoinWords = kJoinGap / 4;
    std::size_t begin = 0;
    std::size_t end = 0;  // the piece being gathered: words [begin, end), none while they are equal
    for (std::size_t i = 0; i < words.size(); ++i) {
        ul32 old;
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

bool EditSet::apply_to(Image& image) const {
    for (const Piece& piece : pieces_) {
        if (!image.contains(piece.at, piece.length)) return false;
    }
    const std::string_view data(data_);
    for (const Piece& piece : pieces_) image.store_bytes(piece.at, data.substr(piece.data, piece.length));
    return true;
}

void EditSet::append(const EditSet& later) {
    for (const Piece& piece : later.pieces_) {
        pieces_.push_back({piece.at, data_.size() + piece.data, piece.length});
        span_ = span_.empty() ? ByteRange::of(piece.at, piece.length)
                              : ByteRange{std::min(span_.begin, piece.at), std::max(span_.end, piece.at + piece.length)};
    }
    data_.append(later.data_);
}

}  // namespace quorvix
