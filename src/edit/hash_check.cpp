#include "edit/hash_check.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <new>
#include <optional>
#include <span>

#include "edit/dynamic_symbols.h"
#include "edit/gnu_hash_table.h"
#include "edit/hash_tables.h"
#include "hash/elf_hash.h"
#include "hash/gnu_hash.h"
#include "hash/hash_rebuild.h"
#include "report/terminal_text.h"

namespace quorvix {
namespace {

std::string symbols(std::uint32_t count) {
    return std::to_string(count) + (count == 1 ? " dynamic symbol" : " dynamic symbols");
}

std::string gnuhash_command(std::string_view file) { return "quorvix -gnuhash " + std::string(file); }

// The symbols are looked up a batch at a time, in three steps a batch
// apart: the names of a batch are read and hashed, and the SysV buckets
// their lookups read are asked for; a batch later the SysV lookups take
// their buckets' first symbols and ask for the chain words after them, and
// the GNU table's words are asked for lookup by lookup; a batch later still
// the lookups are made. The table words lie in no useful order: asked for
// ahead, their cache misses overlap with the work on the batches between,
// rather than come one by one.
constexpr std::uint32_t kBatch = SysvNameLookups::kMostAtOnce;

struct Batch {
    std::uint32_t first = 0;
    std::uint32_t size = 0;
    std::array<Image::Text, kBatch> names;
    std::array<std::uint32_t, kBatch> gnu_hashes;
    std::array<std::uint32_t, kBatch> sysv_buckets;  // kNoBucket: unnamed
    std::array<std::uint32_t, kBatch> sysv_firsts;   // each bucket's first symbol
};

template <class E>
class LookupPass {
public:
    LookupPass(const Image& image, const DynamicSymbols<E>& view, bool listed, const SysvChainWalks* walks)
        : image_(image),
          view_(view),
          listed_(listed),
          first_hashed_(view.gnu ? view.gnu->symoffset : view.count),
          sysv_bucket_of_(view.sysv && view.sysv->nbucket != 0 ? view.sysv->nbucket : 1) {
        if (view.gnu && !view.gnu_table_empty()) gnu_.emplace(image, *view.gnu, view.count - first_hashed_);
        if (!view.sysv) return;
        // One walk per name where the chains allow it; else (or once it
        // gives up) the walks of every chain decide, after this pass.
        sysv_ = SysvNameLookups::of(image, *view.sysv);
        walked_ = sysv_ && walks != nullptr && walks->complete && walks->table == view.sysv->base &&
                  walks->nbucket == view.sysv->nbucket && walks->nchain == view.sysv->nchain &&
                  walks->symbols == view.symtab && walks->names == view.strtab;
    }

    // The first symbol whose name is absent, or none.
    std::optional<std::uint32_t> run(HashTablesCheck& check) {
        constexpr std::uint32_t kSteps = 3;
        auto batches = std::make_unique<std::array<Batch, kSteps>>();
        for (std::uint32_t n = 0; n * std::uint64_t{kBatch} < view_.count + std::uint64_t{2} * kBatch; ++n) {
            const std::uint32_t first = n * kBatch;
            if (first < view_.count) {
                Batch& batch = (*batches)[n % kSteps];
                if (!read_and_hash(first, batch, check)) {
                    Image::Text name;
                    for (std::uint32_t i = 0; i < batch.size; ++i) {
                        if (!view_.read_name(image_, first + i, name)) return first + i;
                    }
                }
            }
            if (n >= 1 && first - kBatch < view_.count) take_firsts((*batches)[(n - 1) % kSteps]);
            if (n >= 2) {
                const bool next = first - kBatch < view_.count;
                look_up((*batches)[(n - 2) % kSteps], next ? &(*batches)[(n - 1) % kSteps] : nullptr, check);
            }
        }
        return std::nullopt;
    }

