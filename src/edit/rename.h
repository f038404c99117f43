// -rename: a dynamic symbol's name rewritten in place in the dynamic string
// table, where that cannot change any other string, and the hash tables
// planned for the new names in the same edit set.
#pragma once

#include <string_view>

#include "elf/edit_set.h"
#include "elf/image.h"

namespace quorvix {

// `new_name` and its NUL over the bytes of every copy of `old_name` that a
// dynamic symbol names, then both hash tables as -gnuhash plans them for the
// names as they will be. Refused ("Symbol not renamed: ...") when no symbol
// has the old name, when the new one is empty, longer, or already a dynamic
// symbol's name, when the old name's bytes are also part of another string
// of the table or overlap another table, and whenever -gnuhash would refuse.
EditOutcome plan_rename(const Image& image, std::string_view old_name, std::string_view new_name);

}  // namespace quorvix
