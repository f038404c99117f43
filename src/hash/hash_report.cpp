#include "hash/hash_report.h"

#include <algorithm>
#include <array>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include "elf/dynamic.h"
#include "hash/elf_hash.h"
#include "hash/hash_table.h"
#include "report/block_writer.h"
#include "report/dynamic_names.h"
#include "report/framing.h"
#include "report/report_context.h"
#include "report/report_stream.h"

namespace quorvix {
namespace {

constexpr std::string_view kStartBanner = "\n ========================.hash==================================== \n";
constexpr std::string_view kMovedMark = "Changed.\t";

// The report is made in rounds of this many steps. A round is walked first
// (chain words only), then its names are looked up, then it is written. A
// large table's names lie spread over megabytes in the order of the chains,
// so nearly every name misses the caches; looked up a round at a time, and
// prefetched a round before they are read, their misses overlap instead of
// coming in turn.
constexpr std::size_t kRoundSteps = 256;

// Of the chain words, at most this many (8 MiB) are read ahead of the walk,
// a 64-byte cache line at a time.
constexpr std::uint64_t kMostChainWordsAhead = std::uint64_t{1} << 21;
constexpr std::uint64_t kWordsPerLine = 16;

// What the report shows, in order: the first line of a chain, a symbol on
// it, or the damage marker (which ends a chain, or the whole table when a
// bucket word lies outside the file).
struct Step {
    enum class Kind : std::uint8_t { chain, symbol, damaged };
    Kind kind = Kind::symbol;
    std::uint32_t bucket = 0;  // the chain's
    std::uint32_t index = 0;   // chain: its first index; symbol: the symbol's
};

// A symbol step's name and its hash.
struct StepName {
    std::optional<std::uint32_t> st_name;  // absent: no symbol record to read it from
    std::optional<Image::Text> name;
    std::uint32_t hash = 0;
};

struct Round {
    std::array<Step, kRoundSteps> steps;
    std::array<StepName, kRoundSteps> names;
    std::size_t count = 0;
    // Which steps are symbols, in order: the passes over the names go
    // through these, without a guess at every step whether it is one.
    std::array<std::uint16_t, kRoundSteps> symbols;
    std::size_t symbol_count = 0;
};

// Walks the chains, a round of steps at a time. nchain is not consulted: the
// chain words are followed wherever they lie in the file, so a table whose
// nchain was edited still shows every name. A chain ends at index 0; it also
// ends, with the damage marker, at an index whose chain word lies outside
// the file, or where it comes back to a symbol it has already visited, so
// every walk ends and reads only inside the file.
//
// A sound table puts each symbol on one chain, so all walks together show at
// most one name per chain word in the file. A damaged one can send every
// bucket into the same long chain; the walks together may show no more names
// than that, which keeps the report linear in the file's size, and the marker
// ends the walk that would go past it.
class ChainWalker {
public:
    // The bucket and chain words are checked once, as two spans of the words
    // that lie wholly in the file; the walk then reads them unchecked.
    ChainWalker(const ReportContext& ctx, const HashTableLayout& table, const DynamicNames& names)
        : nbucket_(table.nbucket),
          buckets_(ctx.image.records_at<ul32>(table.bucket_word(0), table.nbucket)),
          chain_(ctx.image.records_at<ul32>(table.chain_word(0), UINT64_MAX)),
          names_(names) {
        state_.names_left = chain_.size();
    }

    // Indices below this have a chain word inside the file.
    std::size_t chain_words() const { return chain_.size(); }

    // Fills `round` with the next steps; false once the walk is over.
    bool walk(Round& round) {
        // The walk's state is held in a local for the round: the steps stored
        // into `round` are words like its own, and would otherwise make it
        // read them again after every store.
        State state = state_;
        std::size_t count = 0, symbols = 0;
        auto add = [&](Step::Kind kind, std::uint32_t index) {
            round.symbols[symbols] = static_cast<std::uint16_t>(count);
            symbols += kind == Step::Kind::symbol ? 1 : 0;
            round.steps[count++] = Step{kind, state.chain_bucket, index};
        };
        while (!state.done && count < kRoundSteps) {
            if (state.index == 0) {
                start_chain(state, add);
                continue;
            }
            if (state.index >= chain_.size() || state.marks.visited(*this, state.index) || state.names_left == 0) {
                add(Step::Kind::damaged, state.index);
                state.index = 0;
                continue;
            }
            state.marks.mark(*this, state.index);
            --state.names_left;
            add(Step::Kind::symbol, state.index);
            names_.prefetch(state.index);
            state.index = chain_[state.index];
        }
        state_ = state;
        round.count = count;
        round.symbol_count = symbols;
        return count != 0;
    }

private:
    struct State;

