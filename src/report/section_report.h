#pragma once

#include <cstdint>
#include <string_view>

#include "elf/context.h"
#include "elf/records.h"

namespace quorvix {

// One numbered block per section header. Records `section_names` and the
// place of ".debug_abbrev" for the debug-info summary that runs after it.
void report_sections(ImageContext& ctx);

// One section's lines; the caller writes the banner in front of them.
void report_section(ImageContext& ctx, const Elf32_Shdr& section);

std::string_view section_type_text(std::uint32_t sh_type);

}  // namespace quorvix
