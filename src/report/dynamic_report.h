// The dynamic section of the report: one text per entry of the first
// PT_DYNAMIC segment's table.
#pragma once

#include "elf/context.h"
#include "elf/records.h"

namespace quorvix {

// Needs scan_dynamic_table to have run: DT_NEEDED and DT_SONAME names are
// read from dyn_strtab, so a name entry in front of DT_STRTAB still resolves.
void report_dynamic(ImageContext& ctx);

// The text of one entry, or nothing for a tag that has none.
void report_dynamic_entry(ImageContext& ctx, const Elf32_Dyn& entry);

}  // namespace quorvix
