// Framing lines shared by the report writers.
#pragma once

#include <cstdint>
#include <string_view>

#include "report/digits.h"
#include "report/report_stream.h"

namespace quorvix {

inline constexpr std::string_view kRuleLine =
    "\n ======================================================================== \n";
inline constexpr std::string_view kSeparator = "\n --------------------------------- \n";

// Written where a table, chain or entry runs out of the file or never ends;
// the writer then closes its section as usual.
inline constexpr std::string_view kDamagedMarker = "\n [damaged: the rest lies outside the file] \n";

// Ends a report (or console listing) that reached its size limit.
inline constexpr std::string_view kCutMarker = "\n [cut short: the rest would pass 64 times the size of the file] \n";

// "\n ----------------<index>--------------- \n", to the report or to a
// block of it.
template <class Out>
void write_banner(Out& out, std::uint32_t index) {
    out.write("\n ----------------", signed_decimal(index), "--------------- \n");
}

// The same for an index kept as a running count.
template <class Out>
void write_banner(Out& out, const DecimalCounter& index) {
    out.write("\n ----------------", Padded{index.data(), index.size()}, "--------------- \n");
}

// "\n ----------------<word>--------------- \n"
inline void write_end_banner(ReportStream& out, std::string_view word) {
    out.write("\n ----------------", word, "--------------- \n");
}

}  // namespace quorvix
