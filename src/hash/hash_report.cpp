#include "hash/hash_report.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "elf/context.h"
#include "elf/dynamic.h"
#include "elf/dynamic_names.h"
#include "elf/elf_hash.h"
#include "hash/hash_table.h"
#include "report/framing.h"
#include "report/report_stream.h"

namespace quorvix {
namespace {

constexpr std::string_view kStartBanner = "\n ========================.hash==================================== \n";
constexpr std::string_view kMovedMark = "Changed.\t";

// The buckets are taken a batch at a time, and the first links of each of
// the batch's chains are looked up, level by level, before any chain is
// written. A large table's symbols and names lie spread over megabytes in no
// useful order, so nearly every lookup misses the caches; the lookups of one
// level are independent of one another, so their misses overlap instead of
// coming in turn. Four links cover nearly every chain of a sound table.
constexpr std::uint32_t kBucketBatch = 64;
constexpr std::uint32_t kLinksAhead = 4;

// A symbol on a chain, as the walk needs it.
struct ChainLink {
    std::uint32_t index = 0;
    std::optional<std::uint32_t> st_name;  // absent: no symbol record to read it from
    std::optional<std::string_view> name;
    std::uint32_t hash = 0;  // the name's, where there is one
    std::uint32_t next = 0;  // its chain word; 0 where the walk would not read one
};

// The first links of one chain, looked up ahead of the walk.
struct ChainAhead {
    std::array<ChainLink, kLinksAhead> links{};
    std::uint32_t count = 0;
};

// Walks chains for the report. nchain is not consulted: the chain words are
// followed wherever they lie in the file, so a table whose nchain was edited
// still shows every name. A chain ends at index 0; it also ends, with the
// damage marker, at an index whose chain word lies outside the file, or where
// it comes back to a symbol it has already visited, so every walk ends and
// reads only inside the file.
//
// A sound table puts each symbol on one chain, so all walks together show at
// most one name per chain word in the file. A damaged one can send every
// bucket into the same long chain; the walks together may show no more names
// than that, which keeps the report linear in the file's size, and the marker
// ends the walk that would go past it.
class ChainWalker {
public:
    ChainWalker(const ImageContext& ctx, const DynamicNames& names, const HashTableLayout& table)
        : ctx_(ctx), names_(names), table_(table), chain_words_(chain_words_in_file()), names_left_(chain_words_) {}

    // A link is looked up in two steps, the second reading where the first
    // points: the name offset (which also starts the name on its way to the
    // cache) and the chain word, then the name. Only reads: the walk decides
    // later whether the link is shown at all.
    ChainLink look_up_symbol(std::uint32_t index) const {
        ChainLink link;
        link.index = index;
        if (index < names_.size()) {
            link.st_name = names_.st_name(index);
            prefetch_dynamic_name(ctx_, names_, index);
        } else {
            link.st_name = dynamic_symbol_name_offset(ctx_, index);
        }
        if (index < chain_words_) link.next = ctx_.image.word_at(table_.chain_word(index)).value_or(0);
        return link;
    }
    void look_up_name(ChainLink& link) const {
        if (link.st_name) link.name = string_in_table(ctx_.image, ctx_.dyn_strtab, *link.st_name);
    }
    ChainLink look_up(std::uint32_t index) const {
        ChainLink link = look_up_symbol(index);
        look_up_name(link);
        if (link.name) link.hash = elf_hash(*link.name);
        return link;
    }

    // Looks up the first links of the chains that start at `first` (0: an
    // empty bucket): level by level, and each level in two steps, each step
    // for all the level's links before the next step.
    template <std::size_t N>
    void look_ahead(const std::array<std::uint32_t, N>& first, std::uint32_t count,
                    std::array<ChainAhead, N>& ahead) const {
        for (std::uint32_t level = 0; level < kLinksAhead; ++level) {
            for (std::uint32_t i = 0; i < count; ++i) {
                ChainAhead& chain = ahead[i];
                if (level == 0) chain.count = 0;
                const std::uint32_t index = level == 0 ? first[i] : chain.count == level ? chain.links[level - 1].next : 0;
                if (index != 0) chain.links[chain.count++] = look_up_symbol(index);
            }
            for (std::uint32_t i = 0; i < count; ++i) {
                if (ahead[i].count == level + 1) look_up_name(ahead[i].links[level]);
            }
            // The level's names are hashed two at a time.
            ChainLink* waiting = nullptr;
            for (std::uint32_t i = 0; i < count; ++i) {
                if (ahead[i].count != level + 1 || !ahead[i].links[level].name) continue;
                ChainLink& link = ahead[i].links[level];
                if (!waiting) {
                    waiting = &link;
                    continue;
                }
                elf_hash_pair(*waiting->name, *link.name, waiting->hash, link.hash);
                waiting = nullptr;
            }
            if (waiting) waiting->hash = elf_hash(*waiting->name);
        }
    }