    // The next non-empty bucket's chain, or the end of the table.
    template <class Add>
    void start_chain(State& state, Add& add) const {
        for (; state.bucket < buckets_.size(); ++state.bucket) {
            const std::uint32_t first = buckets_[state.bucket];
            if (first == 0) continue;
            // The chain words of buckets further on, prefetched now: the walk
            // will want them soon, and they lie anywhere in the chain words.
            // A bucket's first word far ahead; nearer, where that first word
            // has arrived, the word it leads to, so that a chain of two
            // symbols (most are no longer) waits for no word at all.
            if (state.bucket + kBucketsAhead < buckets_.size()) {
                const std::uint32_t later = buckets_[state.bucket + kBucketsAhead];
                if (later < chain_.size()) chain_.prefetch(later);
                const std::uint32_t nearer = buckets_[state.bucket + kBucketsAhead / 2];
                if (nearer != 0 && nearer < chain_.size()) {
                    const std::uint32_t second = chain_[nearer];
                    if (second < chain_.size()) chain_.prefetch(second);
                }
            }
            state.chain_bucket = state.bucket++;
            add(Step::Kind::chain, first);
            state.index = first;
            state.marks.start(++state.walks);
            return;
        }
        // A bucket word outside the file ends the table.
        if (buckets_.size() < nbucket_) add(Step::Kind::damaged, 0);
        state.done = true;
    }

    // The symbols one walk has visited. A sound table's chains are short, so
    // a walk keeps its first symbols in a short list, which stays in the
    // cache; only a longer walk marks its symbols in a table by index (made
    // the first time one is needed), each entry the number of the walk that
    // last visited that symbol.
    class WalkMarks {
    public:
        // `walk`: the walk's number, counted from 1.
        void start(std::uint32_t walk) {
            walk_ = walk;
            count_ = 0;
            recent_.fill(0);
        }

        // `index` is never 0, which ends a chain: so the short list is
        // compared whole, its unused entries 0, with no guess at where the
        // list ends.
        bool visited(const ChainWalker& walker, std::uint32_t index) const {
            if (count_ > kShortWalk) return index < walker.last_walk_.size() && walker.last_walk_[index] == walk_;
#if defined(__SSE2__) || defined(_M_X64)
            static_assert(kShortWalk == 16);
            const __m128i wanted = _mm_set1_epi32(static_cast<int>(index));
            auto equal = [&](std::size_t from) {
                return _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(recent_.data() + from)),
                                       wanted);
            };
            const __m128i hits = _mm_or_si128(_mm_or_si128(equal(0), equal(4)), _mm_or_si128(equal(8), equal(12)));
            return _mm_movemask_epi8(hits) != 0;
#else
            return std::find(recent_.begin(), recent_.end(), index) != recent_.end();
#endif
        }

        void mark(ChainWalker& walker, std::uint32_t index) {
            if (count_ < kShortWalk) {
                recent_[count_++] = index;
                return;
            }
            if (count_ == kShortWalk) {
                for (const std::uint32_t earlier : recent_) set(walker, earlier);
            }
            set(walker, index);
            ++count_;
        }

    private:
        // The table grows with the highest index marked, not to every chain
        // word the file could hold: a sound table's indices end at its
        // symbol count, which may be far below that.
        void set(ChainWalker& walker, std::uint32_t index) const {
            std::vector<std::uint32_t>& last_walk = walker.last_walk_;
            if (index >= last_walk.size()) {
                last_walk.resize(
                    std::min<std::size_t>(walker.chain_.size(), std::max<std::size_t>(2 * std::size_t{index}, 1024)));
            }
            last_walk[index] = walk_;
        }

        static constexpr std::uint32_t kShortWalk = 16;
        std::uint32_t walk_ = 0;
        std::array<std::uint32_t, kShortWalk> recent_{};
        std::uint32_t count_ = 0;
    };

    static constexpr std::uint64_t kBucketsAhead = 16;

    const std::uint32_t nbucket_;
    const RecordSpan<ul32> buckets_;
    const RecordSpan<ul32> chain_;
    struct State {
        std::uint64_t names_left = 0;
        std::uint32_t bucket = 0;        // the next bucket to start
        std::uint32_t chain_bucket = 0;  // the bucket of the chain being walked
        std::uint32_t index = 0;         // the next symbol of that chain; 0: none
        bool done = false;
        WalkMarks marks;
        std::uint32_t walks = 0;  // walks started
    };

    const DynamicNames& names_;
    State state_;
    std::vector<std::uint32_t> last_walk_;  // per symbol: the last long walk that visited it
};

// The names of a round's symbols, in two steps: the name offsets, each of
// which also prefetches its name, and then, once they have had time to
// arrive, the names and their hashes.
void prefetch_names(const ReportContext& ctx, const DynamicNames& names, Round& round) {
    for (std::size_t k = 0; k < round.symbol_count; ++k) {
        const std::size_t i = round.symbols[k];
        round.names[i].st_name = prefetch_dynamic_name(ctx, names, round.steps[i].index);
    }
}

void read_names(const ReportContext& ctx, Round& round) {
    std::array<Image::Text, kRoundSteps> texts;
    std::array<std::uint32_t, kRoundSteps> hashes;
    std::array<StepName*, kRoundSteps> named;
    std::size_t count = 0;
    for (std::size_t k = 0; k < round.symbol_count; ++k) {
        StepName& name = round.names[round.symbols[k]];
        name.name = name.st_name ? text_in_table(ctx.image, ctx.dyn_strtab, *name.st_name) : std::nullopt;
        if (!name.name) continue;
        texts[count] = *name.name;
        named[count++] = &name;
    }
    elf_hash_texts(std::span(texts.data(), count), hashes.data());
    for (std::size_t i = 0; i < count; ++i) named[i]->hash = hashes[i];
}

