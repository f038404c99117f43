#pragma once

#include <cstdint>
#include <string_view>

#include "elf/context.h"
#include "elf/records.h"

namespace quorvix {

// One numbered block per program header.
void report_segments(ImageContext& ctx);

// One segment's lines; the caller writes the banner in front of them.
void report_segment(ImageContext& ctx, const Elf32_Phdr& segment);

std::string_view segment_type_text(std::uint32_t p_type);

}  // namespace quorvix
