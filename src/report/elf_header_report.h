#pragma once

#include <cstdint>
#include <string_view>

#include "report/report_context.h"

namespace quorvix {

// The seven identification lines that open the report.
void report_elf_header(ReportContext& ctx);

std::string_view machine_name(std::uint16_t machine);

}  // namespace quorvix
