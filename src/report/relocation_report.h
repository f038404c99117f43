// The ".rel.dyn" section of the report: the REL table that DT_REL,
// DT_RELSZ and DT_RELENT name, with ARM names for the two relocation types
// a shared library's data references use.
#pragma once

#include "report/report_context.h"

namespace quorvix {

// Writes nothing at all when the table is absent or DT_RELENT is 0.
void report_dynamic_relocations(ReportContext& ctx);

}  // namespace quorvix
