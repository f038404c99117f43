#include "edit/rename.h"

#include <algorithm>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "edit/dynamic_symbols.h"
#include "edit/hash_tables.h"
#include "edit/string_table_growth.h"
#include "elf/load_map.h"

namespace quorvix {
namespace {

const std::string kPrefix = "Symbol not renamed: ";

// A string of the dynamic string table and what uses it.
struct StringUse {
    std::uint64_t offset;  // into the table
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

// The version index of a symbol's DT_VERSYM entry, without the hidden bit.
constexpr std::uint16_t kVersionIndex = 0x7fff;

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

// Every user of the string table's bytes besides the symbols: the dynamic
// table's strings and the names of version definitions and requirements;
// and the requirements by their version index, as a symbol's DT_VERSYM
// entry names them.
struct OtherUses {
    std::vector<StringUse> uses;
    std::vector<std::pair<std::uint16_t, std::uint32_t>> requirements;  // version index, name
    std::vector<std::uint16_t> definitions;                             // the indices DT_VERDEF defines
};

// Absent when a version chain leaves the file, so that no use goes unseen.
template <class E>
std::optional<OtherUses> other_string_uses(const Image& image, const DynamicSymbols<E>& view) {
    OtherUses found;
    for (const ElfDyn<E>& entry : view.dynamic.entries()) {
        for (const StringTag& tag : kStringTags) {
            if (entry.d_tag == tag.tag) found.uses.push_back({entry.d_val, tag.name});
        }
    }
    const LoadMap<E> loads(image);
    // A record is at least 8 bytes, so a file holds fewer than size / 8.
    const std::uint64_t limit = image.size() / 8 + 1;
    if (const auto address = view.dynamic.last(DT_VERDEF)) {
        const auto first = loads.file_offset(*address, sizeof(ElfVerdef<E>));
        if (!first) return std::nullopt;
        bool inside = true;
        const bool walked =
            walk_version_records<ElfVerdef<E>>(image, *first, limit, [&](const ElfVerdef<E>& def, FileOffset at) {
                found.definitions.push_back(static_cast<std::uint16_t>(def.vd_ndx & kVersionIndex));
                inside = inside && walk_version_records<ElfVerdaux<E>>(
                                       image, at + def.vd_aux, def.vd_cnt, [&](const ElfVerdaux<E>& aux, FileOffset) {
                                           found.uses.push_back({aux.vda_name, "a version definition"});
                                           return std::uint32_t{aux.vda_next};
                                       });
                return std::uint32_t{def.vd_next};
            });
        if (!walked || !inside) return std::nullopt;
    }
    if (const auto address = view.dynamic.last(DT_VERNEED)) {
        const auto first = loads.file_offset(*address, sizeof(ElfVerneed<E>));
        if (!first) return std::nullopt;
        bool inside = true;
        const bool walked =
            walk_version_records<ElfVerneed<E>>(image, *first, limit, [&](const ElfVerneed<E>& need, FileOffset at) {
                found.uses.push_back({need.vn_file, "a version requirement's file name"});
                inside = inside && walk_version_records<ElfVernaux<E>>(
                                       image, at + need.vn_aux, need.vn_cnt, [&](const ElfVernaux<E>& aux, FileOffset) {
                                           found.uses.push_back({aux.vna_name, "a version requirement"});
                                           found.requirements.emplace_back(
                                               static_cast<std::uint16_t>(aux.vna_other & kVersionIndex),
                                               std::uint32_t{aux.vna_name});
                                           return std::uint32_t{aux.vna_next};
                                       });
                return std::uint32_t{need.vn_next};
            });
        if (!walked || !inside) return std::nullopt;
    }
    return found;
}

// One pair of the batch and what it comes to in the file.
struct Pair {
    std::string_view old_name;
    std::string_view new_name;
    std::string where;
    std::vector<std::uint32_t> symbols;  // the symbols named old_name, by index
    std::string refusal;                 // why the pair is refused; empty while it is not
};

// A place in the string table that renamed symbols name: written over in
// place, or left for the grown table.
struct Copy {
    std::uint64_t offset;  // into the table
    std::uint32_t pair;
    bool in_place = true;
    std::string why_not;  // why the new name cannot be written there
};

template <class E>
class Renamer {
public:
    Renamer(const Image& image, const DynamicSymbols<E>& view, std::span<const RenameRequest> requests)
        : image_(image), view_(view) {
        for (const RenameRequest& request : requests) {
            pairs_.push_back({request.old_name, request.new_name, request.where, {}, {}});
        }
        batch_ = requests.size() > 1 || !requests.front().where.empty();
    }

