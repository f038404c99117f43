// A dynamic string table that grows: a copy of it with new strings after its
// last byte, placed in a new loaded segment at the end of the file together
// with a new program header table (the old headers and the new PT_LOAD). The
// old table's bytes stay as they were, and every string keeps its offset, so
// only the names that point to the new strings see them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "edit/dynamic_symbols.h"
#include "elf/edit_set.h"
#include "elf/image.h"

namespace quorvix {

// Where the new segment goes, and what that costs.
struct GrownStringTable {
    std::uint64_t table_growth = 0;  // bytes added to the string table (DT_STRSZ)
    std::uint64_t file_growth = 0;   // bytes added to the file
};

// Plans the stores that give the file of `view` a string table of its old
// bytes followed by `appended`: the new segment past the end of the file
// (the program header table, then the strings), e_phoff and e_phnum,
// DT_STRTAB and DT_STRSZ, and the .dynstr section header where there is one.
//
// The new table of program headers holds the old ones, PT_PHDR moved to
// describe the new table, and the new PT_LOAD after the last PT_LOAD, whose
// address lies above every segment's end, rounded up to the largest
// alignment of a PT_LOAD (at least a 4 KiB page), with its file offset
// congruent to its address modulo that alignment.
//
// A shared library's segment starts at the end of the file, at the lowest
// such address: loaders find a library's headers through PT_PHDR or the
// segment that maps them. An executable's headers are handed to its loader
// through AT_PHDR, which Linux since 5.18 takes from the segment that maps
// e_phoff, but qemu-user and earlier kernels compute as the first segment's
// address less its offset, plus e_phoff: so the new segment keeps the first
// segment's distance between address and offset, and where the file ends
// short of the address that gives, zero bytes fill the gap (refused beyond
// kMostPadding). The refusal is one line without a prefix.
template <class E>
std::variant<GrownStringTable, std::string> plan_string_table_growth(const Image& image, const DynamicSymbols<E>& view,
                                                                     std::string_view appended, EditSet& edits);

// The most zero bytes an executable's growth may put between the end of the
// file and the new segment.
inline constexpr std::uint64_t kMostPadding = std::uint64_t{1} << 20;

}  // namespace quorvix
