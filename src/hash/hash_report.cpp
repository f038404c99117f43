#include "hash/hash_report.h"

#include <string_view>
#include <vector>

#include "hash/elf_hash.h"
#include "hash/hash_table.h"
#include "report/framing.h"
#include "report/report_stream.h"

namespace quorvix {
namespace {

constexpr std::string_view kStartBanner = "\n ========================.hash==================================== \n";
constexpr std::string_view kMovedMark = "Changed.\t";

// Walks chains for the report. A chain ends at index 0; it also ends, with
// the damage marker, where it leaves the table (an index at or above nchain,
// or a chain word outside the file) or comes back to a symbol it has already
// visited, so every walk ends and reads only inside the file.
//
// A sound table puts each symbol on one chain, so all walks together show at
// most nchain names. A damaged one can send every bucket into the same long
// chain; the walks together may show at most nbucket + nchain names, which
// keeps the report linear in the table's size, and the marker ends the walk
// that would go past that.
class ChainWalker {
public:
    ChainWalker(const ImageContext& ctx, const HashTableLayout& table)
        : ctx_(ctx),
          table_(table),
          last_walk_(chain_words_in_file(), 0),
          names_left_(std::uint64_t{table.nbucket} + table.nchain) {}

    void write_chain(ReportStream& out, std::uint32_t bucket, std::uint32_t first) {
        const std::uint32_t walk = ++walks_;
        out.write("\n", signed_decimal(bucket), ": \t 0x", hex(first), " \t ");
        for (std::uint32_t index = first; index != 0;) {
            if (index >= last_walk_.size() || last_walk_[index] == walk || names_left_ == 0) {
                out.write(kDamagedMarker);
                return;
            }
            last_walk_[index] = walk;
            --names_left_;
            write_name(out, bucket, index);
            index = ctx_.image.word_at(table_.chain_word(index)).value_or(0);
        }
    }

private:
    // Indices below this have a chain word inside the file and below nchain.
    std::size_t chain_words_in_file() const {
        const FileOffset start = table_.chain_word(0);
        const std::uint64_t size = ctx_.image.size();
        const std::uint64_t in_file = start < size ? (size - start) / 4 : 0;
        return static_cast<std::size_t>(in_file < table_.nchain ? in_file : table_.nchain);
    }

    void write_name(ReportStream& out, std::uint32_t bucket, std::uint32_t index) const {
        const auto name = dynamic_symbol_name(ctx_, index);
        out.write(or_null(name), " \t ");
        // A name that is not in the file cannot be judged.
        if (name && hash_bucket(*name, table_.nbucket) != bucket) out.write(kMovedMark);
    }

    const ImageContext& ctx_;
    const HashTableLayout& table_;
    std::vector<std::uint32_t> last_walk_;  // per symbol: the walk that last visited it
    std::uint32_t walks_ = 0;
    std::uint64_t names_left_;
};

}  // namespace

void report_hash_table(ImageContext& ctx) {
    if (!ctx.hash_table) return;
    const Image& image = ctx.image;
    const auto nbucket = image.word_at(*ctx.hash_table);
    if (!nbucket) return;  // the section lies wholly outside the file: no table

    HashTableLayout table;
    table.base = *ctx.hash_table;
    table.nbucket = *nbucket;
    table.nchain = image.word_at(*ctx.hash_table + 4).value_or(0);

    ReportStream& out = *ctx.report;
    out.write(kStartBanner);
    ChainWalker walker(ctx, table);
    for (std::uint32_t bucket = 0; bucket < table.nbucket; ++bucket) {
        const auto first = image.word_at(table.bucket_word(bucket));
        if (!first) {
            out.write(kDamagedMarker);
            break;
        }
        if (*first != 0) walker.write_chain(out, bucket, *first);
    }
    write_end_banner(out, "hash end");
}

}  // namespace quorvix
