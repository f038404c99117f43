// The dynamic section of the report: one text per entry of the first
// PT_DYNAMIC segment's table.
#pragma once

#include "elf/records.h"
#include "report/report_context.h"

namespace quorvix {

// Needs scan_dynamic_table to have run: DT_NEEDED and DT_SONAME names are
// read from dyn_strtab, so a name entry in front of DT_STRTAB still resolves.
void report_dynamic(ReportContext& ctx);

// The text of one entry, or nothing for a tag that has none.
void report_dynamic_entry(ReportContext& ctx, const Elf32_Dyn& entry);

}  // namespace quorvix