    // The SysV lookups are made here (else by the report, or after).
    bool sysv_decided() const { return !walked_ && sysv_ && !sysv_->given_up(); }
    // The SysV lookups were made by the report's walks.
    bool sysv_walked() const { return walked_ && !sysv_->given_up(); }
    // The named local symbols that the report's walks found in their own
    // bucket: counted there, though the table need not find them.
    std::uint32_t locals_found() const { return locals_found_; }
    std::uint32_t first_hashed() const { return first_hashed_; }
    std::uint32_t named_below_hashed() const { return named_below_hashed_; }
    std::vector<std::uint32_t> gnu_missed, sysv_missed;

private:
    // False when a name of the batch is absent.
    bool read_and_hash(std::uint32_t first, Batch& batch, HashTablesCheck& check) {
        batch.first = first;
        batch.size = std::min(kBatch, view_.count - first);
        // The names lie in no useful order (a linker orders the symbols by
        // hash bucket): each is asked for a stretch of symbols ahead, so
        // that the cache misses overlap rather than come one by one. A name
        // to be hashed is asked for with the bytes before it: a short one is
        // hashed as the end of a 32-byte block.
        constexpr std::uint32_t kAhead = 24;
        const std::uint64_t ahead_end = view_.count;
        if (first == 0) {
            for (std::uint32_t i = 0; i < std::min(kAhead, batch.size); ++i) {
                image_.prefetch(view_.strtab + view_.symbols[i].st_name);
            }
        }
        if (!gnu_ && walked_) {
            // Only which symbols are named is wanted.
            for (std::uint32_t i = 0; i < batch.size; ++i) {
                if (std::uint64_t{first} + i + kAhead < ahead_end) {
                    image_.prefetch(view_.strtab + view_.symbols[first + i + kAhead].st_name);
                }
                batch.names[i].text = view_.is_named(image_, first + i) ? "-" : "";
            }
        } else {
            for (std::uint32_t i = 0; i < batch.size; ++i) {
                if (std::uint64_t{first} + i + kAhead < ahead_end) {
                    const FileOffset at = view_.strtab + view_.symbols[first + i + kAhead].st_name;
                    image_.prefetch(at);
                    image_.prefetch(at - 31);
                }
                if (!view_.read_name(image_, first + i, batch.names[i])) return false;
            }
        }
        const std::span<const Image::Text> names(batch.names.data(), batch.size);
        if (gnu_) gnu_hash_texts(names, batch.gnu_hashes.data());
        if (sysv_decided()) elf_hash_texts(names, batch.sysv_buckets.data());
        if (view_.gnu_table_empty()) {
            // A table without chain words (ld.bfd's for a library that
            // exports nothing) has to find only the symbols a loader binds
            // to, and finds none of them.
            for (std::uint32_t i = hashed_from(batch); i < batch.size; ++i) {
                if (batch.names[i].text.empty() || !view_.bindable(first + i)) continue;
                ++check.gnu_hashed;
                ++check.gnu_missed;
                if (listed_) gnu_missed.push_back(first + i);
            }
        }
        if (view_.sysv) {
            for (std::uint32_t i = 0; i < batch.size; ++i) {
                // As -gnuhash judges the table: local symbols need no place
                // in it.
                const bool local = first + i != 0 && view_.symbols[first + i].binding() == STB_LOCAL;
                if (batch.names[i].text.empty() || local) {
                    if (local && walked_ && !batch.names[i].text.empty()) locals_found_ += own_walk_finds(first + i);
                    batch.sysv_buckets[i] = kNoBucket;
                    continue;
                }
                ++check.sysv_named;
                if (first + i < first_hashed_) ++named_below_hashed_;
                if (!sysv_decided()) continue;
                batch.sysv_buckets[i] = sysv_bucket_of_(batch.sysv_buckets[i]);
                sysv_->prefetch(batch.sysv_buckets[i]);
            }
        }
        return true;
    }

    // Whether the walk of the bucket of symbol `index`'s name comes to it.
    bool own_walk_finds(std::uint32_t index) {
        Image::Text name;
        view_.read_name(image_, index, name);  // the view found every name inside the string table
        const std::uint32_t first = sysv_->first(sysv_bucket_of_(elf_hash(name.text)), index);
        return sysv_->finds(index, first);
    }

    void take_firsts(Batch& batch) {
        if (!sysv_decided()) return;
        for (std::uint32_t i = 0; i < batch.size; ++i) {
            const std::uint32_t bucket = batch.sysv_buckets[i];
            batch.sysv_firsts[i] = bucket == kNoBucket ? 0 : sysv_->first(bucket, batch.first + i);
        }
    }

