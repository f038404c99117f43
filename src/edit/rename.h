// -rename: dynamic symbols renamed, any number in one run, as one change:
// every check is made against the names as they are after the whole set,
// and when one pair is refused none is made. A new name is written in place
// over the old one where every byte whose value changes is the old name's
// own (and its NUL); otherwise the dynamic string table grows into a new
// loaded segment (edit/string_table_growth.h). Both hash tables are planned
// for the new names in the same edit set.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "elf/edit_set.h"
#include "elf/image.h"

namespace quorvix {

struct RenameRequest {
    std::string_view old_name;
    std::string_view new_name;
    // Where the pair was given, for the line that refuses it ("map.txt:3");
    // empty for a pair of the command line.
    std::string where;
};

// Every dynamic symbol named `old_name` of a pair takes its `new_name`.
// Refused ("Symbol not renamed: ...", one line per refused pair, each
// naming the pair unless it is the only one) when an old name is empty,
// named twice or no dynamic symbol's; when a new name is empty, holds '@'
// (a version is not part of a name), or would be the name of another symbol
// of the same version after the set (a symbol of another version, both
// defined, may share it: bar@V1 beside bar@@V2); and, for the whole file,
// whenever -gnuhash would refuse it or the string table has to grow and
// cannot.
EditOutcome plan_rename(const Image& image, std::span<const RenameRequest> pairs);

// One pair, given on the command line.
EditOutcome plan_rename(const Image& image, std::string_view old_name, std::string_view new_name);

}  // namespace quorvix
