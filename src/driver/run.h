#pragma once

namespace quorvix {

// The whole life of one run: arguments in, exit status (0 or 1) out.
int run(int argc, char** argv);

// 0 when the two texts are equal apart from the case of ASCII letters.
int compare_ignoring_case(const char* left, const char* right);

}  // namespace quorvix