    // The lookups of `batch`; each asks for the GNU table words of the
    // lookup a batch later in `next` (when there is one). Asked for a whole
    // batch at once, right after hashing, those words were still being
    // waited for in profiles; one at a time, between lookups, they arrive.
    void look_up(const Batch& batch, const Batch* next, HashTablesCheck& check) {
        if (gnu_) {
            const std::uint32_t next_from = next != nullptr ? hashed_from(*next) : kBatch;
            const std::uint32_t next_size = next != nullptr ? next->size : 0;
            for (std::uint32_t i = hashed_from(batch); i < batch.size; ++i) {
                if (i >= next_from && i < next_size) gnu_->prefetch(next->gnu_hashes[i]);
                const bool found = gnu_->finds(batch.first + i - first_hashed_, batch.gnu_hashes[i]);
                check.gnu_missed += found ? 0 : 1;
                if (listed_ && !found) gnu_missed.push_back(batch.first + i);
            }
        }
        if (sysv_decided()) {
            std::uint32_t indices[kBatch];
            for (std::uint32_t i = 0; i < batch.size; ++i) indices[i] = batch.first + i;
            bool found[kBatch] = {};
            sysv_->find_all(indices, batch.sysv_firsts.data(), found, batch.size);
            for (std::uint32_t i = 0; i < batch.size; ++i) {
                const bool missed = !found[i] && batch.sysv_buckets[i] != kNoBucket;
                check.sysv_missed += missed ? 1 : 0;
                if (listed_ && missed) sysv_missed.push_back(batch.first + i);
            }
        }
    }

    // The batch's first symbol from symoffset on (its size when none is).
    std::uint32_t hashed_from(const Batch& batch) const {
        return std::min(batch.size, first_hashed_ - std::min(first_hashed_, batch.first));
    }