    EditOutcome plan() {
        const auto uses = other_string_uses(image_, view_);
        if (!uses) return EditRefusal{kPrefix + "the version definitions or requirements do not lie inside the file."};
        uses_ = &*uses;
        check_names();
        find_symbols();
        check_names_after_the_set();
        if (auto refused = refusal_of_pairs()) return *std::move(refused);
        find_copies();
        settle_copies_in_place();

        PlannedEdit plan;
        std::vector<std::string_view> names = view_.names;
        for (const Pair& pair : pairs_) {
            for (const std::uint32_t index : pair.symbols) names[index] = pair.new_name;
        }
        const bool grows = std::any_of(copies_.begin(), copies_.end(), [](const Copy& copy) { return !copy.in_place; });
        std::vector<NameOffset> moved;
        std::string appended;
        if (grows) {
            // Every renamed symbol names its new name in the grown table;
            // the old table is copied as it is.
            std::unordered_map<std::string_view, std::uint64_t> placed;
            for (const Pair& pair : pairs_) {
                auto [at, added] = placed.try_emplace(pair.new_name, view_.strtab_size + appended.size());
                if (added) appended.append(pair.new_name).push_back('\0');
                for (const std::uint32_t index : pair.symbols) {
                    moved.push_back({index, static_cast<std::uint32_t>(at->second)});
                }
            }
            if (view_.strtab_size + appended.size() > 0xffffffffu) {
                return EditRefusal{kPrefix + "the grown string table would hold more than 4 GiB."};
            }
        } else {
            store_in_place(plan.edits);
        }
        auto step = plan_hash_tables(image_, view_, names, plan.edits, moved);
        if (auto* refused = std::get_if<std::string>(&step)) return EditRefusal{kPrefix + *refused};
        std::optional<GrownStringTable> grown;
        if (grows) {
            auto growth = plan_string_table_growth(image_, view_, appended, plan.edits);
            if (auto* refused = std::get_if<std::string>(&growth)) return growth_refusal(*refused);
            grown = std::get<GrownStringTable>(growth);
        }
        plan.line = success_line(std::get<HashTablesStep>(step), grown);
        return plan;
    }

private:
    void refuse(Pair& pair, std::string why) {
        if (pair.refusal.empty()) pair.refusal = std::move(why);
    }

    void check_names() {
        std::unordered_map<std::string_view, std::size_t> first_of;
        for (std::size_t i = 0; i < pairs_.size(); ++i) {
            Pair& pair = pairs_[i];
            const std::string old_text(pair.old_name);
            const std::string new_text(pair.new_name);
            if (pair.old_name.empty()) refuse(pair, "the old name is empty.");
            if (pair.new_name.empty()) refuse(pair, "the new name for " + old_text + " is empty.");
            if (pair.new_name.find('\0') != std::string_view::npos) refuse(pair, "the new name holds a NUL byte.");
            if (pair.new_name.find('@') != std::string_view::npos) {
                refuse(pair, "the new name " + new_text +
                                 " holds '@': a version is not part of a name, and a renamed symbol keeps its own.");
            }
            if (!first_of.try_emplace(pair.old_name, i).second) refuse(pair, old_text + " is renamed twice.");
        }
    }

    // The symbols each pair renames, and those of other names that will
    // share a new name.
    void find_symbols() {
        std::unordered_map<std::string_view, std::uint32_t> by_old;
        // Most names are ruled out by their length alone.
        std::uint64_t lengths = 0;
        for (std::uint32_t i = 0; i < pairs_.size(); ++i) {
            by_old.try_emplace(pairs_[i].old_name, i);
            first_with_new_.try_emplace(pairs_[i].new_name, i);
            lengths |= std::uint64_t{1} << (pairs_[i].old_name.size() % 64);
            lengths |= std::uint64_t{1} << (pairs_[i].new_name.size() % 64);
        }
        holders_.resize(pairs_.size());
        for (std::uint32_t index = 1; index < view_.count; ++index) {
            const std::string_view name = view_.names[index];
            if ((lengths >> (name.size() % 64) & 1) == 0 || name.empty()) continue;
            if (const auto old = by_old.find(name); old != by_old.end()) {
                pairs_[old->second].symbols.push_back(index);
                renamed_by_.emplace(index, old->second);
            } else if (const auto same = first_with_new_.find(name); same != first_with_new_.end()) {
                holders_[same->second].push_back(index);
            }
        }
        for (Pair& pair : pairs_) {
            if (pair.symbols.empty()) refuse(pair, "no dynamic symbol is named " + std::string(pair.old_name) + ".");
        }
    }

