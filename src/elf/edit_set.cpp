#include "elf/edit_set.h"

#include <algorithm>

namespace quorvix {

void EditSet::store_changed(const Image& current, FileOffset at, std::string_view bytes) {
    if (current.bytes_at(at, bytes.size()) == bytes) return;
    pieces_.push_back({at, data_.size(), bytes.size()});
    data_.append(bytes);
    const ByteRange piece = ByteRange::of(at, bytes.size());
    span_ = span_.empty() ? piece : ByteRange{std::min(span_.begin, piece.begin), std::max(span_.end, piece.end)};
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
