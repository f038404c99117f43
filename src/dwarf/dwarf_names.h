// Names of DWARF tag (DW_TAG) and attribute (DW_AT) codes: the DWARF 2
// encodings, a few older names, the DWARF 3 attributes 0x4e to 0x59 and some
// vendor codes.
#pragma once

#include <cstdint>
#include <string_view>

namespace quorvix {

// "DW_TAG_<unknown>" for a code the table lacks.
std::string_view dwarf_tag_name(std::uint32_t tag);

// "DW_AT_<unknown>" for a code the table lacks, 0 included.
std::string_view dwarf_attribute_name(std::uint32_t attribute);

}  // namespace quorvix
