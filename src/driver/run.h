#pragma once

namespace quorvix {

class ReportStream;
struct ImageContext;

// The whole life of one run: arguments in, exit status (0 or 1) out.
int run(int argc, char** argv);

// Report mode after the identity check: every report section in its fixed
// order into ctx.report, then the interpreter and dependency notes into
// `console`.
void run_report(ImageContext& ctx, ReportStream& console);

// 0 when the two texts are equal apart from the case of ASCII letters.
int compare_ignoring_case(const char* left, const char* right);

}  // namespace quorvix
