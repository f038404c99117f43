// -rename: a dynamic symbol's name rewritten in place in the dynamic string
// table, where that cannot change any other string.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "elf/edit_set.h"
#include "elf/image.h"

namespace quorvix {

struct RenamePlan {
    std::optional<std::string> refusal;  // one line, without a prefix
    EditSet edits;
    std::uint32_t renamed = 0;  // dynamic symbols named old_name

    static RenamePlan refused(std::string reason) {
        RenamePlan plan;
        plan.refusal = std::move(reason);
        return plan;
    }
};

// `new_name` and its NUL over the bytes of every copy of `old_name` that a
// dynamic symbol names. Refused when no symbol has the old name, when the
// new one is empty, longer, or already a dynamic symbol's name, and when the
// old name's bytes are also part of another string of the table.
RenamePlan plan_rename(const Image& image, std::string_view old_name, std::string_view new_name);

}  // namespace quorvix
