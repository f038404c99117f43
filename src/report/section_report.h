#pragma once

#include <cstdint>
#include <string_view>

#include "elf/records.h"
#include "report/report_context.h"

namespace quorvix {

// One numbered block per section header. Records `section_names` and the
// place of ".debug_abbrev" for the debug-info summary that runs after it.
void report_sections(ReportContext& ctx);

std::string_view section_type_text(std::uint32_t sh_type);

}  // namespace quorvix
