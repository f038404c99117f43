#pragma once

#include <cstdint>
#include <string_view>

#include "elf/records.h"
#include "report/report_context.h"

namespace quorvix {

// One numbered block per program header.
void report_segments(ReportContext& ctx);

std::string_view segment_type_text(std::uint32_t p_type);

}  // namespace quorvix