    void write_chain(ReportStream& out, std::uint32_t bucket, std::uint32_t first, const ChainAhead& ahead) {
        WalkMarks marks(*this);
        out.write("\n", signed_decimal(bucket), ": \t 0x", hex(first), " \t ");
        std::uint32_t used = 0;
        for (std::uint32_t index = first; index != 0;) {
            if (index >= chain_words_ || marks.visited(index) || names_left_ == 0) {
                out.write(kDamagedMarker);
                return;
            }
            marks.mark(index);
            --names_left_;
            // The walk follows the same words the look-ahead read, so the
            // links it has match in turn; past them it reads for itself.
            const ChainLink link =
                used < ahead.count && ahead.links[used].index == index ? ahead.links[used++] : look_up(index);
            write_name(out, bucket, link);
            index = link.next;
        }
    }

private:
    // The symbols one walk has visited. A sound table's chains are short, so
    // a walk keeps its first symbols in a short list, which stays in the
    // cache; only a longer walk marks its symbols in a table by index (made
    // the first time one is needed), each entry the number of the walk that
    // last visited that symbol.
    class WalkMarks {
    public:
        explicit WalkMarks(ChainWalker& walker) : walker_(walker), walk_(++walker.walks_) {}

        bool visited(std::uint32_t index) const {
            if (count_ > kShortWalk) return index < walker_.last_walk_.size() && walker_.last_walk_[index] == walk_;
            const auto end = recent_.begin() + count_;
            return std::find(recent_.begin(), end, index) != end;
        }

        void mark(std::uint32_t index) {
            if (count_ < kShortWalk) {
                recent_[count_++] = index;
                return;
            }
            if (count_ == kShortWalk) {
                for (const std::uint32_t earlier : recent_) set(earlier);
            }
            set(index);
            ++count_;
        }

    private:
        // The table grows with the highest index marked, not to every chain
        // word the file could hold: a sound table's indices end at its
        // symbol count, which may be far below that.
        void set(std::uint32_t index) {
            std::vector<std::uint32_t>& last_walk = walker_.last_walk_;
            if (index >= last_walk.size()) {
                last_walk.resize(std::min<std::size_t>(walker_.chain_words_, std::max<std::size_t>(2 * index, 1024)));
            }
            last_walk[index] = walk_;
        }

        static constexpr std::uint32_t kShortWalk = 16;
        ChainWalker& walker_;
        const std::uint32_t walk_;
        std::array<std::uint32_t, kShortWalk> recent_{};
        std::uint32_t count_ = 0;
    };

    // Indices below this have a chain word inside the file.
    std::size_t chain_words_in_file() const {
        const FileOffset start = table_.chain_word(0);
        const std::uint64_t size = ctx_.image.size();
        return static_cast<std::size_t>(start < size ? (size - start) / 4 : 0);
    }

    void write_name(ReportStream& out, std::uint32_t bucket, const ChainLink& link) const {
        out.write(or_null(link.name), " \t ");
        // A name that is not in the file cannot be judged.
        if (link.name && link.hash % table_.nbucket != bucket) out.write(kMovedMark);
    }

    const ImageContext& ctx_;
    const DynamicNames& names_;
    const HashTableLayout& table_;
    const std::size_t chain_words_;
    std::vector<std::uint32_t> last_walk_;  // per symbol: the last long walk that visited it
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

    ReportStream& out = *ctx.report;
    out.write(kStartBanner);
    ChainWalker walker(ctx, dynamic_names(ctx), table);
    std::array<std::uint32_t, kBucketBatch> first{};
    std::array<ChainAhead, kBucketBatch> ahead{};
    for (std::uint32_t batch = 0; batch < table.nbucket; batch += kBucketBatch) {
        const std::uint32_t size = std::min(kBucketBatch, table.nbucket - batch);
        // The buckets from `in_file` on lie outside the file.
        std::uint32_t in_file = 0;
        for (; in_file < size; ++in_file) {
            const auto word = image.word_at(table.bucket_word(batch + in_file));
            if (!word) break;
            first[in_file] = *word;
        }
        walker.look_ahead(first, in_file, ahead);
        for (std::uint32_t i = 0; i < in_file; ++i) {
            if (first[i] != 0) walker.write_chain(out, batch + i, first[i], ahead[i]);
        }
        if (in_file < size) {
            out.write(kDamagedMarker);
            break;
        }
    }
    write_end_banner(out, "hash end");
}

}  // namespace quorvix
