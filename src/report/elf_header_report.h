#pragma once

#include <cstdint>
#include <string_view>

#include "elf/context.h"

namespace quorvix {

// The seven identification lines that open the report.
void report_elf_header(ImageContext& ctx);

std::string_view machine_name(std::uint16_t machine);

}  // namespace quorvix
