// A planned change to a file: the bytes to store and where. Planners read a
// file and return one; a command then writes its pieces to the file or
// applies it to a copy of the file, and nothing else writes. A planner records
// only bytes whose value changes (or, within one piece, unchanged bytes
// between changed ones), so an empty set means "already right".
//
// Pieces are addressed by file offset, so a file that grows keeps this
// shape: a set first says how long the file is to be (extend_to), and its
// new bytes are pieces at offsets past the old end, which EditedCopy keeps
// after the copy's last byte. Bytes of the new length that no piece stores
// are zero.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "elf/byte_order.h"
#include "elf/byte_range.h"
#include "elf/image.h"

namespace quorvix {

class EditSet {
public:
    // Records `bytes` at `at`, unless `current` already holds them there.
    void store_changed(const Image& current, FileOffset at, std::string_view bytes);

    template <class Record>
    void store_record(const Image& current, FileOffset at, const Record& record) {
        static_assert(std::is_trivially_copyable_v<Record>);
        char raw[sizeof(Record)];
        std::memcpy(raw, &record, sizeof(Record));
        store_changed(current, at, std::string_view(raw, sizeof raw));
    }
    void store_word(const Image& current, FileOffset at, std::uint32_t value) {
        store_record(current, at, ul32(value));
    }
    // Records the records of a whole table, `records` (the bytes they are to
    // have from `at` on), that differ from what `current` holds there, and
    // keeps the table itself as their bytes. Changed records fewer than
    // kJoinGap bytes apart go into one piece with the unchanged ones between
    // them (which hold those bytes already), so a table rewritten in many
    // places is stored in a few large pieces, and no whole 4 KiB page
    // without a change is written.
    template <class Record>
    void store_changed_records(const Image& current, FileOffset at, std::vector<Record> records) {
        static_assert(std::is_trivially_copyable_v<Record>);
        auto table = std::make_shared<const std::vector<Record>>(std::move(records));
        const std::string_view bytes(reinterpret_cast<const char*>(table->data()), sizeof(Record) * table->size());
        store_changed_table(current, at, sizeof(Record), bytes, std::move(table));
    }
    // The same for an array of words in the host's order, stored
    // little-endian: 32-bit words, or (a vector of them) 64-bit ones.
    void store_changed_words(const Image& current, FileOffset at, std::vector<std::uint32_t> words) {
        store_changed_host_words(current, at, std::move(words));
    }
    template <class Word>
    void store_changed_words(const Image& current, FileOffset at, std::vector<Word> words) {
        static_assert(std::is_same_v<Word, std::uint64_t>);
        store_changed_host_words(current, at, std::move(words));
    }
    static constexpr std::uint64_t kJoinGap = 4096;

    // The file is to be `size` bytes long, longer than it is: pieces may lie
    // past its end, up to there.
    void extend_to(FileOffset size) { extended_size_ = size; }
    // The length extend_to asked for; 0 when the file keeps its length.
    FileOffset extended_size() const { return extended_size_; }

    bool empty() const { return pieces_.empty() && extended_size_ == 0; }
    // How many pieces have been recorded: a plan made in steps tells by it
    // whether a step changed anything.
    std::size_t piece_count() const { return pieces_.size(); }
    // Every piece lies inside `image`, and the file keeps its length.
    bool fits(const Image& image) const;
    // From the first changed byte to the end of the last (empty when none).
    ByteRange span() const { return span_; }

    // Stores every piece, in the order recorded; checks first that all of
    // them fit, so a set that does not fit writes nothing and answers false.
    // A set that extends the file needs `image` of the new length (whose
    // bytes past the old end are zero).
    bool apply_to(Image& image) const;

    // Hands every piece, in the order recorded, to `store` (its offset and
    // bytes), without a check: for EditedCopy, which places each.
    template <class Store>
    void each_piece(Store&& store) const {
        for (const Piece& piece : pieces_) store(piece.at, bytes_of(piece));
    }

    // Adds the span of every piece to `spans`.
    void add_spans_to(std::vector<ByteRange>& spans) const;

    // Hands every piece, in the order recorded, to `write` (its offset and
    // bytes), once all of them are found to lie inside `image`, the file they
    // go to; stops at the first piece that `write` answers false for. False
    // when a piece does not fit (nothing is handed over) or a write failed.
    // In place only: a set that extends the file is never handed over.
    template <class Write>
    bool write_each(const Image& image, Write&& write) const {
        if (extended_size_ != 0) return false;
        for (const Piece& piece : pieces_) {
            if (!image.contains(piece.at, piece.length)) return false;
        }
        for (const Piece& piece : pieces_) {
            if (!write(piece.at, bytes_of(piece))) return false;
        }
        return true;
    }

private:
    struct Piece {
        FileOffset at;
        std::size_t table;   // 0: data_; else tables_[table - 1]
        std::size_t offset;  // where its bytes begin there
        std::size_t length;
    };
    struct Table {
        std::string_view bytes;
        std::shared_ptr<const void> owner;  // keeps the bytes alive
    };
    std::string_view bytes_of(const Piece& piece) const {
        const std::string_view source = piece.table == 0 ? std::string_view(data_) : tables_[piece.table - 1].bytes;
        return source.substr(piece.offset, piece.length);
    }
    void add_piece(FileOffset at, std::size_t table, std::size_t offset, std::size_t length);
    template <class Word>
    void store_changed_host_words(const Image& current, FileOffset at, std::vector<Word> words);
    // `bytes` compared `unit` bytes at a time; `owner` holds them.
    void store_changed_table(const Image& current, FileOffset at, std::size_t unit, std::string_view bytes,
                             std::shared_ptr<const void> owner);

    std::vector<Piece> pieces_;
    std::string data_;
    std::vector<Table> tables_;
    ByteRange span_;
    FileOffset extended_size_ = 0;
};

// What a planner answers for the file it was given: the one line saying why
// the file stays as it is, or the edits with what the run then says.
struct EditRefusal {
    std::string line;
    // A batch refuses each of its parts on a line of its own: the lines
    // after the first.
    std::vector<std::string> further_lines = {};
};
struct PlannedEdit {
    EditSet edits;     // none: the file is already right
    std::string line;  // for standard output once the edits are made (none when empty)
    std::string note;  // for standard error likewise, such as a table left as it was
};
using EditOutcome = std::variant<EditRefusal, PlannedEdit>;

// A private copy of the file that edit sets are applied to, and the spans
// they stored to. Only there can the copy differ from the file, so a new
// file made from it needs only those spans from memory: the rest can be
// copied from the file itself. A set that extends the file leaves its new
// bytes in appended(), which follow the copy's last byte.
class EditedCopy {
public:
    explicit EditedCopy(Image image) : image_(image) {}
    const Image& image() const { return image_; }
    // As EditSet::apply_to: all of `edits` or, when one does not fit, none.
    // One set at most may extend the file.
    bool apply(const EditSet& edits);
    const std::vector<ByteRange>& stored() const { return stored_; }
    std::span<const std::byte> appended() const { return std::as_bytes(std::span(appended_)); }

private:
    Image image_;
    std::vector<ByteRange> stored_;
    std::vector<char> appended_;
};

}  // namespace quorvix
