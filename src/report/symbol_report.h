#pragma once

#include "elf/records.h"
#include "report/report_context.h"

namespace quorvix {

// One numbered block per symbol of `symbol_table` (the first SHT_SYMTAB
// section). Sets `symbol_names` from the section that sh_link names, when
// that section is a string table.
void report_symbols(ReportContext& ctx, const Elf32_Shdr& symbol_table);

}  // namespace quorvix