    // Two symbols may share a name only as definitions of different
    // versions the file defines (bar@V1 and bar@@V2): a lookup of one
    // version never finds the other.
    bool may_share_a_name(std::uint32_t a, std::uint32_t b) const {
        if (!view_.versym) return false;
        const std::uint16_t va = version_of(a);
        const std::uint16_t vb = version_of(b);
        const auto& defined = uses_->definitions;
        return va >= 2 && vb >= 2 && va != vb && view_.symbols[a].st_shndx != SHN_UNDEF &&
               view_.symbols[b].st_shndx != SHN_UNDEF &&
               std::find(defined.begin(), defined.end(), va) != defined.end() &&
               std::find(defined.begin(), defined.end(), vb) != defined.end();
    }
    std::uint16_t version_of(std::uint32_t index) const {
        return static_cast<std::uint16_t>(*image_.half_at(*view_.versym + 2 * std::uint64_t{index}) & kVersionIndex);
    }
    // The first of `others` that may not share a name with every symbol of
    // `symbols`.
    std::optional<std::uint32_t> first_clash(const std::vector<std::uint32_t>& symbols,
                                             const std::vector<std::uint32_t>& others) const {
        for (const std::uint32_t other : others) {
            for (const std::uint32_t symbol : symbols) {
                if (!may_share_a_name(symbol, other)) return other;
            }
        }
        return std::nullopt;
    }

    // No new name may be, after the set, the name of another symbol of the
    // same version: neither one that keeps its name nor one another pair
    // renames.
    void check_names_after_the_set() {
        std::unordered_map<std::string_view, std::vector<std::uint32_t>> pairs_by_new;
        for (std::uint32_t i = 0; i < pairs_.size(); ++i) {
            Pair& pair = pairs_[i];
            std::vector<std::uint32_t>& earlier = pairs_by_new[pair.new_name];
            if (pair.symbols.empty()) {
                earlier.push_back(i);
                continue;
            }
            if (const auto holder = first_clash(pair.symbols, holders_[first_with_new_.at(pair.new_name)])) {
                refuse(pair, "dynamic symbol " + std::to_string(*holder) + " is already named " +
                                 std::string(pair.new_name) + ".");
            }
            for (const std::uint32_t other : earlier) {
                if (!pairs_[other].symbols.empty() && first_clash(pair.symbols, pairs_[other].symbols)) {
                    refuse(pair, std::string(pair.new_name) + " is also the new name of " +
                                     std::string(pairs_[other].old_name) + ".");
                }
            }
            earlier.push_back(i);
        }
    }

    std::string named(const Pair& pair, const std::string& why) const {
        if (!batch_) return kPrefix + why;
        const std::string where = pair.where.empty() ? "" : pair.where + ": ";
        return kPrefix + where + std::string(pair.old_name) + " -> " + std::string(pair.new_name) + ": " + why;
    }

    std::optional<EditRefusal> refusal_of_pairs() const {
        std::optional<EditRefusal> refusal;
        for (const Pair& pair : pairs_) {
            if (pair.refusal.empty()) continue;
            if (!refusal) {
                refusal = EditRefusal{named(pair, pair.refusal)};
            } else {
                refusal->further_lines.push_back(named(pair, pair.refusal));
            }
        }
        return refusal;
    }

    // The growth was needed and is refused: each pair that did not fit in
    // place is named with both reasons.
    EditRefusal growth_refusal(const std::string& why) const {
        EditRefusal refusal;
        std::vector<bool> named_once(pairs_.size(), false);
        for (const Copy& copy : copies_) {
            if (copy.in_place || named_once[copy.pair]) continue;
            named_once[copy.pair] = true;
            std::string line =
                named(pairs_[copy.pair], copy.why_not + "; the dynamic string table cannot grow: " + why);
            if (refusal.line.empty()) {
                refusal.line = std::move(line);
            } else {
                refusal.further_lines.push_back(std::move(line));
            }
        }
        return refusal;
    }

