#include "harnesses.h"

#include <cstring>
#include <memory>
#include <vector>

#include "driver/run.h"
#include "elf/context.h"
#include "elf/dynamic.h"
#include "elf/image.h"
#include "elf/lookup.h"
#include "hash/elf_hash.h"
#include "hash/hash_rebuild.h"
#include "hash/hash_table.h"
#include "report/report_stream.h"

namespace quorvix::fuzz {
namespace {

constexpr std::size_t kElfHeaderSize = sizeof(Elf32_Ehdr);

// A heap block of exactly the input's size, the mapped file's stand-in.
struct PrivateCopy {
    PrivateCopy(const std::uint8_t* data, std::size_t length) : bytes(new std::byte[length]), size(length) {
        if (size > 0) std::memcpy(bytes.get(), data, size);
    }
    Image image() const { return Image(bytes.get(), size); }
    bool same_as(const std::uint8_t* data) const { return size == 0 || std::memcmp(bytes.get(), data, size) == 0; }

    std::unique_ptr<std::byte[]> bytes;
    std::size_t size;
};

// What the driver does before either mode: the image, its hash section and
// the identity check (files under 52 bytes never get that far).
std::optional<ImageContext> open_like_the_driver(const PrivateCopy& copy) {
    if (copy.size < kElfHeaderSize) return std::nullopt;
    ImageContext ctx;
    ctx.image = copy.image();
    if (auto hash = find_section_by_type(ctx.image, SHT_HASH)) ctx.hash_table = FileOffset{hash->sh_offset};
    if (!is_elf32_image(ctx.image)) return std::nullopt;
    return ctx;
}

std::string hex_text(std::uint64_t value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string digits;
    do {
        digits.insert(digits.begin(), kDigits[value % 16]);
        value /= 16;
    } while (value != 0);
    return "0x" + digits;
}

std::optional<std::size_t> first_difference(const PrivateCopy& copy, const std::uint8_t* original) {
    const auto* now = reinterpret_cast<const std::uint8_t*>(copy.bytes.get());
    for (std::size_t i = 0; i < copy.size; ++i) {
        if (now[i] != original[i]) return i;
    }
    return std::nullopt;
}

// Reads the rebuilt file afresh, as the tool and a loader would, and walks
// every chain once. The rebuild puts each named symbol on exactly one chain,
// so a symbol met twice (or a chain that leaves the table) is already a
// fault, and the whole check stays linear in nchain.
std::optional<std::string> check_rebuilt_table(const PrivateCopy& copy, const HashTableLayout& written) {
    ImageContext after;
    after.image = copy.image();
    const auto hash = find_section_by_type(after.image, SHT_HASH);
    if (!hash || FileOffset{hash->sh_offset} != written.base) {
        return "the rebuild moved or removed the hash section it wrote";
    }
    scan_dynamic_table(after);
    const Image& image = after.image;

    std::vector<bool> reached(written.nchain, false);
    std::vector<bool> visited(written.nchain, false);
    for (std::uint32_t bucket = 0; bucket < written.nbucket; ++bucket) {
        const auto head = image.word_at(written.bucket_word(bucket));
        if (!head) return "bucket " + std::to_string(bucket) + " lies outside the file";
        for (std::uint32_t index = *head; index != 0;) {
            if (index >= written.nchain) {
                return "the chain of bucket " + std::to_string(bucket) + " leaves the table at " +
                       std::to_string(index);
            }
            if (visited[index]) {
                return "symbol " + std::to_string(index) + " stands on more than one chain, or a chain loops";
            }
            visited[index] = true;
            const auto name = dynamic_symbol_name(after, index);
            if (name && !name->empty() && hash_bucket(*name, written.nbucket) == bucket) reached[index] = true;
            const auto next = image.word_at(written.chain_word(index));
            if (!next) return "chain word " + std::to_string(index) + " lies outside the file";
            index = *next;
        }
    }
    for (std::uint32_t index = 0; index < written.nchain; ++index) {
        const auto name = dynamic_symbol_name(after, index);
        if (!name) return "after the rebuild, dynamic symbol " + std::to_string(index) + " or its name leaves the file";
        if (!name->empty() && !reached[index]) {
            return "dynamic symbol " + std::to_string(index) + " (\"" + std::string(*name) +
                   "\") cannot be found from its bucket";
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> fuzz_report(const std::uint8_t* data, std::size_t size) {
    const PrivateCopy copy(data, size);
    auto ctx = open_like_the_driver(copy);
    if (!ctx) return std::nullopt;
    std::string report_text;
    std::string console_text;
    {
        ReportStream report(&report_text);
        ReportStream console(&console_text);
        ctx->report = &report;
        run_report(*ctx, console);
    }
    if (auto changed = first_difference(copy, data)) return "report mode changed the byte at " + hex_text(*changed);
    return std::nullopt;
}

std::optional<std::string> fuzz_rebuild(const std::uint8_t* data, std::size_t size) {
    const PrivateCopy copy(data, size);
    auto ctx = open_like_the_driver(copy);
    if (!ctx) return std::nullopt;

    std::optional<HashTableLayout> layout;
    if (ctx->hash_table) {
        const auto nbucket = ctx->image.word_at(*ctx->hash_table);
        const auto nchain = ctx->image.word_at(*ctx->hash_table + 4);
        if (nbucket && nchain) layout = HashTableLayout{*ctx->hash_table, *nbucket, *nchain};
    }
    scan_dynamic_table(*ctx);
    const RebuildOutcome outcome = rebuild_hash_table(*ctx);

    const auto changed = first_difference(copy, data);
    if (!changed) return std::nullopt;
    if (outcome.refusal) return "the rebuild refused (" + *outcome.refusal + ") but changed the file";
    if (!layout) return "the rebuild changed a file without a readable hash section";

    const FileOffset arrays_begin = layout->bucket_word(0);
    const FileOffset arrays_end = layout->base + layout->size_in_bytes();
    const auto* now = reinterpret_cast<const std::uint8_t*>(copy.bytes.get());
    for (std::size_t i = *changed; i < size; ++i) {
        if (now[i] != data[i] && (i < arrays_begin || i >= arrays_end)) {
            return "the rebuild changed the byte at " + hex_text(i) + ", outside the bucket and chain arrays";
        }
    }
    return check_rebuilt_table(copy, *layout);
}

}  // namespace quorvix::fuzz
