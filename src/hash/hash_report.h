#pragma once

#include "report/report_context.h"

namespace quorvix {

// The SysV hash table bucket by bucket: one line per non-empty bucket with
// the names along its chain, each name that does not hash to that bucket
// followed by "Changed.\t". Writes nothing when the file has no SHT_HASH
// section.
void report_hash_table(ReportContext& ctx);

}  // namespace quorvix