    // The text at `offset` of the table, up to its NUL or the table's end.
    std::string_view text_at(std::uint64_t offset) const {
        if (offset >= view_.strtab_size) return {};
        const std::string_view rest = *image_.bytes_at(view_.strtab + offset, view_.strtab_size - offset);
        return rest.substr(0, rest.find('\0'));
    }

    void find_copies() {
        for (std::uint32_t i = 0; i < pairs_.size(); ++i) {
            std::vector<std::uint64_t> offsets;
            for (const std::uint32_t index : pairs_[i].symbols) offsets.push_back(view_.symbols[index].st_name);
            std::sort(offsets.begin(), offsets.end());
            offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
            for (const std::uint64_t offset : offsets) {
                Copy copy{offset, i, true, {}};
                const Pair& pair = pairs_[i];
                if (pair.new_name.size() > pair.old_name.size()) {
                    copy.in_place = false;
                    copy.why_not =
                        "the new name " + std::string(pair.new_name) + " is longer than " + std::string(pair.old_name);
                }
                copies_.push_back(std::move(copy));
            }
        }
    }

    // The bytes of the new name and its NUL over a copy that differ from
    // the table's: position (into the table) and value.
    std::vector<std::pair<std::uint64_t, char>> changed_bytes(const Copy& copy) const {
        std::vector<std::pair<std::uint64_t, char>> changed;
        const std::string_view old_text = text_at(copy.offset);
        const std::string_view new_name = pairs_[copy.pair].new_name;
        for (std::size_t i = 0; i <= new_name.size(); ++i) {
            const char byte = i < new_name.size() ? new_name[i] : '\0';
            const char was = i < old_text.size() ? old_text[i] : '\0';
            if (byte != was) changed.emplace_back(copy.offset + i, byte);
        }
        return changed;
    }

    // Where the run of bytes without a NUL that holds `offset` begins: every
    // string that shares a byte of the old name starts between there and
    // the old name's NUL.
    std::uint64_t run_start(std::uint64_t offset) const {
        const std::string_view before = *image_.bytes_at(view_.strtab, offset);
        const std::size_t nul = before.rfind('\0');
        return nul == std::string_view::npos ? 0 : nul + 1;
    }

    // Marks the copies that cannot take their new name in place. One that
    // cannot is enough for the table to grow, and then every new name goes
    // there: so a first round of checks decides, and only the reasons it
    // found are kept. A copy stays in place when its writes change no string
    // but its own, lie in no other table, and leave it reading as its new
    // name.
    void settle_copies_in_place() {
        if (std::any_of(copies_.begin(), copies_.end(), [](const Copy& copy) { return !copy.in_place; })) return;
        const std::vector<NamedRange> tables = view_.tables_besides_strings(image_);
        // The writes of every copy, by position.
        std::map<std::uint64_t, std::pair<char, std::size_t>> writes;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> windows;
        bool clean = true;
        for (std::size_t c = 0; c < copies_.size(); ++c) {
            const Copy& copy = copies_[c];
            const auto changed = changed_bytes(copy);
            if (changed.empty()) continue;
            const std::string old_name(pairs_[copy.pair].old_name);
            for (const auto& [at, byte] : changed) {
                if (const auto other = first_overlap(ByteRange::of(view_.strtab + at, 1), tables)) {
                    mark(c, "the name " + old_name + ", to be rewritten, overlaps " + std::string(*other));
                    clean = false;
                }
                auto [write, added] = writes.try_emplace(at, byte, c);
                if (!added && write->second.first != byte) {
                    const std::size_t first = write->second.second;
                    const std::string first_name(pairs_[copies_[first].pair].old_name);
                    auto shared = [](const std::string& one, const std::string& other) {
                        std::string line = "the bytes of ";
                        line.append(one).append(" are also part of ").append(other);
                        return line.append(", renamed to another name");
                    };
                    mark(c, shared(old_name, first_name));
                    mark(first, shared(first_name, old_name));
                    clean = false;
                }
            }
            windows.emplace_back(run_start(copy.offset), copy.offset + pairs_[copy.pair].old_name.size());
        }
        if (clean && !writes.empty()) check_strings_in(std::move(windows), writes);
    }

    void mark(std::size_t c, std::string why) {
        if (!copies_[c].in_place) return;
        copies_[c].in_place = false;
        copies_[c].why_not = std::move(why);
    }

