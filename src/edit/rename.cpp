#include "edit/rename.h"

#include <algorithm>
#include <variant>
#include <vector>

#include "edit/dynamic_symbols.h"
#include "elf/load_map.h"

namespace quorvix {
namespace {

// A string of the dynamic string table and what uses it.
struct StringUse {
    std::uint32_t offset;  // into the table
    std::string who;
};

// Tags whose value is a string of the dynamic string table.
struct StringTag {
    std::int32_t tag;
    const char* name;
};
constexpr StringTag kStringTags[] = {
    {DT_NEEDED, "DT_NEEDED"},   {DT_SONAME, "DT_SONAME"},       {DT_RPATH, "DT_RPATH"},
    {DT_RUNPATH, "DT_RUNPATH"}, {DT_AUXILIARY, "DT_AUXILIARY"}, {DT_FILTER, "DT_FILTER"},
    {DT_CONFIG, "DT_CONFIG"},   {DT_DEPAUDIT, "DT_DEPAUDIT"},   {DT_AUDIT, "DT_AUDIT"},
};

std::string quoted(const Image& image, const DynamicSymbols& view, std::uint32_t offset) {
    const auto text = offset < view.strtab_size ? image.string_at(view.strtab + offset) : std::nullopt;
    return text ? " (" + std::string(*text) + ")" : std::string();
}

// Walks a chain of version records: each record's `next` is a byte offset
// from the record itself, 0 at the last. The walk stops after `limit`
// records or where a record would leave the file, which it reports.
template <class Record, class Visit>
bool walk_version_records(const Image& image, FileOffset first, std::uint64_t limit, Visit&& visit) {
    FileOffset at = first;
    for (std::uint64_t i = 0; i < limit; ++i) {
        const auto record = image.read<Record>(at);
        if (!record) return false;
        const std::uint32_t next = visit(*record, at);
        if (next == 0) return true;
        at += next;
    }
    return true;
}

// Every other user of the string table's bytes: the dynamic table's
// strings and the names of version definitions and requirements. Absent
// when a version chain leaves the file, so that no use goes unseen.
std::optional<std::vector<StringUse>> other_string_uses(const Image& image, const DynamicSymbols& view) {
    std::vector<StringUse> uses;
    for (const Elf32_Dyn& entry : view.dynamic.entries()) {
        for (const StringTag& tag : kStringTags) {
            if (entry.d_tag == tag.tag) uses.push_back({entry.d_val, tag.name});
        }
    }
    const LoadMap loads(image);
    // A record is at least 8 bytes, so a file holds fewer than size / 8.
    const std::uint64_t limit = image.size() / 8 + 1;
    if (const auto address = view.dynamic.last(DT_VERDEF)) {
        const auto first = loads.file_offset(*address, sizeof(Elf32_Verdef));
        if (!first) return std::nullopt;
        bool inside = true;
        const bool walked =
            walk_version_records<Elf32_Verdef>(image, *first, limit, [&](const Elf32_Verdef& def, FileOffset at) {
                inside = inside && walk_version_records<Elf32_Verdaux>(
                                       image, at + def.vd_aux, def.vd_cnt, [&](const Elf32_Verdaux& aux, FileOffset) {
                                           uses.push_back({aux.vda_name, "a version definition"});
                                           return std::uint32_t{aux.vda_next};
                                       });
                return std::uint32_t{def.vd_next};
            });
        if (!walked || !inside) return std::nullopt;
    }
    if (const auto address = view.dynamic.last(DT_VERNEED)) {
        const auto first = loads.file_offset(*address, sizeof(Elf32_Verneed));
        if (!first) return std::nullopt;
        bool inside = true;
        const bool walked =
            walk_version_records<Elf32_Verneed>(image, *first, limit, [&](const Elf32_Verneed& need, FileOffset at) {
                uses.push_back({need.vn_file, "a version requirement's file name"});
                inside = inside && walk_version_records<Elf32_Vernaux>(
                                       image, at + need.vn_aux, need.vn_cnt, [&](const Elf32_Vernaux& aux, FileOffset) {
                                           uses.push_back({aux.vna_name, "a version requirement"});
                                           return std::uint32_t{aux.vna_next};
                                       });
                return std::uint32_t{need.vn_next};
            });
        if (!walked || !inside) return std::nullopt;
    }
    return uses;
}

}  // namespace

RenamePlan plan_rename(const Image& image, std::string_view old_name, std::string_view new_name) {
    auto read = read_dynamic_symbols(image);
    if (auto* refused = std::get_if<std::string>(&read)) return RenamePlan::refused(*refused);
    const DynamicSymbols& view = std::get<DynamicSymbols>(read);
    const std::string old_text(old_name);
    const std::string new_text(new_name);

    if (new_name.empty()) return RenamePlan::refused("the new name for " + old_text + " is empty.");
    if (new_name.size() > old_name.size()) {
        return RenamePlan::refused("the new name " + new_text + " is longer than " + old_text +
                                   "; it would overwrite the string after it.");
    }
    // The copies of the old name's bytes, by their offset in the table.
    std::vector<std::uint32_t> copies;
    RenamePlan plan;
    for (std::uint32_t index = 0; index < view.count; ++index) {
        if (view.names[index] == new_name)
            return RenamePlan::refused("dynamic symbol " + std::to_string(index) + " is already named " + new_text +
                                       ".");
        if (view.names[index] != old_name) continue;
        ++plan.renamed;
        copies.push_back(view.symbols[index].st_name);
    }
    if (plan.renamed == 0) return RenamePlan::refused("no dynamic symbol is named " + old_text + ".");
    std::sort(copies.begin(), copies.end());
    copies.erase(std::unique(copies.begin(), copies.end()), copies.end());

    // A string shares bytes with a copy when one starts inside the other:
    // every string runs to its own NUL.
    auto shares_bytes = [&](std::uint32_t offset, std::string_view text) {
        const std::uint64_t end = std::uint64_t{offset} + text.size() + 1;
        return std::any_of(copies.begin(), copies.end(), [&](std::uint32_t copy) {
            return offset != copy && offset < copy + old_name.size() + 1 && copy < end;
        });
    };
    for (std::uint32_t index = 0; index < view.count; ++index) {
        if (view.names[index] == old_name) continue;
        if (shares_bytes(view.symbols[index].st_name, view.names[index])) {
            return RenamePlan::refused("the bytes of " + old_text + " are also part of the name of dynamic symbol " +
                                       std::to_string(index) + " (" + std::string(view.names[index]) + ").");
        }
    }
    const auto uses = other_string_uses(image, view);
    if (!uses)
        return RenamePlan::refused(std::string("the version definitions or requirements do not lie inside the file."));
    for (const StringUse& use : *uses) {
        const auto text = use.offset < view.strtab_size ? image.string_at(view.strtab + use.offset) : std::nullopt;
        const bool same_place = std::binary_search(copies.begin(), copies.end(), use.offset);
        if (same_place || (text && shares_bytes(use.offset, *text))) {
            return RenamePlan::refused("the bytes of " + old_text + " are also used by " + use.who +
                                       quoted(image, view, use.offset) + ".");
        }
    }

    std::string replacement = new_text;
    replacement.push_back('\0');
    for (const std::uint32_t copy : copies) plan.edits.store_changed(image, view.strtab + copy, replacement);
    return plan;
}

}  // namespace quorvix
