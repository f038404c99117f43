/*
 * Checks the DWARF tag and attribute name lookups: known codes map to their DW_TAG_ or DW_AT_
 * names, and a code in a gap or past a table's end maps to the fixed <unknown> name. The
 * single-code tests probe both edges of gaps, such as 0x35 named and 0x36 unknown. The scan over
 * all codes up to 0xffff counts both the named codes and the distinct names, so a lost entry, an
 * added entry or two codes sharing a name each change a total.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "dwarf/dwarf_names.h"

namespace quorvix {
namespace {

// A code and the exact name the lookup must return for it.
struct NameCase {
    std::uint32_t code;
    const char* name;
};

TEST(DwarfNames, TagNames) {
    const NameCase cases[] = {
        {0x00, "DW_TAG_padding"},     {0x01, "DW_TAG_array_type"},          {0x06, "DW_TAG_<unknown>"},
        {0x07, "DW_TAG_<unknown>"},   {0x0e, "DW_TAG_<unknown>"},           {0x11, "DW_TAG_compile_unit"},
        {0x14, "DW_TAG_<unknown>"},   {0x2f, "DW_TAG_template_type_param"}, {0x35, "DW_TAG_volatile_type"},
        {0x36, "DW_TAG_<unknown>"},   {0xff, "DW_TAG_<unknown>"},           {0x4080, "DW_TAG_<unknown>"},
        {0x4081, "DW_TAG_MIPS_loop"}, {0x4100, "DW_TAG_<unknown>"},         {0x4101, "DW_TAG_format_label"},
        {0x4105, "DW_TAG_GNU_EINCL"}, {0x4106, "DW_TAG_<unknown>"},         {0xffffffff, "DW_TAG_<unknown>"},
    };
    // std::hex makes a failure show the code in hex, the way the table writes it.
    for (const NameCase& c : cases) EXPECT_EQ(dwarf_tag_name(c.code), c.name) << std::hex << c.code;
}

TEST(DwarfNames, AttributeNames) {
    const NameCase cases[] = {
        {0x00, "DW_AT_<unknown>"},   {0x01, "DW_AT_sibling"},
        {0x04, "DW_AT_<unknown>"},   {0x08, "DW_AT_<unknown>"},
        {0x25, "DW_AT_producer"},    {0x2e, "DW_AT_stride_size"},
        {0x30, "DW_AT_<unknown>"},   {0x51, "DW_AT_stride"},
        {0x53, "DW_AT_use_UTF8"},    {0x59, "DW_AT_call_line"},
        {0x5a, "DW_AT_<unknown>"},   {0x2000, "DW_AT_<unknown>"},
        {0x2001, "DW_AT_MIPS_fde"},  {0x200b, "DW_AT_MIPS_has_inlines"},
        {0x200c, "DW_AT_<unknown>"}, {0x2107, "DW_AT_GNU_vector"},
        {0x2200, "DW_AT_<unknown>"}, {0x2201, "DW_AT_VMS_rtnbeg_pd_address"},
        {0x2202, "DW_AT_<unknown>"},
    };
    for (const NameCase& c : cases) EXPECT_EQ(dwarf_attribute_name(c.code), c.name) << std::hex << c.code;
}

// Every listed code has its own name; a code dropped from or added to a table
// changes these counts.
TEST(DwarfNames, TablesListFiftyFourTagsAndNinetyThreeAttributes) {
    std::set<std::string> tags;
    std::set<std::string> attributes;
    int tag_count = 0;
    int attribute_count = 0;
    // Codes above 0xffff are not scanned here; TagNames probes 0xffffffff on its own.
    for (std::uint32_t code = 0; code <= 0xffff; ++code) {
        if (const auto name = dwarf_tag_name(code); name != "DW_TAG_<unknown>") {
            ++tag_count;
            tags.emplace(name);
            EXPECT_TRUE(name.starts_with("DW_TAG_")) << name;
        }
        if (const auto name = dwarf_attribute_name(code); name != "DW_AT_<unknown>") {
            ++attribute_count;
            attributes.emplace(name);
            EXPECT_TRUE(name.starts_with("DW_AT_")) << name;
        }
    }
    EXPECT_EQ(tag_count, 54);
    EXPECT_EQ(tags.size(), 54u);
    EXPECT_EQ(attribute_count, 93);
    EXPECT_EQ(attributes.size(), 93u);
}

}  // namespace
}  // namespace quorvix
