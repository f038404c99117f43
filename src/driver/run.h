#pragma once

namespace quorvix {

class ReportStream;
struct ReportContext;
struct SysvChainWalks;

// The whole life of one run: arguments in, exit status out (0 or 1; -check
// also 2).
int run(int argc, char** argv);

// Report mode after the identity check: every report section in its fixed
// order into ctx.report, then the interpreter and dependency notes into
// `console`. What the hash section's walks found goes to `walks` when it is
// given.
void run_report(ReportContext& ctx, ReportStream& console, SysvChainWalks* walks = nullptr);

}  // namespace quorvix