    // What uses the string at one offset: whether anything that keeps its
    // name does, and one such user for the line.
    struct Users {
        bool kept = false;
        std::string who;
    };

    // Reads every string that starts in `windows` (offsets into the table,
    // inclusive) as it will be after `writes`; marks the copies whose
    // writes change a string that keeps its name, or spoil another new
    // name.
    void check_strings_in(std::vector<std::pair<std::uint64_t, std::uint64_t>> windows,
                          const std::map<std::uint64_t, std::pair<char, std::size_t>>& writes) {
        std::sort(windows.begin(), windows.end());
        // Windows may overlap: of those that start at or before an offset,
        // the one that reaches furthest tells whether one holds it.
        std::vector<std::uint64_t> reach(windows.size());
        for (std::size_t w = 0; w < windows.size(); ++w) {
            reach[w] = std::max(windows[w].second, w > 0 ? reach[w - 1] : 0);
        }
        auto holds = [&](std::uint64_t offset) {
            const auto after = std::upper_bound(windows.begin(), windows.end(),
                                                std::pair<std::uint64_t, std::uint64_t>{offset, ~std::uint64_t{0}});
            if (after == windows.begin()) return false;
            return offset <= reach[static_cast<std::size_t>(after - windows.begin()) - 1];
        };
        std::map<std::uint64_t, Users> strings;
        for (std::uint32_t index = 1; index < view_.count; ++index) {
            const std::uint64_t offset = view_.symbols[index].st_name;
            if (!holds(offset)) continue;
            Users& users = strings[offset];
            if (renamed_by_.count(index) != 0) continue;
            if (!users.kept) {
                users.kept = true;
                users.who = "the name of dynamic symbol " + std::to_string(index) + " (" +
                            std::string(view_.names[index]) + ")";
            }
        }
        for (const StringUse& use : uses_->uses) {
            if (!holds(use.offset)) continue;
            Users& users = strings[use.offset];
            if (!users.kept) {
                users.kept = true;
                const std::string_view text = text_at(use.offset);
                users.who = "used by " + use.who + (text.empty() ? "" : " (" + std::string(text) + ")");
            }
        }
        std::map<std::uint64_t, std::size_t> copy_at;
        for (std::size_t c = 0; c < copies_.size(); ++c) {
            if (copies_[c].in_place) copy_at.emplace(copies_[c].offset, c);
        }
        for (const auto& [offset, users] : strings) {
            const auto copy = copy_at.find(offset);
            std::string_view expected;
            if (users.kept) {
                expected = text_at(offset);
            } else if (copy != copy_at.end()) {
                expected = pairs_[copies_[copy->second].pair].new_name;
            } else {
                continue;  // used only by symbols whose names move to the grown table
            }
            // The string as the writes leave it, read up to its NUL.
            const std::string_view before = *image_.bytes_at(view_.strtab + offset, view_.strtab_size - offset);
            std::string after;
            for (std::uint64_t at = offset; at < view_.strtab_size; ++at) {
                const auto write = writes.find(at);
                const char byte = write != writes.end() ? write->second.first : before[at - offset];
                if (byte == '\0') break;
                after.push_back(byte);
            }
            if (after == expected) continue;
            // Every copy that wrote into the string's bytes, before or after.
            const std::uint64_t end = offset + std::max(text_at(offset).size(), after.size());
            for (auto write = writes.lower_bound(offset); write != writes.end() && write->first <= end; ++write) {
                const std::size_t c = write->second.second;
                const std::string old_name(pairs_[copies_[c].pair].old_name);
                if (users.kept) {
                    mark(c, "the bytes of " + old_name + " are also " +
                                (users.who.starts_with("used") ? users.who : "part of " + users.who));
                } else {
                    mark(c, "the bytes of " + old_name + " are also part of " +
                                std::string(pairs_[copies_[copy->second].pair].old_name) + ", renamed to another name");
                }
            }
        }
    }

    // The new names over the old ones: only the runs of bytes that change.
    void store_in_place(EditSet& edits) const {
        for (const Copy& copy : copies_) {
            const auto changed = changed_bytes(copy);
            for (std::size_t i = 0; i < changed.size();) {
                std::size_t j = i + 1;
                while (j < changed.size() && changed[j].first == changed[j - 1].first + 1) ++j;
                std::string run;
                for (std::size_t k = i; k < j; ++k) run.push_back(changed[k].second);
                edits.store_changed(image_, view_.strtab + changed[i].first, run);
                i = j;
            }
        }
    }