    const Image& image_;
    const DynamicSymbols<E>& view_;
    const bool listed_;
    const std::uint32_t first_hashed_;
    const BucketOf sysv_bucket_of_;
    std::optional<GnuLookups<E>> gnu_;
    std::optional<SysvNameLookups> sysv_;
    bool walked_ = false;
    std::uint32_t named_below_hashed_ = 0;
    std::uint32_t locals_found_ = 0;
};

template <class E>
std::variant<HashTablesCheck, std::string> check_hash_tables(const Image& image, MissDetail detail,
                                                             const SysvChainWalks* walks) {
    // The view's names are not read into an array: each is read once, where
    // it is hashed.
    auto read = read_dynamic_tables<E>(image);
    if (auto* refused = std::get_if<std::string>(&read)) return *refused;
    const DynamicSymbols<E>& view = std::get<DynamicSymbols<E>>(read);
    HashTablesCheck check;
    check.has_gnu = view.gnu.has_value();
    check.has_sysv = view.sysv.has_value();
    const bool listed = detail == MissDetail::every_miss;
    LookupPass<E> pass(image, view, listed, listed ? nullptr : walks);
    if (const auto absent = pass.run(check)) return name_refusal(*absent);
    if (view.gnu && !view.gnu_table_empty()) check.gnu_hashed = view.count - pass.first_hashed();
    std::vector<std::uint32_t>& gnu_missed = pass.gnu_missed;
    std::vector<std::uint32_t> sysv_missed = std::move(pass.sysv_missed);
    if (pass.sysv_walked()) {
        // On chains that neither meet nor loop, each named symbol the walks
        // found in its own bucket is one symbol, found once.
        check.sysv_missed = static_cast<std::uint32_t>(check.sysv_named - (walks->own_bucket - pass.locals_found()));
    } else if (view.sysv && !pass.sysv_decided()) {
        check.sysv_missed = 0;
        std::vector<std::string_view> names_by_index;
        names_by_index.reserve(view.count);
        Image::Text name;
        for (std::uint32_t index = 0; index < view.count; ++index) {
            view.read_name(image, index, name);  // every name was read above
            names_by_index.push_back(name.text);
        }
        std::vector<std::uint32_t> buckets = sysv_buckets_of(image, names_by_index, view.sysv->nbucket);
        for (const std::uint32_t index : view.local_symbols()) buckets[index] = kNoBucket;
        SysvLookups lookups = look_up_sysv_names(image, *view.sysv, buckets, listed);
        if (!lookups.followed) {
            return std::string("the chains of the SysV hash table cross one another too often to be followed.");
        }
        check.sysv_missed = lookups.misses;
        sysv_missed = std::move(lookups.missed);
    }
    check.looked_up = check.gnu_hashed + pass.named_below_hashed();
    // Both lists ascend: merged, a symbol both tables miss is one entry.
    check.misses.reserve(gnu_missed.size() + sysv_missed.size());
    auto gnu_miss = gnu_missed.begin();
    auto sysv_miss = sysv_missed.begin();
    while (gnu_miss != gnu_missed.end() || sysv_miss != sysv_missed.end()) {
        const std::uint32_t index = sysv_miss == sysv_missed.end() ? *gnu_miss
                                    : gnu_miss == gnu_missed.end() ? *sysv_miss
                                                                   : std::min(*gnu_miss, *sysv_miss);
        Image::Text name;
        view.read_name(image, index, name);
        SymbolMiss miss{index, name.text};
        if (gnu_miss != gnu_missed.end() && *gnu_miss == index) miss.gnu = true, ++gnu_miss;
        if (sysv_miss != sysv_missed.end() && *sysv_miss == index) miss.sysv = true, ++sysv_miss;
        check.misses.push_back(miss);
    }
    return check;
}

}  // namespace

void HashTablesCheck::miss_lines(const std::function<void(std::string_view)>& put) const {
    // Handed over in blocks of about this size: a listing of every symbol
    // of a large library is never held whole.
    constexpr std::size_t kBlock = std::size_t{64} << 10;
    std::string text;
    text.reserve(kBlock + 1024);
    // The names lie spread over the string table: each is asked for a
    // stretch of lines ahead, so that its cache miss overlaps with the
    // lines written meanwhile.
    constexpr std::size_t kAhead = 16;
    for (std::size_t i = 0; i < misses.size(); ++i) {
        if (i + kAhead < misses.size()) __builtin_prefetch(misses[i + kAhead].name.data());
        const SymbolMiss& miss = misses[i];
        text += "Dynamic symbol ";
        char digits[16];
        const auto [end, error] = std::to_chars(digits, digits + sizeof digits, miss.index);
        text.append(digits, end);
        text += " (";
        for_each_terminal_piece(miss.name, [&](std::string_view piece) { text += piece; });
        text += ") is not found through ";
        text += hash_table_names(miss.gnu, miss.sysv);
        text += ".\n";
        if (text.size() >= kBlock) {
            put(text);
            text.clear();
        }
    }
    if (!text.empty()) put(text);
}

std::string HashTablesCheck::summary(std::string_view file) const {
    const std::string present(hash_table_names(has_gnu, has_sysv));
    if (misses.empty()) {
        if (looked_up == 0) return "No dynamic symbol is looked up through " + present + ".";
        if (looked_up == 1) return "The one dynamic symbol looked up is found through " + present + ".";
        return "All " + symbols(looked_up) + " found through " + present + ".";
    }
    std::string line = std::to_string(misses.size()) + " of " + symbols(looked_up) + " not found";
    const bool both = gnu_missed > 0 && sysv_missed > 0;
    if (both) {
        line += " (" + std::to_string(gnu_missed) + " through the GNU hash table, " + std::to_string(sysv_missed) +
                " through the SysV hash table)";
    } else {
        line += " through " + std::string(hash_table_names(gnu_missed > 0, sysv_missed > 0));
    }
    return line + ": run " + gnuhash_command(file) + " to rebuild " + (both ? "them." : "it.");
}

std::string HashTablesCheck::note(std::string_view file) const {
    if (gnu_missed == 0 && sysv_missed == 0) return {};
    std::string line = "Note: ";
    if (gnu_missed > 0)
        line += "the GNU hash table misses " + std::to_string(gnu_missed) + " of " + symbols(gnu_hashed);
    if (gnu_missed > 0 && sysv_missed > 0) line += " and ";
    if (sysv_missed > 0) {
        line += "the SysV hash table " + std::string(gnu_missed > 0 ? "" : "misses ") + std::to_string(sysv_missed) +
                " of " + (gnu_missed > 0 ? std::to_string(sysv_named) : symbols(sysv_named));
    }
    return line + "; " + gnuhash_command(file) + " rebuilds " + (gnu_missed > 0 && sysv_missed > 0 ? "them." : "it.");
}

std::variant<HashTablesCheck, std::string> check_hash_tables(const Image& image, MissDetail detail,
                                                             const SysvChainWalks* walks) {
    const auto elf_class = editable_class(image);
    if (const auto* refused = std::get_if<std::string>(&elf_class)) return *refused;
    try {
        return std::get<ElfClass>(elf_class) == ElfClass::elf64 ? check_hash_tables<ELF64LE>(image, detail, walks)
                                                                : check_hash_tables<ELF32LE>(image, detail, walks);
    } catch (const std::bad_alloc&) {
        return std::string("not enough memory.");
    }
}

}  // namespace quorvix
