#include "edit/hash_check.h"

#include <algorithm>
#include <charconv>
#include <new>
#include <optional>

#include "edit/dynamic_symbols.h"
#include "edit/gnu_hash_table.h"
#include "hash/hash_rebuild.h"
#include "report/terminal_text.h"

namespace quorvix {
namespace {

std::string_view tables(bool gnu, bool sysv) {
    if (gnu && sysv) return "the GNU and SysV hash tables";
    return gnu ? "the GNU hash table" : "the SysV hash table";
}

std::string symbols(std::uint32_t count) {
    return std::to_string(count) + (count == 1 ? " dynamic symbol" : " dynamic symbols");
}

std::string gnuhash_command(std::string_view file) { return "quorvix -gnuhash " + std::string(file); }

template <class E>
std::variant<HashTablesCheck, std::string> check_hash_tables(const Image& image, MissDetail detail) {
    auto read = read_dynamic_symbols<E>(image);
    if (auto* refused = std::get_if<std::string>(&read)) return *refused;
    const DynamicSymbols<E>& view = std::get<DynamicSymbols<E>>(read);
    HashTablesCheck check;
    // The symbols below this index are looked up through the SysV table
    // alone (when there is one); the others through the GNU table, too.
    std::uint32_t first_hashed = view.count;
    const bool listed = detail == MissDetail::every_miss;
    std::vector<std::uint32_t> gnu_missed;
    if (view.gnu_table_empty()) {
        // A table without chain words (ld.bfd's for a library that exports
        // nothing) has to find only the symbols a loader binds to, and finds
        // none of them.
        check.has_gnu = true;
        first_hashed = view.gnu->symoffset;
        for (std::uint32_t index = first_hashed; index < view.count; ++index) {
            if (view.names[index].empty() || !view.bindable(index)) continue;
            ++check.gnu_hashed;
            ++check.gnu_missed;
            if (listed) gnu_missed.push_back(index);
        }
    } else if (view.gnu) {
        check.has_gnu = true;
        first_hashed = view.gnu->symoffset;
        const HashedSymbols hashed = hash_symbols(*view.gnu, view.names);
        check.gnu_hashed = hashed.count();
        check.gnu_missed = gnu_lookup_misses(image, *view.gnu, hashed, listed ? &gnu_missed : nullptr);
        for (std::uint32_t& position : gnu_missed) position += first_hashed;
    }
    std::vector<std::uint32_t> sysv_missed;
    std::uint32_t named_below_hashed = 0;
    if (view.sysv) {
        check.has_sysv = true;
        std::vector<std::uint32_t> buckets = sysv_buckets_of(image, view.names, view.sysv->nbucket);
        // As -gnuhash judges the table: local symbols need no place in it.
        for (const std::uint32_t index : view.local_symbols()) buckets[index] = kNoBucket;
        for (std::uint32_t index = 0; index < view.count; ++index) {
            if (buckets[index] == kNoBucket) continue;
            ++check.sysv_named;
            if (index < first_hashed) ++named_below_hashed;
        }
        SysvLookups lookups = look_up_sysv_names(image, *view.sysv, buckets, listed);
        if (!lookups.followed) {
            return std::string("the chains of the SysV hash table cross one another too often to be followed.");
        }
        check.sysv_missed = lookups.misses;
        sysv_missed = std::move(lookups.missed);
    }
    check.looked_up = check.gnu_hashed + named_below_hashed;
    // Both lists ascend: merged, a symbol both tables miss is one entry.
    check.misses.reserve(gnu_missed.size() + sysv_missed.size());
    auto gnu = gnu_missed.begin();
    auto sysv = sysv_missed.begin();
    while (gnu != gnu_missed.end() || sysv != sysv_missed.end()) {
        const std::uint32_t index = sysv == sysv_missed.end() ? *gnu
                                    : gnu == gnu_missed.end() ? *sysv
                                                              : std::min(*gnu, *sysv);
        SymbolMiss miss{index, view.names[index]};
        if (gnu != gnu_missed.end() && *gnu == index) miss.gnu = true, ++gnu;
        if (sysv != sysv_missed.end() && *sysv == index) miss.sysv = true, ++sysv;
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
        text += tables(miss.gnu, miss.sysv);
        text += ".\n";
        if (text.size() >= kBlock) {
            put(text);
            text.clear();
        }
    }
    if (!text.empty()) put(text);
}

std::string HashTablesCheck::summary(std::string_view file) const {
    const std::string present(tables(has_gnu, has_sysv));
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
        line += " through " + std::string(tables(gnu_missed > 0, sysv_missed > 0));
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

std::variant<HashTablesCheck, std::string> check_hash_tables(const Image& image, MissDetail detail) {
    const auto elf_class = editable_class(image);
    if (const auto* refused = std::get_if<std::string>(&elf_class)) return *refused;
    try {
        return std::get<ElfClass>(elf_class) == ElfClass::elf64 ? check_hash_tables<ELF64LE>(image, detail)
                                                                : check_hash_tables<ELF32LE>(image, detail);
    } catch (const std::bad_alloc&) {
        return std::string("not enough memory.");
    }
}

}  // namespace quorvix
