// What the report writers share on top of the file's context: the stream
// they write to, and the dynamic names that two of them look up in orders
// of their own.
#pragma once

#include <optional>

#include "elf/context.h"
#include "report/dynamic_names.h"

namespace quorvix {

class ReportStream;

struct ReportContext : ImageContext {
    ReportStream* report = nullptr;
    // Read on first use, by dynamic_names(), once the dynamic fields are set.
    std::optional<DynamicNames> dynamic_names;
};

}  // namespace quorvix
