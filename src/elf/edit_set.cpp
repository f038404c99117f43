/*
 * Collects planned stores as pieces, each naming bytes in data_ (table 0) or in a shared table
 * (index 1 and up), while span_ tracks the range covering them all. Only bytes that differ from
 * the current image become pieces. apply_to checks that every piece fits before writing any.
 * EditedCopy::apply also handles a set planned for a larger file: each piece is split between the
 * copy and zero-filled appended bytes.
 */
#include "elf/edit_set.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <utility>

namespace quorvix {

void EditSet::add_piece(FileOffset at, std::size_t table, std::size_t offset, std::size_t length) {
    pieces_.push_back({at, table, offset, length});
    const ByteRange piece = ByteRange::of(at, length);
    // span_ is empty until the first piece, then widens to cover every piece, including the gaps
    // between them.
    span_ = span_.empty() ? piece : ByteRange{std::min(span_.begin, piece.begin), std::max(span_.end, piece.end)};
}

void EditSet::store_changed(const Image& current, FileOffset at, std::string_view bytes) {
    // Identical bytes are skipped. Where the range is outside the file, bytes_at gives no value,
    // the comparison fails, and the piece is recorded so that applying it fails.
    if (current.bytes_at(at, bytes.size()) == bytes) return;
    // Table 0 is data_, and the piece's offset is data_'s size before the append.
    add_piece(at, 0, data_.size(), bytes.size());
    data_.append(bytes);
}

template <class Word>
void EditSet::store_changed_host_words(const Image& current, FileOffset at, std::vector<Word> words) {
    // On a big-endian host, each word is rewritten so its memory holds the file's little-endian
    // bytes.
    if constexpr (std::endian::native != std::endian::little) {
        for (Word& word : words) {
            const LittleEndian<Word, sizeof(Word)> little(word);
            std::memcpy(&word, &little, sizeof word);
        }
    }
    // The shared_ptr owns the words. It goes into tables_ with the view, which keeps the view's
    // bytes alive.
    auto table = std::make_shared<const std::vector<Word>>(std::move(words));
    const std::string_view bytes(reinterpret_cast<const char*>(table->data()), sizeof(Word) * table->size());
    store_changed_table(current, at, sizeof(Word), bytes, std::move(table));
}

template void EditSet::store_changed_host_words(const Image&, FileOffset, std::vector<std::uint32_t>);
template void EditSet::store_changed_host_words(const Image&, FileOffset, std::vector<std::uint64_t>);

void EditSet::store_changed_table(const Image& current, FileOffset at, std::size_t unit, std::string_view bytes,
                                  std::shared_ptr<const void> owner) {
    if (bytes.empty()) return;
    // The index is the one the push_back below will give, and starts at 1 because 0 names data_.
    const std::size_t table = tables_.size() + 1;
    const std::size_t pieces_before = pieces_.size();
    const auto held = current.bytes_at(at, bytes.size());
    if (!held) {
        // Not inside the file: recorded whole, so that applying it fails.
        add_piece(at, table, 0, bytes.size());
    } else {
        const std::size_t units = bytes.size() / unit;
        const std::size_t join_units = kJoinGap / unit;
        std::size_t begin = 0;
        std::size_t end = 0;  // the piece being gathered: units [begin, end), none while they are equal
        for (std::size_t i = 0; i < units; ++i) {
            if (std::memcmp(bytes.data() + unit * i, held->data() + unit * i, unit) == 0) continue;
            // A new piece starts when none is being gathered, or when the run of unchanged units
            // since the last change reaches join_units; shorter runs are joined and rewritten
            // unchanged. For example, with join_units 2, changed units 0, 1 and 3 give one piece
            // [0,4), while changed units 0 and 5 give [0,1) and [5,6).
            if (begin == end || i - end >= join_units) {
                if (begin != end) add_piece(at + unit * begin, table, unit * begin, unit * (end - begin));
                begin = i;
            }
            end = i + 1;
        }
        if (begin != end) add_piece(at + unit * begin, table, unit * begin, unit * (end - begin));
    }
    // The table is kept only when some piece refers to it.
    if (pieces_.size() > pieces_before) tables_.push_back({bytes, std::move(owner)});
}

bool EditSet::fits(const Image& image) const {
    // A nonzero extended_size_ means the set was planned for a file of that size, and the image
    // must already have it.
    if (extended_size_ != 0 && extended_size_ != image.size()) return false;
    for (const Piece& piece : pieces_) {
        if (!image.contains(piece.at, piece.length)) return false;
    }
    return true;
}

bool EditSet::apply_to(Image& image) const {
    if (!fits(image)) return false;
    // Every piece is checked in fits before any is written, so a failing set leaves the image
    // untouched.
    for (const Piece& piece : pieces_) image.store_bytes(piece.at, bytes_of(piece));
    return true;
}

void EditSet::add_spans_to(std::vector<ByteRange>& spans) const {
    for (const Piece& piece : pieces_) spans.push_back(ByteRange::of(piece.at, piece.length));
}

bool EditedCopy::apply(const EditSet& edits) {
    const FileOffset size = image_.size();
    const FileOffset length = edits.extended_size();
    if (length == 0) {
        if (!edits.apply_to(image_)) return false;
        edits.add_spans_to(stored_);
        return true;
    }
    // Refused when the set does not grow the file, when this copy already has appended bytes, or
    // when the growth does not fit in size_t.
    if (length <= size || !appended_.empty() || length - size > SIZE_MAX) return false;
    bool fit = true;
    edits.each_piece(
        [&](FileOffset at, std::string_view bytes) { fit = fit && at <= length && bytes.size() <= length - at; });
    if (!fit) return false;
    // Appended bytes start as zero, so any gap no piece covers stays zero padding.
    appended_.assign(static_cast<std::size_t>(length - size), '\0');
    edits.each_piece([&](FileOffset at, std::string_view bytes) {
        // A piece may run from the copy into the new bytes.
        const std::size_t inside =
            at < size ? static_cast<std::size_t>(std::min<FileOffset>(bytes.size(), size - at)) : 0;
        if (inside > 0) {
            image_.store_bytes(at, bytes.substr(0, inside));
            stored_.push_back(ByteRange::of(at, inside));
        }
        const std::string_view after = bytes.substr(inside);
        if (!after.empty()) std::memcpy(appended_.data() + (at + inside - size), after.data(), after.size());
    });
    return true;
}

}  // namespace quorvix