// What a symbol's line holds besides its name.
constexpr std::size_t kSymbolLineMost = 3 + kMovedMark.size();
// A chain's first line: the bucket and the first index (16 bytes counted
// for the bucket's copy, 8 for any hexadecimal number).
constexpr std::size_t kChainLineMost = 1 + kPaddedCopy + 6 + 8 + 3;

// The buckets' numbers, counted up as the chains come (in bucket order)
// rather than converted one by one.
class BucketText {
public:
    // The text of `bucket`, which is at least the last one asked for; valid
    // until the next call.
    Padded of(std::uint32_t bucket) {
        for (; value_ < bucket; ++value_) text_.next();
        return Padded{text_.data(), text_.size()};
    }

private:
    DecimalCounter text_{0};
    std::uint32_t value_ = 0;
};

// Buckets from here on print as negative numbers ("%d" of the word).
constexpr std::uint32_t kNegativeBuckets = 0x80000000u;

void write_round(ReportStream& out, const Round& round, const BucketOf& bucket_of, BucketText& buckets,
                 SysvChainWalks& walks) {
    for (std::size_t i = 0; i < round.count; ++i) {
        const Step& step = round.steps[i];
        switch (step.kind) {
            case Step::Kind::chain:
                if (step.bucket >= kNegativeBuckets) {
                    out.write("\n", signed_decimal(step.bucket), ": \t 0x", hex(step.index), " \t ");
                    break;
                }
                write_block(out, kChainLineMost, [&](auto& block) {
                    block.write("\n", buckets.of(step.bucket), ": \t 0x", hex(step.index), " \t ");
                });
                break;
            case Step::Kind::damaged:
                out.write(kDamagedMarker);
                walks.complete = false;
                break;
            case Step::Kind::symbol: {
                const StepName& name = round.names[i];
                const Image::Text text = or_null(name.name);
                // A name that is not in the file cannot be judged.
                const bool moved = name.name && bucket_of(name.hash) != step.bucket;
                walks.complete &= step.index < walks.nchain;
                walks.own_bucket += name.name && !moved && !name.name->text.empty() ? 1 : 0;
                write_block(out, kSymbolLineMost + std::max(text.text.size(), kQuickScan), [&](auto& block) {
                    block.write(text, " \t ");
                    if (moved) block.write(kMovedMark);
                });
                break;
            }
        }
    }
}

}  // namespace

void report_hash_table(ReportContext& ctx, SysvChainWalks* walks_found) {
    if (!ctx.hash_table) return;
    const Image& image = ctx.image;
    const auto nbucket = image.word_at(*ctx.hash_table);
    if (!nbucket) return;  // the section lies wholly outside the file: no table

    HashTableLayout table;
    table.base = *ctx.hash_table;
    table.nbucket = *nbucket;
    SysvChainWalks walks;
    walks.table = table.base;
    walks.symbols = ctx.dyn_symtab;
    walks.names = ctx.dyn_strtab;
    walks.nbucket = table.nbucket;
    const auto claimed_nchain = image.word_at(table.base + 4);
    walks.nchain = claimed_nchain.value_or(0);
    walks.complete = claimed_nchain.has_value();

    ReportStream& out = *ctx.report;
    out.write(kStartBanner);
    const DynamicNames& names = dynamic_names(ctx);
    ChainWalker walker(ctx, table, names);
    // The walk reads the chain words in no useful order, each waiting for
    // the one before it. Read front to back first, as the hardware
    // prefetches best, they are in the cache when the walk wants them. As
    // many as nchain claims, as far as they lie in the file, at most 8 MiB.
    if (claimed_nchain) {
        const std::uint64_t words =
            std::min<std::uint64_t>({*claimed_nchain, walker.chain_words(), kMostChainWordsAhead});
        for (std::uint64_t word = 0; word < words; word += kWordsPerLine) image.prefetch(table.chain_word(word));
    }
    // Two rounds are in hand at a time: the next one's names are prefetched
    // before this one's are read and written.
    auto rounds = std::make_unique<std::array<Round, 2>>();
    BucketText buckets;
    // Steps come only from buckets, so there is no symbol to judge where
    // nbucket is 0; 1 stands in for it.
    const BucketOf bucket_of(table.nbucket != 0 ? table.nbucket : 1);
    bool more = walker.walk((*rounds)[0]);
    if (more) prefetch_names(ctx, names, (*rounds)[0]);
    for (std::size_t now = 0; more; now ^= 1) {
        Round& round = (*rounds)[now];
        Round& next = (*rounds)[now ^ 1];
        more = walker.walk(next);
        if (more) prefetch_names(ctx, names, next);
        read_names(ctx, round);
        write_round(out, round, bucket_of, buckets, walks);
    }
    write_end_banner(out, "hash end");
    if (walks_found != nullptr) *walks_found = walks;
}

}  // namespace quorvix