    // "NEW@VERSION" for each renamed import that requires a version: the
    // loader looks for the new name in that version.
    std::vector<std::string> kept_requirements() const {
        std::vector<std::string> kept;
        if (!view_.versym) return kept;
        for (const Pair& pair : pairs_) {
            for (const std::uint32_t index : pair.symbols) {
                if (view_.symbols[index].st_shndx != SHN_UNDEF) continue;
                const std::uint16_t version = version_of(index);
                for (const auto& [required, name] : uses_->requirements) {
                    if (required != version || version < 2) continue;
                    const std::string text = std::string(pair.new_name) + "@" + std::string(text_at(name));
                    if (std::find(kept.begin(), kept.end(), text) == kept.end()) kept.push_back(text);
                    break;
                }
            }
        }
        return kept;
    }

    std::string success_line(const HashTablesStep& tables, const std::optional<GrownStringTable>& grown) const {
        std::uint64_t symbols = 0;
        for (const Pair& pair : pairs_) symbols += pair.symbols.size();
        const std::string counted = std::to_string(symbols) + (symbols == 1 ? " dynamic symbol" : " dynamic symbols");
        std::string line;
        if (pairs_.size() == 1) {
            line = "Renamed " + counted + " from " + std::string(pairs_[0].old_name) + " to " +
                   std::string(pairs_[0].new_name);
        } else {
            line = "Renamed " + counted + " under " + std::to_string(pairs_.size()) + " names";
        }
        line += tables.changed() ? "; rebuilt " + tables.tables_rebuilt() : "; the hash tables needed no change";
        if (grown) {
            line += "; the dynamic string table grew by " + std::to_string(grown->table_growth) +
                    " bytes into a new loaded segment, the file by " + std::to_string(grown->file_growth) + " bytes";
        }
        const std::vector<std::string> kept = kept_requirements();
        if (kept.size() == 1) {
            const auto at = kept[0].find('@');
            line += "; " + kept[0].substr(0, at) + " keeps the version requirement " + kept[0].substr(at + 1);
        } else if (!kept.empty()) {
            constexpr std::size_t kListed = 8;
            line += "; the imports keep their version requirements: ";
            for (std::size_t i = 0; i < kept.size() && i < kListed; ++i) line += (i > 0 ? ", " : "") + kept[i];
            if (kept.size() > kListed) line += " and " + std::to_string(kept.size() - kListed) + " more";
        }
        return line + ".";
    }

    const Image& image_;
    const DynamicSymbols<E>& view_;
    std::vector<Pair> pairs_;
    bool batch_ = false;
    std::unordered_map<std::string_view, std::uint32_t> first_with_new_;  // a new name -> its first pair
    std::vector<std::vector<std::uint32_t>> holders_;  // by first pair of a new name: the symbols that keep it
    std::unordered_map<std::uint32_t, std::uint32_t> renamed_by_;  // symbol index -> its pair
    const OtherUses* uses_ = nullptr;
    std::vector<Copy> copies_;
};

template <class E>
EditOutcome plan_rename(const Image& image, std::span<const RenameRequest> pairs) {
    auto read = read_dynamic_symbols<E>(image);
    if (auto* refused = std::get_if<std::string>(&read)) return EditRefusal{kPrefix + *refused};
    return Renamer<E>(image, std::get<DynamicSymbols<E>>(read), pairs).plan();
}

}  // namespace

EditOutcome plan_rename(const Image& image, std::span<const RenameRequest> pairs) {
    if (pairs.empty()) return EditRefusal{kPrefix + "no names to rename."};
    const auto elf_class = editable_class(image);
    if (const auto* refused = std::get_if<std::string>(&elf_class)) return EditRefusal{kPrefix + *refused};
    try {
        return std::get<ElfClass>(elf_class) == ElfClass::elf64 ? plan_rename<ELF64LE>(image, pairs)
                                                                : plan_rename<ELF32LE>(image, pairs);
    } catch (const std::bad_alloc&) {
        return EditRefusal{kPrefix + "not enough memory."};
    }
}

EditOutcome plan_rename(const Image& image, std::string_view old_name, std::string_view new_name) {
    const RenameRequest pair{old_name, new_name, {}};
    return plan_rename(image, std::span<const RenameRequest>(&pair, 1));
}

}  // namespace quorvix
